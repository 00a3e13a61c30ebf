// Open, close and cleanup of the exclusive port, the data path the first open opens and the
// last close closes (through the personality), the deferred deletion of a device removed while
// open, and the two private data-channel requests. Create, close and cleanup run at
// PASSIVE_LEVEL and take the framework's power mutex, then the port's open mutex.
#include "serial/zolvmodem.h"

// Admits one opener at a time, brings the data path up and down through the personality's hooks,
// and serves the channel identity and channel wait requests. DispatchCreate checks the device,
// resets the software state, opens the path and only then raises the handle counts; DispatchClose
// ends outstanding requests, closes the path and lowers them. Both finish through
// FinishUnderPowerMutex, which queues a postponed deletion once no handle is left. The channel
// wait occupies a single slot guarded by the cancel spin lock, and is ended by
// CompleteDataChannelWait or its cancel routine.
extern "C" const UCHAR ZOLVMODEM_ChannelIdentity[44] = "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DATA";

static VOID QueueDeferredDeletion(PZOLVUSB_DEVICE_EXTENSION Ext) {
  if (Ext->OpenHandleCount != 0 || !Ext->DeleteDeferred) return;
  // Cleared before queuing, so a later call does not queue the same embedded work item again.
  Ext->DeleteDeferred = 0;
  ExInitializeWorkItem(&Ext->ClientWorkItem, ZOLVMODEM_DeleteDeviceWorkItem, Ext->DeviceObject);
  ExQueueWorkItem(&Ext->ClientWorkItem, DelayedWorkQueue);
}

// Completes a create or close, queues a deletion that waited for the last handle, and releases
// the power mutex the request took.
static NTSTATUS FinishUnderPowerMutex(PZOLVUSB_DEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  QueueDeferredDeletion(Ext);
  KeReleaseMutex(&Ext->PowerMutex, FALSE);
  return Status;
}

// Delayed work queue. The framework's create wrapper may still hold its entry count when a
// create queued this; the deletion waits for it, or ZOLVUSB_DeleteDevice would only defer again
// and nothing would ever delete the device.
VOID ZOLVMODEM_DeleteDeviceWorkItem(PVOID Context) {
  PDEVICE_OBJECT device = (PDEVICE_OBJECT)Context;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(device);
  // An open handle also ends the wait, since the deletion then depends on that handle's close.
  while (ext->ExclusiveEntryCount != 0 && ext->OpenHandleCount == 0) {
    LARGE_INTEGER tick;
    // A relative delay of 10000 units of 100 ns, or 1 ms per turn.
    tick.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
  }
  ZOLVUSB_DeleteDevice(device);
}

// Runs the personality's hooks in order: prepare, then receive and open in the order
// StartReceiveAfterOpen picks. A missing hook counts as success, and a failed prepare returns with
// nothing to undo.
NTSTATUS ZOLVMODEM_OpenDataPath(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PCZOLVMODEM_PERSONALITY p = state->Personality;
  if (p == NULL) return STATUS_NO_SUCH_DEVICE;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  state->Resynchronise = TRUE;
  IoReleaseCancelSpinLock(irql);
  NTSTATUS status = p->PrepareDataPath != NULL ? p->PrepareDataPath(DeviceObject) : STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  BOOLEAN opened = FALSE;
  if (!state->StartReceiveAfterOpen && p->StartReceive != NULL) status = p->StartReceive(DeviceObject);
  if (NT_SUCCESS(status) && p->Open != NULL) {
    status = p->Open(DeviceObject, 0);
    opened = NT_SUCCESS(status);
  }
  if (NT_SUCCESS(status) && state->StartReceiveAfterOpen && p->StartReceive != NULL) {
    status = p->StartReceive(DeviceObject);
  }
  if (!NT_SUCCESS(status)) {
    // StopReceive runs after any failure past the prepare step, even if StartReceive failed or was
    // not reached, so the hook must accept that. Close runs only if Open succeeded: with
    // StartReceiveAfterOpen set, a failing StartReceive leads to both calls.
    if (p->StopReceive != NULL) p->StopReceive(DeviceObject);
    if (opened && p->Close != NULL) p->Close(DeviceObject, 0);
  }
  return status;
}

