// The comm tests' serial port driver. It answers as a serial port driver would for the
// settings it keeps; it does not move data.
#include "tests/comm/test_serial_port.h"

#include <cstring>

#include <ze88cm.h>

#include "platform/kernel/io/sim_io.h"

namespace commtest {

namespace {

// There is one port state for each machine, not for each device: all devices of either driver
// flavour share the settings, the recorded requests and the held wait.
TestSerialPort& Port() { return sim::Machine::Require().Get<TestSerialPort>(); }

// The string only points at the text and copies nothing, so the text must outlive it; the callers
// pass literals.
UNICODE_STRING Text(const wchar_t* text) {
  UNICODE_STRING string;
  RtlInitUnicodeString(&string, text);
  return string;
}

// Returns its own status argument because the IRP must not be touched once it is completed. For
// buffered requests, information is the number of bytes copied back to the caller, so it stays 0
// where there is no output.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Called with the cancel spin lock held.
VOID CancelWait(PDEVICE_OBJECT, PIRP irp) {
  TestSerialPort& port = Port();
  // Forgets the wait while the lock is still held, so that CompleteWait can't find and complete
  // the same IRP.
  if (port.held_wait == irp) port.held_wait = nullptr;
  // The level to return to is the one the canceller stored in the IRP. The lock is released before
  // the IRP is completed, since completion may run other code.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  // Otherwise the timer could fire later and end a newer wait too early.
  KeCancelTimer(&port.wait_timer);
  Complete(irp, STATUS_CANCELLED);
}

// DISPATCH_LEVEL.
VOID WaitTimerDpc(PKDPC, PVOID, PVOID, PVOID) {
  TestSerialPort& port = Port();
  // If the wait has already ended, CompleteWait finds nothing held and does nothing.
  port.CompleteWait(port.wait_events);
}

// Takes the new value whole from the request's buffer and does not check its contents. A longer
// input is accepted, with the rest ignored; a shorter one leaves the record unchanged. The IRP is
// completed on either path, so callers may only use the returned status.
template <class Record>
NTSTATUS SetRecord(PIRP irp, PIO_STACK_LOCATION stack, Record* record) {
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(Record)) {
    return Complete(irp, STATUS_BUFFER_TOO_SMALL);
  }
  std::memcpy(record, irp->AssociatedIrp.SystemBuffer, sizeof(Record));
  return Complete(irp, STATUS_SUCCESS);
}

// The mirror of SetRecord: input and output share one system buffer, and the size passed to
// Complete makes the I/O manager copy the record back.
template <class Record>
NTSTATUS GetRecord(PIRP irp, PIO_STACK_LOCATION stack, const Record& record) {
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(Record)) {
    return Complete(irp, STATUS_BUFFER_TOO_SMALL);
  }
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &record, sizeof(Record));
  return Complete(irp, STATUS_SUCCESS, sizeof(Record));
}

