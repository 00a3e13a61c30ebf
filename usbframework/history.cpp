// The event history: a ring of the last 128 power and Plug and Play events of a device, with
// copies of the requests involved. Written from dispatch, completion and DPC-level paths; nothing
// reads it back but a debugger (or a test).
#include "usbframework/zolvusb.h"

VOID ZOLVUSB_GetTimeOfDayMs(PULONG TimeOfDayMs) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  *TimeOfDayMs = (ULONG)((ULONG64)(now.QuadPart / 10000) % 86400000ULL);
}

// Takes the history lock and returns the record to fill, or null when the device has no ring.
static PZOLVUSB_HISTORY_RECORD ZOLVUSB_HistoryBegin(PZOLVUSB_HISTORY History, PKIRQL OldIrql, PULONG Index,
                                                    ULONG Kind, ULONG Code, ULONG64 Value) {
  if (History == NULL || History->Ring == NULL) return NULL;
  *OldIrql = KeAcquireSpinLockRaiseToDpc(&History->Lock);
  ULONG i = History->Index % ZOLVUSB_HISTORY_SIZE;
  *Index = i;
  PZOLVUSB_HISTORY_RECORD r = &History->Ring->Records[i];
  RtlZeroMemory(r, sizeof(*r));
  r->Kind = Kind;
  r->Code = Code;
  ZOLVUSB_GetTimeOfDayMs(&r->TimeOfDayMs);
  r->Value = Value;
  return r;
}

static VOID ZOLVUSB_HistoryEnd(PZOLVUSB_HISTORY History, KIRQL OldIrql, ULONG Index) {
  History->Index = (Index + 1) % ZOLVUSB_HISTORY_SIZE;
  KeReleaseSpinLock(&History->Lock, OldIrql);
}

// At most DISPATCH_LEVEL.
VOID ZOLVUSB_LogPowerRequest(PZOLVUSB_HISTORY History, PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT PhysicalDeviceObject,
                             ULONG PowerType, UCHAR MinorFunction, ULONG PowerState, ULONG64 Value, ULONG Code) {
  KIRQL irql;
  ULONG i;
  PZOLVUSB_HISTORY_RECORD r = ZOLVUSB_HistoryBegin(History, &irql, &i, ZOLVUSB_HISTORY_POWER, Code, Value);
  if (r == NULL) return;
  r->Power.DeviceObject = DeviceObject;
  r->Power.PhysicalDeviceObject = PhysicalDeviceObject;
  r->Power.PowerType = PowerType;
  r->Power.MinorFunction = MinorFunction;
  r->Power.PowerState = PowerState;
  RtlZeroMemory(&History->Ring->Irps[i], sizeof(IRP));
  RtlZeroMemory(&History->Ring->Stacks[i], sizeof(IO_STACK_LOCATION));
  ZOLVUSB_HistoryEnd(History, irql, i);
}

// At most DISPATCH_LEVEL.
VOID ZOLVUSB_LogIrp(PZOLVUSB_HISTORY History, PIRP Irp, ULONG Detail, ULONG64 Value, ULONG Code) {
  KIRQL irql;
  ULONG i;
  PZOLVUSB_HISTORY_RECORD r = ZOLVUSB_HistoryBegin(History, &irql, &i, ZOLVUSB_HISTORY_IRP, Code, Value);
  if (r == NULL) return;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  // The parameter words are pointer-sized slots, as in the x64 layout of Parameters.
  const ULONG_PTR *words = (const ULONG_PTR *)&stack->Parameters;
  r->Irp.Detail = Detail;
  r->Irp.MinorFunction = stack->MinorFunction;
  r->Irp.Parameter2 = (ULONG)words[1];  // power requests: the type
  r->Irp.Parameter3 = (ULONG)words[2];  // power requests: the state
  r->Irp.Irp = Irp;
  RtlCopyMemory(&History->Ring->Irps[i], Irp, sizeof(IRP));
  RtlCopyMemory(&History->Ring->Stacks[i], stack, sizeof(IO_STACK_LOCATION));
  ZOLVUSB_HistoryEnd(History, irql, i);
}

// At most DISPATCH_LEVEL.
VOID ZOLVUSB_LogEvent(PZOLVUSB_HISTORY History, ULONG Detail, PIRP Irp, ULONG64 Value, ULONG Code) {
  KIRQL irql;
  ULONG i;
  PZOLVUSB_HISTORY_RECORD r = ZOLVUSB_HistoryBegin(History, &irql, &i, ZOLVUSB_HISTORY_EVENT, Code, Value);
  if (r == NULL) return;
  r->Event.Detail = Detail;
  r->Event.Irp = Irp;
  if (Irp != NULL) {
    RtlCopyMemory(&History->Ring->Irps[i], Irp, sizeof(IRP));
  } else {
    RtlZeroMemory(&History->Ring->Irps[i], sizeof(IRP));
  }
  RtlZeroMemory(&History->Ring->Stacks[i], sizeof(IO_STACK_LOCATION));
  ZOLVUSB_HistoryEnd(History, irql, i);
}
