// Force-included before every source of the Windows x64 compile. mingw-w64's wdm.h declares
// InterlockedBitTestAndSet/Reset as inline functions that intrin.h (which wdm.h pulls in) has
// already defined; marking intrin.h's two as defined lets the kit's own versions stand alone.
#pragma once
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
