// Request dispatch: the per-major wrappers between the routing stubs and the driver's handlers.
// Each counts its request as outstanding, consults the request gate, may hold the request until
// the device can serve it, and calls the handler from the client descriptor. Also the request
// count with its idle and removal events, held requests, and synchronous forwarding.
#include "usbframework/zolvusb.h"
#include <ntddser.h>

#define ZOLVUSB_SS_WOKE_FLAG 0x10
#define ZOLVUSB_SS_SYSTEM_POWER_FLAGS 0x810

static NTSTATUS ZOLVUSB_CompleteIrp(PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

// Takes a request reference unless the count has gone negative. Any IRQL up to DISPATCH_LEVEL.
LONG ZOLVUSB_IoIncrement(PZOLVUSB_DEVICE_EXTENSION Extension) {
  for (;;) {
    LONG old = Extension->RequestCount;
    if (old < 0) return old;
    if (InterlockedCompareExchange(&Extension->RequestCount, old + 1, old) == old) {
      if (old + 1 == 2) KeClearEvent(&Extension->IdleEvent);
      return old + 1;
    }
  }
}

// Drops a request reference; the last one in the removing state wakes the waiting removal.
// Any IRQL up to DISPATCH_LEVEL.
LONG ZOLVUSB_IoDecrement(PZOLVUSB_DEVICE_EXTENSION Extension) {
  for (;;) {
    LONG old = Extension->RequestCount;
    if (old <= 0) return old;
    if (InterlockedCompareExchange(&Extension->RequestCount, old - 1, old) == old) {
      LONG now = old - 1;
      if (now == 1) KeSetEvent(&Extension->IdleEvent, IO_NO_INCREMENT, FALSE);
      if (now <= 0) {
        KeSetEvent(&Extension->IdleEvent, IO_NO_INCREMENT, FALSE);
        // The event is set here rather than from a queued work item: the removal frees that item
        // once it stops waiting, which must not happen while the item is still queued.
        if (Extension->PnpState == ZOLVUSB_PNP_REMOVING) KeSetEvent(&Extension->RemovedEvent, IO_NO_INCREMENT, FALSE);
      }
      return now;
    }
  }
}

// Called by the removal request, in the removing state, holding one reference (its wrapper's).
// Waits until every other request has left, and returns holding one reference again, which the
// wrapper releases. PASSIVE_LEVEL.
VOID ZOLVUSB_WaitForRemove(PZOLVUSB_DEVICE_EXTENSION Extension) {
  KeClearEvent(&Extension->RemovedEvent);
  if (Extension->RequestCount > 0) ZOLVUSB_IoDecrement(Extension);
  for (;;) {
    KeClearEvent(&Extension->RemovedEvent);
    if (Extension->RequestCount <= 0) break;
    KeWaitForSingleObject(&Extension->RemovedEvent, Executive, KernelMode, FALSE, NULL);
  }
  ZOLVUSB_PNP_STATE state = Extension->PnpState;
  if (state == ZOLVUSB_PNP_REMOVE_PENDING || state == ZOLVUSB_PNP_SURPRISE_REMOVED || state == ZOLVUSB_PNP_REMOVING) {
    LARGE_INTEGER tick;
    tick.QuadPart = -(LONGLONG)KeQueryTimeIncrement();
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
  }
  PVOID item = InterlockedExchangePointer((PVOID volatile *)&Extension->RemovalWorkItem, NULL);
  if (item != NULL) ExFreePool(item);
  ZOLVUSB_IoIncrement(Extension);
}

// PASSIVE_LEVEL, delayed work queue.
VOID ZOLVUSB_RemoveWorkItemRoutine(PVOID Parameter) {
  PZOLVUSB_DEVICE_EXTENSION ext = (PZOLVUSB_DEVICE_EXTENSION)Parameter;
  if (ext->ValidTag != 0 && ext->PnpState == ZOLVUSB_PNP_REMOVING && ext->RequestCount <= 0) {
    KeSetEvent(&ext->RemovedEvent, IO_NO_INCREMENT, FALSE);
  }
}

// Parks an IRP on the held list until the gate opens or rejects. Returns STATUS_PENDING, or
// STATUS_CANCELLED when the IRP was cancelled already and has been completed here. At most
// DISPATCH_LEVEL; takes the power spin lock.
NTSTATUS ZOLVUSB_HoldIrp(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, PDRIVER_DISPATCH Redispatch) {
  Irp->Tail.Overlay.DriverContext[0] = (PVOID)Redispatch;
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Extension->PowerLock);
  InsertTailList(&Extension->HeldList, &Irp->Tail.Overlay.ListEntry);
  (void)IoSetCancelRoutine(Irp, ZOLVUSB_HeldIrpCancelRoutine);
  if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&Extension->PowerLock, irql);
    return ZOLVUSB_CompleteIrp(Irp, STATUS_CANCELLED);
  }
  // Marked before the lock goes: from then on a cancel routine may complete it.
  IoMarkIrpPending(Irp);
  KeReleaseSpinLock(&Extension->PowerLock, irql);
  return STATUS_PENDING;
}

