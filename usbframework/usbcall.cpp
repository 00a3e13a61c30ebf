// USB calls in the reduced form the port check needs: the port status, asked synchronously.
#include "usbframework/zolvusb.h"

// Refused once the device is gone. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_GetPortStatus(PZOLVUSB_DEVICE_EXTENSION Extension, PULONG PortStatus) {
  *PortStatus = 0;
  if (Extension->Gone || Extension->LowerDeviceObject == NULL) return STATUS_DEVICE_BUSY;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_NONCONTINUABLE_EXCEPTION;
  PIRP irp = IoAllocateIrp(Extension->LowerDeviceObject->StackSize, FALSE);
  if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
  next->Parameters.Others.Argument1 = PortStatus;
  ZOLVUSB_IoIncrement(Extension);
  NTSTATUS status = ZOLVUSB_CallDriverAndWait(Extension->LowerDeviceObject, irp);
  ZOLVUSB_IoDecrement(Extension);
  IoFreeIrp(irp);
  return status;
}
