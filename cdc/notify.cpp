// The notification pipe of a CDC function: one interrupt read kept pending on the interrupt IN
// endpoint with the object's own IRP and URB, notifications reassembled across packets by their
// wLength and dispatched to the client's callbacks and to the waiter registered for their code,
// and the counted start and stop of all that. Notification packets come from the device: the
// reassembly never writes past its buffer, whatever wLength says.
#include "cdc/zolvcdc.h"

// ---------------------------------------------------------------------------------------------
// Resources

static VOID ZOLVCDC_FreeBuffer(PUCHAR *Buffer) {
  if (*Buffer != NULL) ExFreePool(*Buffer);
  *Buffer = NULL;
}

// Memory comes from nonpaged pool because it is handed to the lower driver and read in completion
// routines, which may run at DISPATCH_LEVEL. Pool is not cleared by the allocator, hence the
// zeroing.
static PVOID ZOLVCDC_AllocateZeroed(SIZE_T Size, ULONG Tag) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, Size, Tag);
  if (p != NULL) RtlZeroMemory(p, Size);
  return p;
}

// Prepares the object for its first start. The lock, mutex and event are set up and ResourcesReady
// is raised before anything is allocated, because the failure path calls
// ZOLVCDC_FreeNotificationResources, which takes the lock once ResourcesReady is set. ReadEnded
// begins signalled, since no read chain is running yet.
NTSTATUS ZOLVCDC_AllocNotificationResources(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL || Function == NULL || ext->LowerDeviceObject == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  KeInitializeSpinLock(&Function->Lock);
  Function->StartCount = 0;
  KeInitializeMutex(&Function->StartStopMutex, 0);
  KeInitializeEvent(&Function->ReadEnded, NotificationEvent, TRUE);
  Function->ResourcesReady = TRUE;
  // One stack location more than the lower stack needs, kept for this driver itself: with a lower
  // StackSize of 3 the IRP gets 4. ZOLVCDC_PrepareIrp makes the extra one current and records the
  // device object in it.
  CCHAR stack = (CCHAR)(ext->LowerDeviceObject->StackSize + 1);
  Function->Irp = (PIRP)ExAllocatePoolWithTag(NonPagedPool, IoSizeOfIrp(stack), ZOLVUSB_MAKE_TAG('I', 'r', 'p', ' '));
  if (Function->Irp != NULL) IoInitializeIrp(Function->Irp, IoSizeOfIrp(stack), stack);
  Function->InterruptUrb =
      (PURB)ZOLVCDC_AllocateZeroed(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), ZOLVUSB_POOL_TAG);
  Function->ResetUrb = (PURB)ZOLVCDC_AllocateZeroed(sizeof(struct _URB_PIPE_REQUEST), ZOLVUSB_POOL_TAG);
  if (Function->Irp == NULL || Function->InterruptUrb == NULL || Function->ResetUrb == NULL) {
    ZOLVCDC_FreeNotificationResources(DeviceObject, Function);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

// Detaches every pointer under the lock and frees the memory after releasing it, so a second call
// finds only NULLs and does nothing. It cancels nothing: the read chain must have ended before, or
// the lower driver would still be using the IRP and URB freed here.
VOID ZOLVCDC_FreeNotificationResources(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function) {
  if (Function == NULL) return;
  KIRQL irql = PASSIVE_LEVEL;
  // Without ResourcesReady the spin lock was never initialised and must not be acquired.
  if (Function->ResourcesReady) KeAcquireSpinLock(&Function->Lock, &irql);
  PIRP irp = Function->Irp;
  PURB urbs[2] = {Function->InterruptUrb, Function->ResetUrb};
  Function->Irp = NULL;
  Function->InterruptUrb = NULL;
  Function->ResetUrb = NULL;
  PUCHAR buffers[3] = {Function->PacketBuffer, Function->ReassemblyBuffer, Function->RequestData};
  Function->PacketBuffer = NULL;
  Function->ReassemblyBuffer = NULL;
  Function->RequestData = NULL;
  if (Function->ResourcesReady) KeReleaseSpinLock(&Function->Lock, irql);
  if (irp != NULL) ExFreePool(irp);
  for (ULONG i = 0; i < 2; i++)
    if (urbs[i] != NULL) ExFreePool(urbs[i]);
  for (ULONG i = 0; i < 3; i++)
    if (buffers[i] != NULL) ExFreePool(buffers[i]);
}

// Keeps the caller's pointer and not a copy, so the table has to stay valid while it is set.
// ZOLVCDC_Dispatch reads the pointer once per notification, so a dispatch already running goes on
// with the earlier table. NULL turns the callbacks off, while waiters are still served.
VOID ZOLVCDC_SetNotificationCallbacks(PZOLVCDC_FUNCTION Function, PCZOLVCDC_NOTIFICATION_CALLBACKS Callbacks) {
  if (Function == NULL || !Function->ResourcesReady) return;
  KIRQL irql;
  KeAcquireSpinLock(&Function->Lock, &irql);
  Function->Callbacks = Callbacks;
  KeReleaseSpinLock(&Function->Lock, irql);
}

// ---------------------------------------------------------------------------------------------
// Start and stop

static BOOLEAN ZOLVCDC_DeviceGone(PZOLVCDC_FUNCTION Function) {
  // A device object without an extension counts as gone, so callers need no separate check.
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Function->DeviceObject);
  return ext == NULL || ext->Gone;
}