// Runs every held IRP again through its wrapper, or fails it with STATUS_DELETE_PENDING when the
// gate rejects. IRPs held again meanwhile (the gate closed once more) wait for the next release.
// PASSIVE_LEVEL; takes the power spin lock.
VOID ZOLVUSB_ReleaseHeldIrps(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  LIST_ENTRY pending, cancelled;
  InitializeListHead(&cancelled);
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->PowerLock);
  if (IsListEmpty(&ext->HeldList)) {
    InitializeListHead(&pending);
  } else {
    pending.Flink = ext->HeldList.Flink;
    pending.Blink = ext->HeldList.Blink;
    pending.Flink->Blink = &pending;
    pending.Blink->Flink = &pending;
    InitializeListHead(&ext->HeldList);
  }
  KeReleaseSpinLock(&ext->PowerLock, irql);
  for (;;) {
    irql = KeAcquireSpinLockRaiseToDpc(&ext->PowerLock);
    if (IsListEmpty(&pending)) {
      KeReleaseSpinLock(&ext->PowerLock, irql);
      break;
    }
    PLIST_ENTRY entry = RemoveHeadList(&pending);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
    if (routine == NULL) {
      // Its cancel routine is running and will unlink and complete it: make the unlink harmless.
      InitializeListHead(entry);
      KeReleaseSpinLock(&ext->PowerLock, irql);
      continue;
    }
    if (irp->Cancel) {
      InsertTailList(&cancelled, entry);
      KeReleaseSpinLock(&ext->PowerLock, irql);
      continue;
    }
    KeReleaseSpinLock(&ext->PowerLock, irql);
    if (ext->RequestGate == ZOLVUSB_GATE_REJECT) {
      ZOLVUSB_CompleteIrp(irp, STATUS_DELETE_PENDING);
    } else {
      PDRIVER_DISPATCH redispatch = (PDRIVER_DISPATCH)irp->Tail.Overlay.DriverContext[0];
      redispatch(DeviceObject, irp);
    }
  }
  while (!IsListEmpty(&cancelled)) {
    PLIST_ENTRY entry = RemoveHeadList(&cancelled);
    ZOLVUSB_CompleteIrp(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry), STATUS_CANCELLED);
  }
}

// Entered with the system cancel spin lock held, which is released before the power spin lock
// is taken: the two are never held together.
VOID ZOLVUSB_HeldIrpCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->PowerLock);
  RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&ext->PowerLock, irql);
  ZOLVUSB_CompleteIrp(Irp, STATUS_CANCELLED);
}

NTSTATUS ZOLVUSB_SyncIrpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP (its next stack location already set up) to DeviceObject and waits for it; the
// caller still owns the IRP afterwards. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_CallDriverAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(Irp, ZOLVUSB_SyncIrpCompletion, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(DeviceObject, Irp);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
  return Irp->IoStatus.Status;
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_ForwardIrpSynchronously(PDEVICE_OBJECT LowerDeviceObject, PIRP Irp) {
  IoCopyCurrentIrpStackLocationToNext(Irp);
  return ZOLVUSB_CallDriverAndWait(LowerDeviceObject, Irp);
}

// ---------------------------------------------------------------------------------------------
// The wrappers