VOID ZOLVMODEM_CloseDataPath(PDEVICE_OBJECT DeviceObject) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PCZOLVMODEM_PERSONALITY p = state->Personality;
  if (p == NULL) return;
  // Receiving stops before the close hook runs, the same order as the failure path of
  // OpenDataPath.
  if (p->StopReceive != NULL) p->StopReceive(DeviceObject);
  if (p->Close != NULL) p->Close(DeviceObject, 0);
}

// Gives a new opener a port without leftovers of the previous one. The two locks are taken one
// after the other, not nested, each for the fields it guards.
static VOID ResetSoftwareState(PZOLVMODEM_SERIAL_STATE State) {
  KIRQL irql;
  KeAcquireSpinLock(&State->ControlLock, &irql);
  // Moving the read position to the write position empties the ring without touching its bytes.
  State->Ring->Read = State->Ring->Write;
  State->LastAmountInInQueue = 0;
  ZOLVMODEM_ResetFlowLimits(State);
  KeReleaseSpinLock(&State->ControlLock, irql);
  IoAcquireCancelSpinLock(&irql);
  State->TotalCharsQueued = 0;
  State->ArmedWaitOutput = NULL;
  State->PendingEvents = 0;
  // With no mask set, modem-status changes raise no events until the new opener sets one.
  State->WaitMask = 0;
  IoReleaseCancelSpinLock(irql);
  State->IdleReceivedSnapshot = State->IdleTransmittedSnapshot = 0;
  RtlZeroMemory(&State->Stats, sizeof(State->Stats));
  State->EscapeChar = 0;
}

NTSTATUS ZOLVMODEM_DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  Irp->IoStatus.Information = 0;
  // The framework's create wrapper may hold one count of its own, so a lone create can see 2. A
  // third entry is refused before it waits for the mutex.
  if (InterlockedIncrement(&ext->ExclusiveEntryCount) > 2) {
    Irp->IoStatus.Status = STATUS_ACCESS_DENIED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    InterlockedDecrement(&ext->ExclusiveEntryCount);
    QueueDeferredDeletion(ext);
    return STATUS_ACCESS_DENIED;
  }
  KeWaitForSingleObject(&ext->PowerMutex, Executive, KernelMode, FALSE, NULL);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS status = STATUS_SUCCESS;
  // The first test that matches decides the status, and state is tested for NULL before OpenCount
  // is read through it.
  if (stack->MajorFunction != IRP_MJ_CREATE) {
    status = STATUS_INVALID_PARAMETER;
  } else if (ext->NotStarted) {
    status = STATUS_CANCELLED;
  } else if (ext->Gone) {
    status = STATUS_DEVICE_BUSY;
  } else if (state == NULL) {
    status = STATUS_NO_SUCH_DEVICE;
  } else if (state->OpenCount != 0) {
    status = STATUS_ACCESS_DENIED;
  }
  if (NT_SUCCESS(status)) {
    // The flag describes the current opener, so it is dropped before the file name can set it
    // again.
    InterlockedAnd(&state->EnableSelectiveSuspendHeuristics, ~(LONG)ZOLVMODEM_SS_TSP_ACTIVE);
    PFILE_OBJECT file = stack->FileObject;
    if (file != NULL && file->FileName.Length != 0 &&
        (state->EnableSelectiveSuspendHeuristics & ZOLVMODEM_SS_TSP_ALLOWED) != 0) {
      UNICODE_STRING tsp;
      RtlInitUnicodeString(&tsp, L"\\Tsp");
      // The comparison is case-sensitive and covers the whole name: \Tsp matches, \tsp does not.
      if (RtlEqualUnicodeString(&file->FileName, &tsp, FALSE)) {
        InterlockedOr(&state->EnableSelectiveSuspendHeuristics, ZOLVMODEM_SS_TSP_ACTIVE);
      }
    }
    if ((stack->Parameters.Create.Options & FILE_DIRECTORY_FILE) != 0) status = STATUS_NOT_A_DIRECTORY;
  }
  if (NT_SUCCESS(status)) {
    // Done before the data path opens, so bytes received by the new path are not discarded.
    ResetSoftwareState(state);
    if (!NT_SUCCESS(KeWaitForSingleObject(&state->OpenMutex, Executive, KernelMode, FALSE, NULL))) {
      status = STATUS_NO_SUCH_DEVICE;
    } else {
      // A negative count refuses the open. A positive one means the path is already up, so it is
      // only counted and the hooks do not run again.
      if (state->DataPathOpenCount < 0) {
        status = STATUS_NO_SUCH_DEVICE;
      } else if (state->DataPathOpenCount > 0) {
        state->DataPathOpenCount++;
      } else if (NT_SUCCESS(ZOLVMODEM_OpenDataPath(DeviceObject))) {
        state->DataPathOpenCount = 1;
      } else {
        status = STATUS_NO_SUCH_DEVICE;
      }
      KeReleaseMutex(&state->OpenMutex, FALSE);
    }
    // Both counts rise only on full success, so a failed create leaves nothing for a close to take
    // back.
    if (NT_SUCCESS(status)) {
      InterlockedIncrement(&ext->OpenHandleCount);
      InterlockedIncrement(&state->OpenCount);
    }
  }
  // Dropped before the finish, because the deletion work item it may queue waits for this count to
  // reach zero.
  InterlockedDecrement(&ext->ExclusiveEntryCount);
  return FinishUnderPowerMutex(ext, Irp, status);
}