// The lines can be set by hand only while the handflow does not drive them.
NTSTATUS SetLine(PIRP irp, ULONG state, bool on, ULONG handflow_mask, ULONG handshake) {
  TestSerialPort& port = Port();
  // DTR's mode is kept in ControlHandShake and that of RTS in FlowReplace, so the state bit
  // decides which word is examined.
  ULONG word =
      state == SERIAL_DTR_STATE ? port.handflow.ControlHandShake : port.handflow.FlowReplace;
  // With the constructor's SERIAL_DTR_CONTROL the masked value differs from SERIAL_DTR_HANDSHAKE
  // and the line may be set; after a handflow request with handshake it is refused.
  if ((word & handflow_mask) == handshake) return Complete(irp, STATUS_INVALID_PARAMETER);
  if (on) port.dtrrts |= state; else port.dtrrts &= ~state;
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
  TestSerialPort& port = Port();
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in_length = stack->Parameters.DeviceIoControl.InputBufferLength;
  RecordedRequest record;
  record.code = code;
  const uint8_t* in = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  // Copied now, because a reply is written over the same buffer and completion gives the IRP away.
  if (in_length != 0 && in != nullptr) record.input.assign(in, in + in_length);
  record.output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // Recorded before anything can fail, so refused and unknown requests appear in the list too.
  port.requests.push_back(record);

  // A test can make a control code fail: the request ends here with the chosen status and the
  // port's state stays as it was.
  auto failure = port.failures.find(code);
  if (failure != port.failures.end()) return Complete(irp, failure->second);

  switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE: return SetRecord(irp, stack, &port.baud);
    case IOCTL_SERIAL_GET_BAUD_RATE: return GetRecord(irp, stack, port.baud);
    case IOCTL_SERIAL_SET_LINE_CONTROL: return SetRecord(irp, stack, &port.line);
    case IOCTL_SERIAL_GET_LINE_CONTROL: return GetRecord(irp, stack, port.line);
    case IOCTL_SERIAL_SET_CHARS: return SetRecord(irp, stack, &port.chars);
    case IOCTL_SERIAL_GET_CHARS: return GetRecord(irp, stack, port.chars);
    case IOCTL_SERIAL_SET_HANDFLOW: return SetRecord(irp, stack, &port.handflow);
    case IOCTL_SERIAL_GET_HANDFLOW: return GetRecord(irp, stack, port.handflow);
    case IOCTL_SERIAL_SET_TIMEOUTS: return SetRecord(irp, stack, &port.timeouts);
    case IOCTL_SERIAL_GET_TIMEOUTS: return GetRecord(irp, stack, port.timeouts);
    case IOCTL_SERIAL_SET_QUEUE_SIZE: return SetRecord(irp, stack, &port.queue);
    case IOCTL_SERIAL_GET_WAIT_MASK: return GetRecord(irp, stack, port.wait_mask);
    case IOCTL_SERIAL_GET_MODEMSTATUS: return GetRecord(irp, stack, port.modem_status);
    case IOCTL_SERIAL_GET_DTRRTS: return GetRecord(irp, stack, port.dtrrts);
    case IOCTL_SERIAL_GET_COMMSTATUS: return GetRecord(irp, stack, port.comm_status);
    case IOCTL_SERIAL_GET_PROPERTIES: return GetRecord(irp, stack, port.properties);
    case IOCTL_SERIAL_SET_WAIT_MASK: {
      // This completes the mask request itself, before the older wait is ended; from here on only
      // the status may be used.
      NTSTATUS status = SetRecord(irp, stack, &port.wait_mask);
      // A new mask ends the wait in progress with no event, as serial drivers do.
      if (NT_SUCCESS(status)) port.CompleteWait(0);
      return status;
    }
    case IOCTL_SERIAL_WAIT_ON_MASK: {
      // Checked now because the event mask is written into this buffer later, when the wait ends.
      if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      }
      // There must be events to wait for, and there is room for one held wait only: a second is
      // refused and the first stays.
      if (port.wait_mask == 0 || port.held_wait != nullptr)
        return Complete(irp, STATUS_INVALID_PARAMETER);
      KIRQL irql;
      // The test for cancellation and the setting of the cancel routine happen under one hold of
      // the lock, so a cancel can't slip in between and be lost.
      IoAcquireCancelSpinLock(&irql);
      // Cancelled before a cancel routine was set: none will run, so the IRP must be completed
      // here.
      if (irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        return Complete(irp, STATUS_CANCELLED);
      }
      // Marked before the IRP can be found through held_wait, and matched by the STATUS_PENDING
      // returned below.
      IoMarkIrpPending(irp);
      port.held_wait = irp;
      IoSetCancelRoutine(irp, CancelWait);
      IoReleaseCancelSpinLock(irql);
      // With no delay the wait stays held until a test calls CompleteWait, a new mask is set or
      // the request is cancelled.
      if (port.wait_delay_ms != 0) {
        LARGE_INTEGER due;
        // Negative means relative to now, in units of 100 ns: 5 ms gives -50000.
        due.QuadPart = -static_cast<LONGLONG>(port.wait_delay_ms) * 10000;
        KeSetTimer(&port.wait_timer, due, &port.wait_dpc);
      }
      return STATUS_PENDING;
    }
    // The character is checked for and then dropped, though the request remains in the record.
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
      if (in_length < 1) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      return Complete(irp, STATUS_SUCCESS);
    case IOCTL_SERIAL_PURGE:
      if (in_length < sizeof(ULONG)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      return Complete(irp, STATUS_SUCCESS);
    case IOCTL_SERIAL_SET_DTR:
      return SetLine(irp, SERIAL_DTR_STATE, true, SERIAL_DTR_MASK, SERIAL_DTR_HANDSHAKE);
    case IOCTL_SERIAL_CLR_DTR:
      return SetLine(irp, SERIAL_DTR_STATE, false, SERIAL_DTR_MASK, SERIAL_DTR_HANDSHAKE);
    case IOCTL_SERIAL_SET_RTS:
      return SetLine(irp, SERIAL_RTS_STATE, true, SERIAL_RTS_MASK, SERIAL_RTS_HANDSHAKE);
    case IOCTL_SERIAL_CLR_RTS:
      return SetLine(irp, SERIAL_RTS_STATE, false, SERIAL_RTS_MASK, SERIAL_RTS_HANDSHAKE);
    case IOCTL_SERIAL_SET_BREAK_ON: port.break_on = true; return Complete(irp, STATUS_SUCCESS);
    case IOCTL_SERIAL_SET_BREAK_OFF: port.break_on = false; return Complete(irp, STATUS_SUCCESS);
    // Accepted without effect; tests can see them only in the recorded requests.
    case IOCTL_SERIAL_SET_XON:
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_RESET_DEVICE:
      return Complete(irp, STATUS_SUCCESS);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

VOID DriverUnload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link = Text(L"\\DosDevices\\COM9");
  // The link is a separate object and does not go with the device, so it is deleted by name.
  IoDeleteSymbolicLink(&link);
  while (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
}

// The plain flavour: the device and its COM9 link are made at load, with no device stack below it.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->DriverUnload = DriverUnload;
  UNICODE_STRING name = Text(L"\\Device\\CommTest0");
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  UNICODE_STRING link = Text(L"\\DosDevices\\COM9");
  status = IoCreateSymbolicLink(&link, &name);
  // Undone here because a driver whose entry routine fails is not unloaded through DriverUnload.
  if (!NT_SUCCESS(status)) IoDeleteDevice(device);
  return status;
}