enum {
  ZOLVUSB_RULE_REJECT_PASSES_DOWN = 0x1,  // a rejecting gate sends the request down
  ZOLVUSB_RULE_SUSPEND_STEPS = 0x2,       // the selective-suspend steps run around the handler
  ZOLVUSB_RULE_RESUME_BLOCKS_HOLD = 0x4,  // a pending resume keeps the request from being held
  ZOLVUSB_RULE_REFERENCE_DEVICE = 0x8,    // the device object stays referenced across the handler
};

static BOOLEAN ZOLVUSB_NotReadyAtRaisedIrql(PZOLVUSB_DEVICE_EXTENSION Extension) {
  return (KeGetCurrentIrql() >= DISPATCH_LEVEL && Extension->DevicePowerState != PowerDeviceD0) ? TRUE : FALSE;
}

static BOOLEAN ZOLVUSB_ShouldHold(PZOLVUSB_DEVICE_EXTENSION Extension, UCHAR Major, ULONG Rules) {
  if (Extension->RequestGate != ZOLVUSB_GATE_HOLD) return FALSE;
  if ((Extension->HoldMask & (1UL << Major)) == 0) return FALSE;
  if ((Rules & ZOLVUSB_RULE_RESUME_BLOCKS_HOLD) && Extension->SsResumePending) return FALSE;
  return TRUE;
}

// Steps shared by the wrappers. Self is the wrapper, which a held IRP runs again from the start.
// PASSIVE_LEVEL or DISPATCH_LEVEL.
static NTSTATUS ZOLVUSB_Wrap(PDEVICE_OBJECT DeviceObject, PIRP Irp, PDRIVER_DISPATCH Self, PDRIVER_DISPATCH Handler,
                             ULONG Rules, BOOLEAN SkipResumeOnActivity) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
  if (ZOLVUSB_NotReadyAtRaisedIrql(ext)) return ZOLVUSB_CompleteIrp(Irp, STATUS_DEVICE_NOT_READY);
  if ((Rules & ZOLVUSB_RULE_REJECT_PASSES_DOWN) && ext->RequestGate == ZOLVUSB_GATE_REJECT) {
    return ZOLVUSB_DefaultDispatch(DeviceObject, Irp);
  }
  BOOLEAN woke = FALSE;
  BOOLEAN suspendSteps = (Rules & ZOLVUSB_RULE_SUSPEND_STEPS) ? TRUE : FALSE;
  if (suspendSteps && !SkipResumeOnActivity) ZOLVUSB_ResumeOnActivity(DeviceObject, ext, ext->DriverContext, &woke);
  ZOLVUSB_IoIncrement(ext);
  if (Rules & ZOLVUSB_RULE_REFERENCE_DEVICE) ObReferenceObject(DeviceObject);
  NTSTATUS status;
  if (ZOLVUSB_ShouldHold(ext, major, Rules)) {
    status = ZOLVUSB_HoldIrp(ext, Irp, Self);
  } else {
    if (suspendSteps) {
      ZOLVUSB_CompleteResumeIfPending(DeviceObject, ext);
      ZOLVUSB_EndActivity(ext, ext->DriverContext, woke);
    }
    status = Handler(DeviceObject, Irp);
  }
  ZOLVUSB_IoDecrement(ext);
  if (suspendSteps) ZOLVUSB_RearmIdle(ext, ext->DriverContext, woke, Irp);
  if (Rules & ZOLVUSB_RULE_REFERENCE_DEVICE) ObDereferenceObject(DeviceObject);
  return status;
}

#define ZOLVUSB_ALL_STEPS (ZOLVUSB_RULE_REJECT_PASSES_DOWN | ZOLVUSB_RULE_SUSPEND_STEPS | ZOLVUSB_RULE_RESUME_BLOCKS_HOLD)

