// The process heap (kernel32's HeapAlloc family) and the local-memory functions over it.
#pragma once

#include "win/base.h"

ZE88_BEGIN_C

#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010

#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

typedef HANDLE HLOCAL;

// The calling program's heap; its blocks go with the program.
HANDLE WINAPI GetProcessHeap(void);
// NULL when the block cannot be had; as on Windows, HeapAlloc and HeapReAlloc do not set the
// last error.
LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
SIZE_T WINAPI HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);
// Fixed blocks only (LMEM_MOVEABLE is refused); NULL with ERROR_NOT_ENOUGH_MEMORY on failure.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// NULL on success, the block on failure (ERROR_INVALID_HANDLE).
HLOCAL WINAPI LocalFree(HLOCAL hMem);

ZE88_END_C