// ---- The Plug and Play flavour --------------------------------------------------------------

// Like the system's serial drivers, this one finds its kernel routines through ze88cm and
// registers the started port with it.
struct FunctionExtension {
  // The next device down the stack, as returned by the attach; forwarded IRPs go there.
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  UNICODE_STRING link;  // the COM-port interface, registered in AddDevice when the look-up works
  HANDLE registration;  // ze88cm's handle while started
};

TestSerialPort::Routines& Routines() { return Port().routines; }

// Does nothing when no interface was registered or the routine wasn't found, so callers need not
// test for either.
VOID EnableInterface(FunctionExtension* extension, BOOLEAN enable) {
  if (extension->link.Buffer != nullptr && Routines().set_interface_state != nullptr) {
    Routines().set_interface_state(&extension->link, enable);
  }
}

// May be called more than once: the handle is cleared first, so a removal after a stop or a
// surprise removal does not remove it again.
VOID EndRegistration(FunctionExtension* extension) {
  HANDLE registration = extension->registration;
  extension->registration = nullptr;
  if (registration != nullptr) ZOLVCM_RemoveSerialDevice(registration);
}

FunctionExtension* Extension(PDEVICE_OBJECT device) {
  return static_cast<FunctionExtension*>(device->DeviceExtension);
}

NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // Stops the completion at this driver, so the IRP still belongs to the sender, which must
  // complete it again.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// PASSIVE_LEVEL: sends the IRP down and waits until the lower drivers are done with it.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT device, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Copied, not skipped: the completion routine is stored in the next stack location and needs one
  // of its own.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
  // If the lower drivers finished at once, the event is already set and there is nothing to wait
  // for.
  if (IoCallDriver(Extension(device)->lower, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  // Read from the IRP, since the call may have returned only STATUS_PENDING.
  return irp->IoStatus.Status;
}

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(Extension(device)->lower, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  FunctionExtension* extension = Extension(device);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The lower drivers must start first: the port may be published and registered only once the
      // device beneath it works.
      NTSTATUS status = ForwardAndWait(device, irp);
      if (NT_SUCCESS(status)) {
        EnableInterface(extension, TRUE);
        // A null handle does not fail the start; EndRegistration then has nothing to remove.
        extension->registration = ZOLVCM_AddSerialDevice(device, extension->pdo);
      }
      // ForwardAndWait held the IRP back, so it must be completed here, with the lower drivers'
      // result.
      return Complete(irp, status, irp->IoStatus.Information);
    }
    // Withdraws the port from view but keeps the device objects; the removal that follows deletes
    // them.
    case IRP_MN_SURPRISE_REMOVAL:
      EnableInterface(extension, FALSE);
      EndRegistration(extension);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    case IRP_MN_REMOVE_DEVICE: {
      EnableInterface(extension, FALSE);
      EndRegistration(extension);
      RtlFreeUnicodeString(&extension->link);
      irp->IoStatus.Status = STATUS_SUCCESS;
      PDEVICE_OBJECT lower = extension->lower;
      NTSTATUS status = PassDown(device, irp);
      // The order counts: the removal goes down first, then this device leaves the stack, and
      // deleting it last also frees the extension.
      IoDetachDevice(lower);
      IoDeleteDevice(device);
      return status;
    }
    // The interface stays enabled over a stop; only the registration ends, and the next start
    // makes a new one.
    case IRP_MN_STOP_DEVICE:
      EndRegistration(extension);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    // Requests not handled here go down with their status unchanged, so that the sender can tell
    // nobody dealt with them.
    default:
      return PassDown(device, irp);
  }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  // Must come before the IRP is passed on, while the current stack location is still this
  // driver's.
  if (Routines().start_next_power_irp != nullptr) Routines().start_next_power_irp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return Routines().call_driver(Extension(device)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(FunctionExtension), nullptr,
                                   FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  FunctionExtension* extension = Extension(device);
  // Later code takes a null link buffer or handle to mean there is none, so the extension must
  // start as zeros.
  RtlZeroMemory(extension, sizeof *extension);
  extension->pdo = pdo;
  if (Routines().register_interface != nullptr) {
    status = Routines().register_interface(pdo, &GUID_DEVINTERFACE_COMPORT, nullptr,
                                           &extension->link);
    // A routine that was not found is tolerated, but one that fails ends AddDevice. Nothing is
    // attached yet, so deleting the device undoes everything.
    if (!NT_SUCCESS(status)) {
      IoDeleteDevice(device);
      return status;
    }
  }
  extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  // For devices made in AddDevice the driver must clear this flag itself; until then the device
  // can't be opened.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace

// Creates no device: that is left to AddDevice, once for each device plugged in. The routines are
// looked up here, before any device can need them.
NTSTATUS TestSerialPnpDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->DriverExtension->AddDevice = AddDevice;
  // Statuses ignored, as the drivers ignore them: a missing routine is a null one.
  TestSerialPort::Routines& routines = Routines();
  ZOLVWH_FindPoCallDriver(&routines.call_driver);
  ZOLVWH_FindPoStartNextPowerIrp(&routines.start_next_power_irp);
  ZOLVWH_FindIoRegisterDeviceInterface(&routines.register_interface);
  ZOLVWH_FindIoSetDeviceInterfaceState(&routines.set_interface_state);
  return STATUS_SUCCESS;
}

TestSerialPort::TestSerialPort(sim::Machine&) {
  baud.BaudRate = 9600;
  // One stop bit, no parity, 8 data bits.
  line = {STOP_BIT_1, NO_PARITY, 8};
  chars = {0x1A, 0, 0x7F, 0, 0x11, 0x13};
  // Both lines are held on without handshake, so the requests that set or clear DTR and RTS work
  // from the start.
  handflow = {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 2048, 512};
  std::memset(&timeouts, 0, sizeof timeouts);
  std::memset(&queue, 0, sizeof queue);
  std::memset(&comm_status, 0, sizeof comm_status);
  std::memset(&properties, 0, sizeof properties);
  properties.PacketLength = sizeof(SERIAL_COMMPROP);
  properties.PacketVersion = 2;
  properties.ServiceMask = SERIAL_SP_SERIALCOMM;
  properties.MaxBaud = SERIAL_BAUD_USER;
  properties.ProvSubType = SERIAL_SP_RS232;
  KeInitializeTimer(&wait_timer);
  // No context is needed, because the DPC finds the port through the machine.
  KeInitializeDpc(&wait_dpc, WaitTimerDpc, nullptr);
}

// In order of arrival, with repeats and failed requests included.
std::vector<ULONG> TestSerialPort::Codes() const {
  std::vector<ULONG> codes;
  for (const auto& request : requests) codes.push_back(request.code);
  return codes;
}

// Ends the held wait with the given events and tells whether there was one. The timer, a new mask
// and the tests may all call it: whoever takes held_wait under the cancel lock completes the IRP,
// and the others get false.
bool TestSerialPort::CompleteWait(ULONG events) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = held_wait;
  held_wait = nullptr;
  // Cleared under the same lock, so CancelWait can no longer run for an IRP about to be completed.
  if (irp != nullptr) IoSetCancelRoutine(irp, nullptr);
  IoReleaseCancelSpinLock(irql);
  if (irp == nullptr) return false;
  // Harmless when the timer itself led here; otherwise it keeps an old delay from ending the next
  // wait.
  KeCancelTimer(&wait_timer);
  *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = events;
  Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
  return true;
}

PDRIVER_OBJECT LoadTestSerialDriver() {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // The load status is not passed on: callers get only the driver pointer.
  return sim::io::LoadDriver(u"CommTest", DriverEntry, &status);
}

}  // namespace commtest