// At most one create (or deletion) runs at a time; a create meeting another, or a rejecting gate,
// is refused.
NTSTATUS ZOLVUSB_DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_DispatchExtension(DeviceObject);
  LONG entries = InterlockedIncrement(&ext->ExclusiveEntryCount);
  if (ext->RequestGate == ZOLVUSB_GATE_REJECT || entries > 1) {
    InterlockedDecrement(&ext->ExclusiveEntryCount);
    return ZOLVUSB_CompleteIrp(Irp, STATUS_ACCESS_DENIED);
  }
  InterlockedIncrement(&ext->SsActivityCount);
  NTSTATUS status;
  if (ZOLVUSB_NotReadyAtRaisedIrql(ext)) {
    status = ZOLVUSB_CompleteIrp(Irp, STATUS_DEVICE_NOT_READY);
  } else {
    BOOLEAN woke = FALSE;
    ZOLVUSB_ResumeOnActivity(DeviceObject, ext, ext->DriverContext, &woke);
    ZOLVUSB_IoIncrement(ext);
    if (ZOLVUSB_ShouldHold(ext, IRP_MJ_CREATE, ZOLVUSB_RULE_RESUME_BLOCKS_HOLD)) {
      status = ZOLVUSB_HoldIrp(ext, Irp, ZOLVUSB_DispatchCreate);
    } else {
      ZOLVUSB_CompleteResumeIfPending(DeviceObject, ext);
      status = ext->Descriptor->Create(DeviceObject, Irp);
      ZOLVUSB_EndActivity(ext, ext->DriverContext, woke);
    }
    ZOLVUSB_IoDecrement(ext);
    ZOLVUSB_RearmIdle(ext, ext->DriverContext, woke, Irp);
  }
  InterlockedDecrement(&ext->ExclusiveEntryCount);
  return status;
}

// The handler runs whatever the gate says; the device object stays referenced, because the
// client's close may delete a device whose deletion it had deferred.
NTSTATUS ZOLVUSB_DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVUSB_Wrap(DeviceObject, Irp, ZOLVUSB_DispatchClose, ZOLVUSB_Extension(DeviceObject)->Descriptor->Close,
                      ZOLVUSB_RULE_SUSPEND_STEPS | ZOLVUSB_RULE_RESUME_BLOCKS_HOLD | ZOLVUSB_RULE_REFERENCE_DEVICE,
                      FALSE);
}

// A cleanup for system shutdown (first parameter word 6) moves the device to S5 first; in S5 a
// cleanup does not wake a suspended device.
NTSTATUS ZOLVUSB_DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  const ULONG *words = (const ULONG *)&IoGetCurrentIrpStackLocation(Irp)->Parameters;
  if (words[0] == 6) ext->SystemPowerState = PowerSystemShutdown;
  return ZOLVUSB_Wrap(DeviceObject, Irp, ZOLVUSB_DispatchCleanup, ext->Descriptor->Cleanup,
                      ZOLVUSB_RULE_SUSPEND_STEPS | ZOLVUSB_RULE_RESUME_BLOCKS_HOLD,
                      ext->SystemPowerState == PowerSystemShutdown ? TRUE : FALSE);
}

// Only the line-changing serial requests count as activity that wakes a suspended device.
static BOOLEAN ZOLVUSB_IsWakingIoctl(ULONG Code) {
  switch (Code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
    case IOCTL_SERIAL_SET_LINE_CONTROL:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_XON:
    case IOCTL_SERIAL_SET_HANDFLOW:
    case IOCTL_SERIAL_LSRMST_INSERT:
      return TRUE;
    default:
      return FALSE;
  }
}

NTSTATUS ZOLVUSB_DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ZOLVUSB_NotReadyAtRaisedIrql(ext)) return ZOLVUSB_CompleteIrp(Irp, STATUS_DEVICE_NOT_READY);
  if (ext->RequestGate == ZOLVUSB_GATE_REJECT) return ZOLVUSB_DefaultDispatch(DeviceObject, Irp);
  ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
  ZOLVUSB_IoIncrement(ext);
  NTSTATUS status;
  BOOLEAN suspendSteps = FALSE, woke = FALSE;
  if (ZOLVUSB_ShouldHold(ext, IRP_MJ_DEVICE_CONTROL, ZOLVUSB_RULE_RESUME_BLOCKS_HOLD)) {
    status = ZOLVUSB_HoldIrp(ext, Irp, ZOLVUSB_DispatchDeviceControl);
  } else {
    if (ZOLVUSB_IsWakingIoctl(code)) {
      suspendSteps = TRUE;
      ZOLVUSB_ResumeOnActivity(DeviceObject, ext, ext->DriverContext, &woke);
      ZOLVUSB_CompleteResumeIfPending(DeviceObject, ext);
      ZOLVUSB_EndActivity(ext, ext->DriverContext, woke);
    }
    status = ext->Descriptor->DeviceControl(DeviceObject, Irp);
  }
  ZOLVUSB_IoDecrement(ext);
  if (suspendSteps) ZOLVUSB_RearmIdle(ext, ext->DriverContext, woke, Irp);
  return status;
}

