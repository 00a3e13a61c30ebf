// Selective suspend in the reduced form the request wrappers need: a request never wakes the
// device (it never suspends), the activity bookkeeping of the runtime flags, and the idle test.
#include "usbframework/zolvusb.h"

#define ZOLVUSB_SS_WOKE_FLAG 0x10
#define ZOLVUSB_SS_ARMED_FLAG 0x80
#define ZOLVUSB_SS_BUSY_FLAGS 0xFB0

VOID ZOLVUSB_ResumeOnActivity(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension,
                              PZOLVUSB_DRIVER_CONTEXT DriverContext, PBOOLEAN Woke) {
  *Woke = FALSE;
}

VOID ZOLVUSB_EndActivity(PZOLVUSB_DEVICE_EXTENSION Extension, PZOLVUSB_DRIVER_CONTEXT DriverContext, BOOLEAN Woke) {
  if (Woke) Extension->SsRuntimeFlags &= ~(ULONG)ZOLVUSB_SS_WOKE_FLAG;
}

VOID ZOLVUSB_RearmIdle(PZOLVUSB_DEVICE_EXTENSION Extension, PZOLVUSB_DRIVER_CONTEXT DriverContext, BOOLEAN Woke,
                       PIRP Irp) {
  if (Woke) Extension->SsRuntimeFlags = Extension->SsConfiguredMode;
}

VOID ZOLVUSB_CompleteResumeIfPending(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension) {}

VOID ZOLVUSB_IdleTimerCallback(PZOLVUSB_TIMER Timer, PVOID Argument, PVOID SystemArgument1, PVOID SystemArgument2) {}

// The default idle test: idle while selective suspend runs with none of its busy bits, no handle
// is open and at most one activity happened since the last test.
BOOLEAN ZOLVUSB_IsIdle(PZOLVUSB_DEVICE_EXTENSION Extension) {
  ULONG flags = Extension->SsRuntimeFlags;
  BOOLEAN idle = (flags != 0 && (flags & ZOLVUSB_SS_BUSY_FLAGS) == 0 && Extension->OpenHandleCount == 0 &&
                  Extension->SsActivityCount <= 1)
                     ? TRUE
                     : FALSE;
  if (flags & ZOLVUSB_SS_ARMED_FLAG) {
    Extension->SsRuntimeFlags &= ~(ULONG)ZOLVUSB_SS_ARMED_FLAG;
  } else {
    InterlockedExchange(&Extension->SsActivityCount, 0);
  }
  return idle;
}

VOID ZOLVUSB_IdleWorkItemRoutine(PVOID Record) {}

VOID ZOLVUSB_ResumeWorkItemRoutine(PVOID Record) {}

// Selective suspend never starts here, so stopping it and the idle timer have nothing to do.
VOID ZOLVUSB_StopSelectiveSuspend(PDEVICE_OBJECT DeviceObject, ULONG Reason) {}

VOID ZOLVUSB_StartIdleTimer(PZOLVUSB_DEVICE_EXTENSION Extension) {}