// Returns the first interrupt IN pipe of the communication interface's current alternate setting,
// or NULL. An endpoint address such as 0x81 has the direction bit set and qualifies, 0x01 does
// not. The walk is bounded both by the endpoint count and by the end of the list.
static PUSBD_PIPE_INFORMATION ZOLVCDC_FindInterruptPipe(PZOLVCDC_FUNCTION Function) {
  PZOLVUSB_INTERFACE_NODE iface = Function->CommunicationInterface;
  PZOLVUSB_ALTERNATE_SETTING_NODE setting = iface != NULL ? iface->CurrentSetting : NULL;
  if (setting == NULL || setting->Endpoints == NULL) return NULL;
  PZOLVUSB_ENDPOINT_NODE e = setting->Endpoints;
  for (ULONG i = 0; i < setting->NumberOfEndpoints && e != NULL; i++, e = e->Next) {
    PUSBD_PIPE_INFORMATION pipe = e->PipeInformation;
    if (pipe != NULL && (pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) && pipe->PipeType == UsbdPipeTypeInterrupt)
      return pipe;
  }
  return NULL;
}

// Replaces *Buffer with a new zero-filled one of Size bytes.
static BOOLEAN ZOLVCDC_ReplaceBuffer(PUCHAR *Buffer, SIZE_T Size) {
  // The new buffer is obtained before the old one is released, so a failed allocation leaves
  // *Buffer as it was.
  PUCHAR fresh = (PUCHAR)ZOLVCDC_AllocateZeroed(Size, ZOLVUSB_POOL_TAG);
  if (fresh == NULL) return FALSE;
  ZOLVCDC_FreeBuffer(Buffer);
  *Buffer = fresh;
  return TRUE;
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVCDC_StartNotificationProcessing(PZOLVCDC_FUNCTION Function) {
  if (Function == NULL || Function->DeviceObject == NULL || ZOLVUSB_Extension(Function->DeviceObject) == NULL ||
      !Function->ResourcesReady)
    return STATUS_UNSUCCESSFUL;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Function->DeviceObject);
  // The mutex is held for the whole start or stop. A start that meets a stop in progress therefore
  // waits until the old chain has drained and its buffers are gone.
  NTSTATUS status = KeWaitForSingleObject(&Function->StartStopMutex, Executive, KernelMode, FALSE, NULL);
  if (status != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  if (Function->StartCount < 0) {
    status = STATUS_UNSUCCESSFUL;
  } else if (Function->StartCount > 0) {
    // Only the first start issues a read; later ones just add to the count. After two starts, one
    // stop brings the count from 2 to 1 and the read stays pending.
    InterlockedIncrement(&Function->StartCount);
    status = STATUS_SUCCESS;
  } else {
    Function->ReassemblyState = ZOLVCDC_REASSEMBLY_IDLE;
    Function->ReadFailures = 0;
    PUSBD_PIPE_INFORMATION pipe = ZOLVCDC_FindInterruptPipe(Function);
    if (pipe == NULL) {
      status = STATUS_NO_SUCH_DEVICE;
    } else if (pipe->MaximumPacketSize == 0) {
      status = STATUS_INVALID_PARAMETER;
    } else if (!ZOLVCDC_ReplaceBuffer(&Function->PacketBuffer, pipe->MaximumPacketSize) ||
               !ZOLVCDC_ReplaceBuffer(&Function->ReassemblyBuffer, ZOLVCDC_REASSEMBLY_SIZE) ||
               !ZOLVCDC_ReplaceBuffer(&Function->RequestData, ZOLVCDC_REQUEST_DATA_SIZE)) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      // The pipe and buffer size must be in place before the read is issued, as the URB is built
      // from them. ReadEnded is cleared first as well: the read can complete inside the call, and
      // clearing the event afterwards would lose that signal and leave a stop waiting.
      Function->InterruptPipe = pipe;
      Function->PacketBufferSize = pipe->MaximumPacketSize;
      KeClearEvent(&Function->ReadEnded);
      // The pipe is reset before the first read, except for an Ecm function or when
      // PowerHookRanWithHandleOpen is set. With a reset, the read itself is sent from
      // ZOLVCDC_ResetNotificationPipeDone.
      ZOLVCDC_IssueNotificationRead(Function, (Function->Ecm || ext->PowerHookRanWithHandleOpen) ? FALSE : TRUE);
      Function->StartCount = 1;
      status = STATUS_SUCCESS;
    }
  }
  KeReleaseMutex(&Function->StartStopMutex, FALSE);
  return status;
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVCDC_StopNotificationProcessingExGen(PZOLVCDC_FUNCTION Function) {
  // Undoes one start. The last stop raises Stopping, drains the read chain, cancels the waiters
  // and only then frees the buffers, because the chain writes to them until it ends. It waits in
  // 10 ms steps with no upper limit on their number.
  if (Function == NULL) return STATUS_SUCCESS;
  if (Function->DeviceObject == NULL || ZOLVUSB_Extension(Function->DeviceObject) == NULL ||
      !Function->ResourcesReady)
    return STATUS_INVALID_PARAMETER;
  NTSTATUS status = KeWaitForSingleObject(&Function->StartStopMutex, Executive, KernelMode, FALSE, NULL);
  if (status != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  if (Function->StartCount <= 0) {
    KeReleaseMutex(&Function->StartStopMutex, FALSE);
    return STATUS_UNSUCCESSFUL;
  }
  if (Function->StartCount > 1) {
    InterlockedDecrement(&Function->StartCount);
    KeReleaseMutex(&Function->StartStopMutex, FALSE);
    return STATUS_SUCCESS;
  }
  KIRQL irql;
  KeAcquireSpinLock(&Function->Lock, &irql);
  // Set under the lock because the chain tests Stopping under the same lock just before it
  // prepares the IRP. Either the chain sees the flag and ends, or the IRP was already prepared and
  // the cancel loop below reaches it.
  Function->Stopping = TRUE;
  KeReleaseSpinLock(&Function->Lock, irql);
  // The read may be anywhere in its chain: cancel it again until the chain reports its end.
  // IoCancelIrp runs without the object's lock: the lower driver's cancel routine completes the
  // read at once, and the completion takes that lock. With stopping set the chain cannot send
  // the IRP again, so a cancel that meets an idle IRP is harmless.
  for (;;) {
    if (Function->Irp != NULL) IoCancelIrp(Function->Irp);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -100000LL;  // 10 ms
    if (ZOLVUSB_WaitIfPassive(&Function->ReadEnded, &timeout, 0) != STATUS_TIMEOUT) break;
  }
  // No waiter can slip in behind this loop: registration tests Stopping again under the lock
  // before it fills a slot.
  for (ULONG slot = 0; slot < ZOLVCDC_WAITER_SLOTS; slot++) {
    ZOLVCDC_WAITER_ROUTINE routine = NULL;
    PZOLVCDC_NOTIFICATION_WAITER waiter;
    KeAcquireSpinLock(&Function->Lock, &irql);
    waiter = Function->Waiters[slot];
    if (waiter != NULL) {
      waiter->Completed = TRUE;
      // Whoever swaps Armed to NULL owns the waiter's completion. A NULL result means that an
      // answer, a time-out or another cancel got there first, and the waiter is left to that path.
      routine = (ZOLVCDC_WAITER_ROUTINE)InterlockedExchangePointer((PVOID volatile *)&waiter->Armed, NULL);
    }
    KeReleaseSpinLock(&Function->Lock, irql);
    // Called without the lock because ZOLVCDC_CancelNotificationWaiter acquires it itself, and a
    // spin lock cannot be taken twice by its holder.
    if (routine != NULL) routine(Function, waiter);
  }
  KeAcquireSpinLock(&Function->Lock, &irql);
  Function->Stopping = FALSE;
  PUCHAR buffers[3] = {Function->PacketBuffer, Function->ReassemblyBuffer, Function->RequestData};
  Function->PacketBuffer = NULL;
  Function->ReassemblyBuffer = NULL;
  Function->RequestData = NULL;
  KeReleaseSpinLock(&Function->Lock, irql);
  for (ULONG i = 0; i < 3; i++)
    if (buffers[i] != NULL) ExFreePool(buffers[i]);
  Function->StartCount = 0;
  KeReleaseMutex(&Function->StartStopMutex, FALSE);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The read chain

// Re-initialises the object's IRP, takes its own stack location and fills the next one for the
// lower device. Under the object's spin lock.
static VOID ZOLVCDC_PrepareIrp(PZOLVCDC_FUNCTION Function, PURB Urb, PIO_COMPLETION_ROUTINE Completion) {
  // Initialising the IRP again wipes the last round's status, stack position and cancel flag. That
  // is why one cancel is not enough for a stop, and why this must not run once Stopping is seen.
  PIRP irp = Function->Irp;
  IoInitializeIrp(irp, irp->Size, (CCHAR)irp->StackCount);
  IoSetNextIrpStackLocation(irp);
  IoGetCurrentIrpStackLocation(irp)->DeviceObject = Function->DeviceObject;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = Urb;
  // The three TRUE values have the completion routine called on success, error and cancellation
  // alike. Without that, some endings would never reach the chain and ReadEnded would not be
  // signalled.
  IoSetCompletionRoutine(irp, Completion, Function, TRUE, TRUE, TRUE);
}

// Builds the read URB and sends it, directly or behind a pipe reset. The URB is rebuilt each time
// because the finished transfer has overwritten its status and has replaced TransferBufferLength
// with the number of bytes received.
NTSTATUS ZOLVCDC_IssueNotificationRead(PZOLVCDC_FUNCTION Function, BOOLEAN ResetFirst) {
  if (Function == NULL || Function->InterruptUrb == NULL || Function->InterruptPipe == NULL) return STATUS_UNSUCCESSFUL;
  PURB urb = Function->InterruptUrb;
  RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
  urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = Function->InterruptPipe->PipeHandle;
  urb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = Function->PacketBuffer;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = Function->PacketBufferSize;
  if (ResetFirst) {
    // Stored now because the reset's completion passes it on to ZOLVCDC_SubmitNotificationRead.
    Function->ReadRoutine = ZOLVCDC_OnNotificationData;
    return ZOLVCDC_ResetNotificationPipe(Function);
  }
  return ZOLVCDC_SubmitNotificationRead(Function, ZOLVCDC_OnNotificationData);
}

// Sends the reset with the same IRP the read uses, so no read may be pending on it. InterruptUrb
// must already be filled in, since a successful reset submits it from the completion routine.
NTSTATUS ZOLVCDC_ResetNotificationPipe(PZOLVCDC_FUNCTION Function) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Function->DeviceObject);
  PURB urb = Function->ResetUrb;
  RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
  urb->UrbHeader.Length = (USHORT)(ext->DriverContext != NULL && ext->DriverContext->VersionCode == 1
                                       ? 32
                                       : sizeof(struct _URB_PIPE_REQUEST));
  urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb->UrbPipeRequest.PipeHandle = Function->InterruptPipe->PipeHandle;
  KIRQL irql;
  KeAcquireSpinLock(&Function->Lock, &irql);
  BOOLEAN ended = Function->Stopping || ext->Gone;
  if (!ended) ZOLVCDC_PrepareIrp(Function, urb, ZOLVCDC_ResetNotificationPipeDone);
  KeReleaseSpinLock(&Function->Lock, irql);
  PIRP irp = Function->Irp;
  if (ended) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    // The completion routine is called by hand so that ReadEnded is set although nothing was sent;
    // otherwise a stop would wait for ever. The failed allocation below ends the chain in the same
    // way.
    ZOLVCDC_ResetNotificationPipeDone(ext->LowerDeviceObject, irp, Function);
    return STATUS_CANCELLED;
  }
  // This reset request needs a lower IRQL than a read does. A restart after a failed read can come
  // from a completion routine at DISPATCH_LEVEL, in which case a system worker thread sends the
  // IRP instead.
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) return IoCallDriver(ext->LowerDeviceObject, irp);
  PZOLVUSB_DEFERRED_SEND send =
      (PZOLVUSB_DEFERRED_SEND)ExAllocatePoolWithTag(NonPagedPool, sizeof(ZOLVUSB_DEFERRED_SEND), ZOLVUSB_POOL_TAG);
  if (send == NULL) {
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    ZOLVCDC_ResetNotificationPipeDone(ext->LowerDeviceObject, irp, Function);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(send, sizeof(*send));
  send->DeviceObject = Function->DeviceObject;
  send->Irp = irp;
  send->Release = NULL;
  ExInitializeWorkItem(&send->WorkItem, ZOLVUSB_SendDeferredIrp, send);
  ExQueueWorkItem(&send->WorkItem, CriticalWorkQueue);
  return STATUS_PENDING;
}