// The port status query is never held and never counts as activity: the framework itself asks
// it while the device waits to start or sleeps.
NTSTATUS ZOLVUSB_DispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
  if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
    if (ZOLVUSB_NotReadyAtRaisedIrql(ext)) return ZOLVUSB_CompleteIrp(Irp, STATUS_DEVICE_NOT_READY);
    if (ext->RequestGate == ZOLVUSB_GATE_REJECT) return ZOLVUSB_DefaultDispatch(DeviceObject, Irp);
    ZOLVUSB_IoIncrement(ext);
    NTSTATUS status = ext->Descriptor->InternalDeviceControl(DeviceObject, Irp);
    ZOLVUSB_IoDecrement(ext);
    return status;
  }
  return ZOLVUSB_Wrap(DeviceObject, Irp, ZOLVUSB_DispatchInternalDeviceControl, ext->Descriptor->InternalDeviceControl,
                      ZOLVUSB_ALL_STEPS, FALSE);
}

NTSTATUS ZOLVUSB_DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVUSB_Wrap(DeviceObject, Irp, ZOLVUSB_DispatchRead, ZOLVUSB_Extension(DeviceObject)->Descriptor->Read,
                      ZOLVUSB_ALL_STEPS, FALSE);
}

NTSTATUS ZOLVUSB_DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVUSB_Wrap(DeviceObject, Irp, ZOLVUSB_DispatchWrite, ZOLVUSB_Extension(DeviceObject)->Descriptor->Write,
                      ZOLVUSB_ALL_STEPS, FALSE);
}

NTSTATUS ZOLVUSB_DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVUSB_Wrap(DeviceObject, Irp, ZOLVUSB_DispatchSystemControl,
                      ZOLVUSB_Extension(DeviceObject)->Descriptor->SystemControl, ZOLVUSB_ALL_STEPS, FALSE);
}

NTSTATUS ZOLVUSB_DispatchFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVUSB_Wrap(DeviceObject, Irp, ZOLVUSB_DispatchFlushBuffers,
                      ZOLVUSB_Extension(DeviceObject)->Descriptor->FlushBuffers, ZOLVUSB_ALL_STEPS, FALSE);
}

NTSTATUS ZOLVUSB_DispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVUSB_Wrap(DeviceObject, Irp, ZOLVUSB_DispatchQueryInformation,
                      ZOLVUSB_Extension(DeviceObject)->Descriptor->QueryInformation, ZOLVUSB_RULE_REJECT_PASSES_DOWN,
                      FALSE);
}

NTSTATUS ZOLVUSB_DispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVUSB_Wrap(DeviceObject, Irp, ZOLVUSB_DispatchSetInformation,
                      ZOLVUSB_Extension(DeviceObject)->Descriptor->SetInformation, ZOLVUSB_RULE_REJECT_PASSES_DOWN,
                      FALSE);
}

NTSTATUS ZOLVUSB_DispatchPowerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVUSB_Wrap(DeviceObject, Irp, ZOLVUSB_DispatchPowerLegacy,
                      ZOLVUSB_Extension(DeviceObject)->Descriptor->PowerLegacy, ZOLVUSB_RULE_REJECT_PASSES_DOWN, FALSE);
}

NTSTATUS ZOLVUSB_DispatchPnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVUSB_Wrap(DeviceObject, Irp, ZOLVUSB_DispatchPnpLegacy,
                      ZOLVUSB_Extension(DeviceObject)->Descriptor->PnpLegacy, ZOLVUSB_RULE_REFERENCE_DEVICE, FALSE);
}

