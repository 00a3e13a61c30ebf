// The kernel interface a WDM driver compiles against: types, executive, I/O manager, power,
// Plug and Play, registry and run-time library. Split by manager below wdm/ for reading; drivers
// include only this header or <ntddk.h>.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

#include "wdm/ke.h"   // IRQL, spin locks, dispatcher objects, waits, DPCs, timers, interlocked, lists
#include "wdm/ex.h"   // pool, work items
#include "wdm/rtl.h"  // strings, memory, GUIDs, registry helpers of the run-time library
#include "wdm/cm.h"   // registry (Zw key and value routines)
#include "wdm/io.h"   // objects, IRPs, stack locations, I/O manager routines, PnP and power records
#include "wdm/po.h"   // power manager routines
#include "wdm/pnp.h"  // Plug and Play manager routines, device interfaces, device registry keys
#include "wdm/debug.h"  // ASSERT, DbgPrint, KdPrint, PAGED_CODE, STATUS_CONTINUE_COMPLETION