// A successful reset leads on to the read; a failed one ends the chain without another attempt.
NTSTATUS ZOLVCDC_ResetNotificationPipeDone(PDEVICE_OBJECT LowerDevice, PIRP Irp, PVOID Context) {
  PZOLVCDC_FUNCTION function = (PZOLVCDC_FUNCTION)Context;
  if (NT_SUCCESS(Irp->IoStatus.Status)) {
    ZOLVCDC_SubmitNotificationRead(function, function->ReadRoutine);
  } else {
    KeSetEvent(&function->ReadEnded, IO_NO_INCREMENT, FALSE);
  }
  // Keeps the I/O manager away from the IRP, which belongs to the function object and may already
  // be on its way down again.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The ending test and the preparation of the IRP share one hold of the lock, so a stop cannot
// raise Stopping between them. The send happens after the release because the read may complete at
// once, and its completion takes the lock.
NTSTATUS ZOLVCDC_SubmitNotificationRead(PZOLVCDC_FUNCTION Function, ZOLVCDC_READ_ROUTINE ReadRoutine) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Function->DeviceObject);
  KIRQL irql;
  KeAcquireSpinLock(&Function->Lock, &irql);
  Function->ReadRoutine = ReadRoutine;
  // An ended chain leaves the IRP as it is: the stop may be cancelling it meanwhile.
  BOOLEAN ended = Function->Stopping || ext->Gone;
  if (!ended) ZOLVCDC_PrepareIrp(Function, Function->InterruptUrb, ZOLVCDC_NotificationReadComplete);
  KeReleaseSpinLock(&Function->Lock, irql);
  PIRP irp = Function->Irp;
  if (ended) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    ZOLVCDC_NotificationReadComplete(ext->LowerDeviceObject, irp, Function);
    return STATUS_CANCELLED;
  }
  return IoCallDriver(ext->LowerDeviceObject, irp);
}