// After removal every PnP request but the remove itself goes down; the remove reaches the
// handler, which deletes the device: the device object stays referenced until the wrapper has
// dropped its request reference.
NTSTATUS ZOLVUSB_DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  ULONG rules = IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_REMOVE_DEVICE
                    ? ZOLVUSB_RULE_REFERENCE_DEVICE
                    : ZOLVUSB_RULE_REJECT_PASSES_DOWN;
  return ZOLVUSB_Wrap(DeviceObject, Irp, ZOLVUSB_DispatchPnp, ext->Descriptor->Pnp, rules, FALSE);
}

// Power requests (version codes other than 1). The power handler releases both the request
// reference and the power-held count taken here.
NTSTATUS ZOLVUSB_DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVUSB_DRIVER_CONTEXT ctx = ext->DriverContext;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  UCHAR minor = stack->MinorFunction;
  BOOLEAN setOrQuery = (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) ? TRUE : FALSE;
  BOOLEAN system = stack->Parameters.Power.Type == SystemPowerState ? TRUE : FALSE;

  ZOLVUSB_LogIrp(&ext->History, Irp, ext->PnpState, ext->SsRuntimeFlags, 0x100);
  if (setOrQuery && system && ext->PnpState != ZOLVUSB_PNP_STARTED && ext->PnpState != ZOLVUSB_PNP_STOP_PENDING &&
      ext->PnpState != ZOLVUSB_PNP_REMOVE_PENDING) {
    ZOLVUSB_LogIrp(&ext->History, Irp, ext->PnpState, 0, 0x101);
    if (ctx->PoStartNextPowerIrp != NULL) ctx->PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return ctx->PoCallDriver(ext->LowerDeviceObject, Irp);
  }

  BOOLEAN marked = FALSE;
  if (ext->SsRuntimeFlags != 0) {
    BOOLEAN suspended =
        (ext->DevicePowerState == ext->SuspendDeviceState && ext->SsState != 0) ? TRUE : FALSE;
    BOOLEAN deepSystemSet = FALSE;
    if (minor == IRP_MN_SET_POWER && system) {
      SYSTEM_POWER_STATE s = stack->Parameters.Power.State.SystemState;
      if (s >= PowerSystemUnspecified && s < PowerSystemMaximum &&
          ext->Capabilities.DeviceState[s] >= ext->Capabilities.DeviceWake) {
        deepSystemSet = TRUE;
      }
    }
    if (suspended && (minor == IRP_MN_QUERY_POWER || deepSystemSet)) {
      if ((ZOLVUSB_SsFlags(ext) & ZOLVUSB_SS_WOKE_FLAG) == 0) ZOLVUSB_SsSetFlags(ext, ZOLVUSB_SS_SYSTEM_POWER_FLAGS);
      ZOLVUSB_LogIrp(&ext->History, Irp, ext->SsState, ext->SsRuntimeFlags, 0x102);
    }
    if (minor == IRP_MN_QUERY_POWER && !suspended) marked = TRUE;
  }

  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->PowerLock);
  ZOLVUSB_IoIncrement(ext);
  InterlockedIncrement(&ext->PowerHeldCount);
  KeReleaseSpinLock(&ext->PowerLock, irql);

  if (ZOLVUSB_ShouldHold(ext, IRP_MJ_POWER, ZOLVUSB_RULE_RESUME_BLOCKS_HOLD)) {
    ZOLVUSB_LogIrp(&ext->History, Irp, ext->RequestGate, ext->HoldMask, 0x103);
    NTSTATUS status = ZOLVUSB_HoldIrp(ext, Irp, ZOLVUSB_DispatchPower);
    // The wrapper runs again, and counts again, when the IRP is released.
    InterlockedDecrement(&ext->PowerHeldCount);
    ZOLVUSB_IoDecrement(ext);
    return status;
  }
  ZOLVUSB_LogIrp(&ext->History, Irp, ext->RequestCount, ext->PowerHeldCount, 0x104);
  NTSTATUS status = ext->Descriptor->Power(DeviceObject, Irp);
  if (marked && ext->SsRuntimeFlags != 0) {
    ZOLVUSB_CompleteResumeIfPending(DeviceObject, ext);
    ZOLVUSB_SsClearFlags(ext, ZOLVUSB_SS_WOKE_FLAG);
    ZOLVUSB_LogEvent(&ext->History, ext->SsRuntimeFlags, NULL, 0, 0x105);
  }
  return status;
}