NTSTATUS ZOLVMODEM_DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  Irp->IoStatus.Information = 0;
  if (ext == NULL) {
    // Completed on every path, also the defensive ones.
    Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_PARAMETER;
  }
  KeWaitForSingleObject(&ext->PowerMutex, Executive, KernelMode, FALSE, NULL);
  NTSTATUS status = STATUS_SUCCESS;
  if (state == NULL) {
    InterlockedDecrement(&ext->OpenHandleCount);
  } else if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_CLOSE) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    // Requests are cancelled while the data path is still up, before the personality's close hook
    // runs.
    ZOLVMODEM_KillAllReadsOrWrites(state);
    KeWaitForSingleObject(&state->OpenMutex, Executive, KernelMode, FALSE, NULL);
    // Only the step from 1 to 0 closes the path; 2 becomes 1 and leaves it running.
    if (state->DataPathOpenCount == 1) {
      ZOLVMODEM_CloseDataPath(DeviceObject);
      state->DataPathOpenCount = 0;
    } else if (state->DataPathOpenCount > 1) {
      state->DataPathOpenCount--;
    }
    KeReleaseMutex(&state->OpenMutex, FALSE);
    InterlockedAnd(&state->EnableSelectiveSuspendHeuristics, ~(LONG)ZOLVMODEM_SS_TSP_ACTIVE);
    // Lowered before FinishUnderPowerMutex, which queues a postponed deletion only when it finds
    // this count at zero.
    InterlockedDecrement(&ext->OpenHandleCount);
    InterlockedDecrement(&state->OpenCount);
  }
  return FinishUnderPowerMutex(ext, Irp, status);
}

NTSTATUS ZOLVMODEM_DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  NTSTATUS status = STATUS_SUCCESS;
  Irp->IoStatus.Information = 0;
  if (state != NULL) {
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_CLEANUP) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      ZOLVMODEM_KillAllReadsOrWrites(state);
      // The channel wait is in none of the queues that KillAllReadsOrWrites empties, so it is
      // ended separately.
      if (state->EnableCR1146 != 0 && state->ChannelWaitPending) {
        ZOLVMODEM_CompleteDataChannelWait(state, STATUS_CANCELLED);
      }
    }
  }
  Irp->IoStatus.Status = status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