NTSTATUS ZOLVCDC_NotificationReadComplete(PDEVICE_OBJECT LowerDevice, PIRP Irp, PVOID Context) {
  PZOLVCDC_FUNCTION function = (PZOLVCDC_FUNCTION)Context;
  // STATUS_MORE_PROCESSING_REQUIRED from the read routine means that it has carried the chain on,
  // so ReadEnded must stay clear. Another result means that no further read was issued.
  if (function->ReadRoutine(function->DeviceObject, Irp, function) != STATUS_MORE_PROCESSING_REQUIRED)
    KeSetEvent(&function->ReadEnded, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Handles one finished read: parses the packet and issues the next read, or decides whether an
// error is worth a restart. The next read is issued only after parsing, because it reuses
// PacketBuffer; this also keeps dispatches from overlapping.
NTSTATUS ZOLVCDC_OnNotificationData(PDEVICE_OBJECT DeviceObject, PIRP Irp, PZOLVCDC_FUNCTION Function) {
  NTSTATUS status = Irp->IoStatus.Status;
  USBD_STATUS usbd = Function->InterruptUrb->UrbHeader.Status;
  // A short interrupt packet is a complete one.
  if (!NT_SUCCESS(status) && status != STATUS_CANCELLED && (usbd & 0x0FFFFFFF) == (USBD_STATUS_DATA_UNDERRUN & 0x0FFFFFFF))
    status = STATUS_SUCCESS;
  if (NT_SUCCESS(status)) {
    Function->ReadFailures = 0;
    ULONG length = Function->InterruptUrb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    // The length comes back from the lower driver and is capped to the buffer, so parsing never
    // reads past its end.
    if (length > Function->PacketBufferSize) length = Function->PacketBufferSize;
    ZOLVCDC_ParseNotification(Function, Function->PacketBuffer, length);
    ZOLVCDC_IssueNotificationRead(Function, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // A stall or a transaction error need not end notifications for good: the pipe is reset and
  // the read restarted, a few times in a row at most. Cancellation, the stop and a vanished
  // device end the chain.
  if (status != STATUS_CANCELLED && !Function->Stopping && !ZOLVCDC_DeviceGone(Function) &&
      Function->ReadFailures < ZOLVCDC_READ_RESTARTS && !(USBD_ERROR(usbd) && (usbd & 0x0FFFFFFF) == 0x7000)) {
    // Counts failures in a row, as a good read sets it back to zero. It is raised before the
    // restart because that may complete, and fail again, inside the call.
    Function->ReadFailures++;
    ZOLVCDC_IssueNotificationRead(Function, TRUE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// Reassembly and dispatch

static ULONG ZOLVCDC_WaiterSlot(UCHAR RequestType, UCHAR Code) {
  // Vendor codes use slots 256 to 511 and other types 0 to 255, so equal codes of the two kinds do
  // not collide. Type 0xA1 with code 0x20 gives slot 32; 0xC1 with code 0x01 gives 256 + 1 = 257.
  return ((RequestType & 0x60) == 0x40 ? 256u : 0u) + Code;
}

// Delivers one finished notification, first to the callbacks and then to the waiter. Both run in
// the read's completion path, possibly at DISPATCH_LEVEL, so they must not block. Data pointers
// lead into the reassembly buffer, which the next notification overwrites; a callback has to copy
// what it wants to keep.
static VOID ZOLVCDC_Dispatch(PZOLVCDC_FUNCTION Function) {
  PUCHAR n = Function->ReassemblyBuffer;
  ULONG collected = Function->CollectedLength;
  // A notification that ended short leaves no earlier notification's bytes in its data.
  if (collected < Function->ExpectedLength) RtlZeroMemory(n + collected, Function->ExpectedLength - collected);
  UCHAR type = n[0] & 0x60;
  UCHAR code = n[1];
  // Multi-byte fields are little-endian and are put together from bytes. The header A1 20 00 00 01
  // 00 02 00 gives type 0x20, code 0x20, value 0, index 1 and length 2; data bytes 03 00 after it
  // give the word 3.
  USHORT value = (USHORT)(n[2] | (n[3] << 8));
  USHORT index = (USHORT)(n[4] | (n[5] << 8));
  USHORT length = (USHORT)(n[6] | (n[7] << 8));
  PUCHAR data = n + ZOLVCDC_NOTIFICATION_HEADER;
  PCZOLVCDC_NOTIFICATION_CALLBACKS cb = Function->Callbacks;
  PDEVICE_OBJECT dev = Function->DeviceObject;
  // Both the announced and the received size count: with wLength 2 but only 9 bytes collected,
  // half of the word is missing and the notification is dropped.
  if (type == 0x20 && code == ZOLVCDC_SERIAL_STATE &&
      (length < 2 || collected < ZOLVCDC_NOTIFICATION_HEADER + 2u)) {
    // No state word: neither callback nor waiter (which waits on for its time-out).
    KIRQL irql;
    KeAcquireSpinLock(&Function->Lock, &irql);
    Function->CurrentWaiter = NULL;
    KeReleaseSpinLock(&Function->Lock, irql);
    return;
  }
  if (cb != NULL && type == 0x20) {
    USHORT word = (USHORT)(data[0] | (data[1] << 8));
    switch (code) {
      case ZOLVCDC_NETWORK_CONNECTION:
        if (cb->ObjectNetworkConnection != NULL) cb->ObjectNetworkConnection(Function, index, value);
        else if (cb->NetworkConnection != NULL) cb->NetworkConnection(dev, index, value);
        break;
      case ZOLVCDC_RESPONSE_AVAILABLE:
        if (cb->ObjectResponseAvailable != NULL) cb->ObjectResponseAvailable(Function, index);
        else if (cb->ResponseAvailable != NULL) cb->ResponseAvailable(dev, index);
        break;
      case ZOLVCDC_AUX_JACK_HOOK_STATE:
        if (cb->ObjectAuxJackHookState != NULL) cb->ObjectAuxJackHookState(Function, index, value);
        else if (cb->AuxJackHookState != NULL) cb->AuxJackHookState(dev, index, value);
        break;
      case ZOLVCDC_RING_DETECT:
        if (cb->ObjectRingDetect != NULL) cb->ObjectRingDetect(Function, index);
        else if (cb->RingDetect != NULL) cb->RingDetect(dev, index);
        break;
      case ZOLVCDC_SERIAL_STATE:
        if (cb->ObjectSerialState != NULL) cb->ObjectSerialState(Function, index, word);
        else if (cb->SerialState != NULL) cb->SerialState(dev, index, word);
        break;
      case ZOLVCDC_CALL_STATE_CHANGE:
        // In the three cases that carry data, the object callback and the device callback are both
        // called if set. In the cases above, the object callback takes the place of the device
        // one. The length passed is the announced one; bytes that did not arrive read as zero.
        if (cb->ObjectCallStateChange != NULL) cb->ObjectCallStateChange(Function, index, length, data);
        if (cb->CallStateChange != NULL) cb->CallStateChange(dev, index, length, data);
        break;
      case ZOLVCDC_LINE_STATE_CHANGE:
        if (cb->ObjectLineStateChange != NULL) cb->ObjectLineStateChange(Function, index, length, data);
        if (cb->LineStateChange != NULL) cb->LineStateChange(dev, index, length, data);
        break;
      case ZOLVCDC_CONNECTION_SPEED_CHANGE:
        if (cb->ObjectConnectionSpeedChange != NULL) cb->ObjectConnectionSpeedChange(Function, index, length, data);
        if (cb->ConnectionSpeedChange != NULL) cb->ConnectionSpeedChange(dev, index, length, data);
        break;
      default:
        if (cb->Other != NULL) {
          BOOLEAN handled = FALSE;
          cb->Other(dev, n, &handled);
        }
        break;
    }
  } else if (cb != NULL && !(type == 0x40 && code >= 0x30 && code <= 0x32) && cb->Other != NULL) {
    BOOLEAN handled = FALSE;
    cb->Other(dev, n, &handled);
  }

  PZOLVCDC_NOTIFICATION_WAITER waiter;
  BOOLEAN taken = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&Function->Lock, &irql);
  waiter = Function->CurrentWaiter;
  Function->CurrentWaiter = NULL;
  if (waiter != NULL &&
      InterlockedExchangePointer((PVOID volatile *)&waiter->Armed, NULL) != NULL) {
    taken = TRUE;
    // KeCancelTimer returns TRUE only if the timer was still queued. Its DPC will then not run, so
    // the reference held for it is dropped here. On FALSE the DPC drops it.
    if (KeCancelTimer(&waiter->Timer) && waiter->Owner != NULL) InterlockedDecrement(&waiter->Owner->ReferenceCount);
    ULONG slot = ZOLVCDC_WaiterSlot(waiter->RequestType, waiter->Code);
    if (Function->Waiters[slot] == waiter) Function->Waiters[slot] = NULL;
  }
  KeReleaseSpinLock(&Function->Lock, irql);
  if (!taken) return;
  waiter->Status = STATUS_SUCCESS;
  // Length is the size received, even if less was copied: 16 bytes collected with a Capacity of 8
  // copy 8 and report 16.
  waiter->Length = collected;
  if (waiter->Data != NULL) RtlCopyMemory(waiter->Data, n, waiter->Capacity < collected ? waiter->Capacity : collected);
  // Runs after the lock is released, so a completion may register a waiter again; the slot is
  // already free.
  waiter->Completion(Function, waiter);
}

// Bytes past wLength + 8 are padding: the notification is complete with what it announced.
VOID ZOLVCDC_ParseNotification(PZOLVCDC_FUNCTION Function, PUCHAR Packet, ULONG Length) {
  // Takes one packet. When idle it must begin with a header; otherwise it continues the
  // notification being collected. With 8-byte packets and wLength 8, 16 bytes are expected: the
  // first packet leaves room for 8 and the second completes it.
  if (Function == NULL || ZOLVUSB_Extension(Function->DeviceObject) == NULL || Function->ReassemblyBuffer == NULL)
    return;
  PUCHAR buffer = Function->ReassemblyBuffer;
  ULONG mps = Function->PacketBufferSize;
  if (Function->ReassemblyState == ZOLVCDC_REASSEMBLY_IDLE) {
    if (Length < ZOLVCDC_NOTIFICATION_HEADER || Length > ZOLVCDC_REASSEMBLY_SIZE) return;
    // Accepts only device-to-host notifications addressed to an interface: 0xA1 and 0xC1 pass,
    // 0x21 does not.
    if ((Packet[0] & 0x80) == 0 || (Packet[0] & 0x1F) != 1) return;
    ULONG expected = (ULONG)(Packet[6] | (Packet[7] << 8)) + ZOLVCDC_NOTIFICATION_HEADER;
    // This bound carries the later copies too: continuation packets are cut to what is left of
    // ExpectedLength, which never exceeds the buffer.
    if (expected > ZOLVCDC_REASSEMBLY_SIZE) return;
    ULONG take = Length < expected ? Length : expected;
    RtlCopyMemory(buffer, Packet, take);
    Function->CollectedLength = take;
    Function->ExpectedLength = expected;
    KIRQL irql;
    KeAcquireSpinLock(&Function->Lock, &irql);
    // The waiter is chosen when the first packet arrives. One registered while the rest is still
    // coming in does not get this notification.
    Function->CurrentWaiter = Function->Waiters[ZOLVCDC_WaiterSlot(Packet[0], Packet[1])];
    KeReleaseSpinLock(&Function->Lock, irql);
    // A short first packet ends the notification as a short later one does.
    Function->ReassemblyState =
        (take == expected || Length < mps) ? ZOLVCDC_REASSEMBLY_COMPLETE : ZOLVCDC_REASSEMBLY_COLLECTING;
  } else {
    ULONG room = Function->ExpectedLength - Function->CollectedLength;
    ULONG take = Length < room ? Length : room;
    RtlCopyMemory(buffer + Function->CollectedLength, Packet, take);
    Function->CollectedLength += take;
    // Reaching the expected length is enough, with no closing short packet needed. If an empty
    // packet still follows, it finds the state idle and is dropped as shorter than a header.
    if (Function->CollectedLength == Function->ExpectedLength || Length == 0 || Length < mps)
      Function->ReassemblyState = ZOLVCDC_REASSEMBLY_COMPLETE;
  }
  if (Function->ReassemblyState == ZOLVCDC_REASSEMBLY_COMPLETE) {
    Function->ReassemblyState = ZOLVCDC_REASSEMBLY_IDLE;
    ZOLVCDC_Dispatch(Function);
  }
}

// ---------------------------------------------------------------------------------------------
// Waiters

NTSTATUS ZOLVCDC_RegisterNotificationWaiter(PZOLVCDC_FUNCTION Function, PZOLVCDC_NOTIFICATION_WAITER Waiter) {
  // Registers a waiter for one type and code. Apart from the invalid-parameter return, a failure
  // is reported twice, by the return value and by Completion, so the caller must not finish the
  // request a second time. After success, Completion is called by whichever path clears Armed.
  if (Waiter == NULL || Waiter->Completion == NULL) return STATUS_INVALID_PARAMETER;
  Waiter->Length = 0;
  Waiter->DeviceObject = Function != NULL ? Function->DeviceObject : NULL;
  Waiter->Status = STATUS_PENDING;
  Waiter->Function = Function;
  Waiter->CallerContext = Function != NULL ? Function->CallerContext : NULL;
  NTSTATUS status = STATUS_SUCCESS;
  if (Function == NULL || !Function->ResourcesReady || ZOLVCDC_DeviceGone(Function) || Function->Stopping) {
    status = STATUS_CANCELLED;
  } else {
    // The timer is ready and its reference taken before the waiter can be found, so that a
    // notification arriving at once cancels a real timer.
    KeInitializeTimer(&Waiter->Timer);
    KeInitializeDpc(&Waiter->Dpc, ZOLVCDC_NotificationWaitTimeout, Waiter);
    if (Waiter->Owner != NULL) InterlockedIncrement(&Waiter->Owner->ReferenceCount);
    ULONG slot = ZOLVCDC_WaiterSlot(Waiter->RequestType, Waiter->Code);
    KIRQL irql;
    KeAcquireSpinLock(&Function->Lock, &irql);
    // Each slot holds one waiter; a second one for the same type and code gets STATUS_DEVICE_BUSY
    // and the first stays.
    if (Function->Waiters[slot] != NULL) {
      status = STATUS_DEVICE_BUSY;
    } else if (Function->Stopping) {
      status = STATUS_CANCELLED;
    } else {
      // Armed serves both as the claim flag and as the routine to run on cancellation. It is set,
      // the slot filled and the timer started in one hold of the lock, so no other path sees a
      // half-registered waiter.
      InterlockedExchangePointer((PVOID volatile *)&Waiter->Armed, (PVOID)ZOLVCDC_CancelNotificationWaiter);
      Function->Waiters[slot] = Waiter;
      LARGE_INTEGER due;
      due.QuadPart = ZOLVCDC_WAITER_TIMEOUT;
      KeSetTimer(&Waiter->Timer, due, &Waiter->Dpc);
    }
    KeReleaseSpinLock(&Function->Lock, irql);
    // No timer was started, so the reference taken for it is given back.
    if (!NT_SUCCESS(status) && Waiter->Owner != NULL) InterlockedDecrement(&Waiter->Owner->ReferenceCount);
  }
  if (!NT_SUCCESS(status)) {
    Waiter->Status = status;
    Waiter->Completion(Function, Waiter);
  }
  return status;
}

// Cancels a waiter that is still armed. TRUE means that this call ran the cancellation; FALSE
// means that another path had already claimed the waiter, or that it was never armed.
BOOLEAN ZOLVCDC_CompleteNotificationWaiter(PZOLVCDC_NOTIFICATION_WAITER Waiter) {
  PZOLVCDC_FUNCTION function = Waiter != NULL ? Waiter->Function : NULL;
  if (function == NULL) return FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&function->Lock, &irql);
  Waiter->Completed = TRUE;
  ZOLVCDC_WAITER_ROUTINE routine =
      (ZOLVCDC_WAITER_ROUTINE)InterlockedExchangePointer((PVOID volatile *)&Waiter->Armed, NULL);
  KeReleaseSpinLock(&function->Lock, irql);
  if (routine == NULL) return FALSE;
  routine(function, Waiter);
  return TRUE;
}

// Call only after swapping Armed to NULL; otherwise Completion could run twice. On the time-out
// path the timer has already expired, KeCancelTimer returns FALSE, and the reference stays for the
// DPC to release.
VOID ZOLVCDC_CancelNotificationWaiter(PZOLVCDC_FUNCTION Function, PZOLVCDC_NOTIFICATION_WAITER Waiter) {
  if (KeCancelTimer(&Waiter->Timer) && Waiter->Owner != NULL) InterlockedDecrement(&Waiter->Owner->ReferenceCount);
  KIRQL irql;
  KeAcquireSpinLock(&Function->Lock, &irql);
  ULONG slot = ZOLVCDC_WaiterSlot(Waiter->RequestType, Waiter->Code);
  if (Function->Waiters[slot] == Waiter) Function->Waiters[slot] = NULL;
  // The waiter may already have been picked for a notification still being collected; clearing it
  // keeps the later dispatch from touching a finished waiter.
  if (Function->CurrentWaiter == Waiter) Function->CurrentWaiter = NULL;
  KeReleaseSpinLock(&Function->Lock, irql);
  Waiter->Status = STATUS_CANCELLED;
  Waiter->Completion(Function, Waiter);
}

// The time-out marks its owner timed out only when it is the path that completes the waiter:
// an answer that won the race keeps its success.
VOID ZOLVCDC_NotificationWaitTimeout(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2) {
  PZOLVCDC_NOTIFICATION_WAITER waiter = (PZOLVCDC_NOTIFICATION_WAITER)Context;
  // Fetched before the waiter is completed, so the waiter is not read again afterwards.
  PZOLVCDC_WAITED_REQUEST owner = waiter->Owner;
  // The owner's timer reference keeps the record alive until the status is set.
  if (ZOLVCDC_CompleteNotificationWaiter(waiter) && owner != NULL) owner->RequestStatus = STATUS_IO_TIMEOUT;
  // Released whether or not this path won: once the DPC runs, nobody else drops the timer's
  // reference.
  if (owner != NULL) ZOLVCDC_ReleaseWaitedRequest(owner);
}