// Complete tells the caller who finishes the IRP: TRUE leaves it to the caller, FALSE means it was
// completed here or stays pending.
NTSTATUS ZOLVMODEM_DataChannelIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PBOOLEAN Complete) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  Irp->IoStatus.Information = 0;
  if (code == IOCTL_ZOLVMODEM_GET_CHANNEL_IDENTITY) {
    *Complete = TRUE;
    const UCHAR *identity = state->ChannelIdentity != NULL ? state->ChannelIdentity : ZOLVMODEM_ChannelIdentity;
    // The default length includes the terminating zero: 38 characters of braces and identifier, 5
    // of suffix and 1 zero make 44.
    ULONG length = state->ChannelIdentity != NULL ? state->ChannelIdentityLength : sizeof(ZOLVMODEM_ChannelIdentity);
    // The identity is returned whole or not at all.
    if (out < length) return STATUS_BUFFER_TOO_SMALL;
    Irp->IoStatus.Information = ZOLVUSB_CopyOut(Irp->AssociatedIrp.SystemBuffer, out, 0, identity, length);
    return STATUS_SUCCESS;
  }
  if (code != IOCTL_ZOLVMODEM_WAIT_CHANNEL_EVENT) return STATUS_NOT_SUPPORTED;
  if (out < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  *Complete = FALSE;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (state->ChannelWaitIrp != NULL) {
    // One wait at a time: the newcomer is refused.
    IoReleaseCancelSpinLock(irql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_CANCELLED;
  }
  (VOID)IoSetCancelRoutine(Irp, ZOLVMODEM_CancelDataChannelWait);
  // A cancel that came before the routine was installed found nothing to call, so it is caught
  // here. Getting the routine back proves that this path alone completes the IRP.
  if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
    IoReleaseCancelSpinLock(irql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_CANCELLED;
  }
  // Marked while the lock is held, because once it is released another thread may complete the
  // IRP.
  IoMarkIrpPending(Irp);
  // Stored before the cancel lock is released, so a cancel routine never finds it missing.
  state->ChannelWaitIrp = Irp;
  state->ChannelWaitPending = TRUE;
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

// The one that takes the wait out of its slot under the cancel lock (and its cancel routine
// back) completes it; every other caller leaves it alone.
NTSTATUS ZOLVMODEM_CompleteDataChannelWait(PZOLVMODEM_SERIAL_STATE State, NTSTATUS Status) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = State->ChannelWaitIrp;
  if (irp == NULL || IoSetCancelRoutine(irp, NULL) == NULL) {
    // With an IRP in the slot but its cancel routine gone, the cancel path owns it and clears both
    // fields itself. STATUS_PENDING tells the caller that nothing was completed here.
    if (irp == NULL) State->ChannelWaitPending = FALSE;
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
  }
  State->ChannelWaitIrp = NULL;
  State->ChannelWaitPending = FALSE;
  IoReleaseCancelSpinLock(irql);
  irp->IoStatus.Status = Status;
  irp->IoStatus.Information = 0;
  // Only success carries data, one ULONG, and the wait was accepted only with an output buffer of
  // at least that size.
  if (Status == STATUS_SUCCESS) {
    *(PULONG)irp->AssociatedIrp.SystemBuffer = 1;
    irp->IoStatus.Information = sizeof(ULONG);
  }
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return Status;
}

// Entered with the cancel spin lock held, as the I/O manager calls it. The slot is cleared only if
// it still holds this IRP, and the lock is released before completion.
VOID ZOLVMODEM_CancelDataChannelWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(DeviceObject);
  if (state->ChannelWaitIrp == Irp) {
    state->ChannelWaitIrp = NULL;
    state->ChannelWaitPending = FALSE;
  }
  Irp->IoStatus.Status = STATUS_CANCELLED;
  Irp->IoStatus.Information = 0;
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  IoCompleteRequest(Irp, IO_SERIAL_INCREMENT);
}
