// The hub-level internal requests a port device answers besides URBs: the root hub's PDO, the
// hub and controller names and the bus information. A bus driver passes its children's
// requests of this kind down to the port device, so a child's function driver sees these
// answers too.
//
// The simulated bus has one root hub (a root-enumerated device with the hub driver above it)
// and no separate host controller device, so:
// - GET_ROOTHUB_PDO gives the root hub's PDO in Argument1 and the top of the root hub's stack
//   (the hub driver's device, standing in for the controller) in Argument2;
// - GET_HUB_NAME gives an empty name, as a hub does for a device that is not itself a hub;
// - GET_CONTROLLER_NAME gives an empty name: no controller has a symbolic link;
// - GET_BUS_INFO gives the bus's raw bandwidth (12 or 480 Mbit/s), nothing consumed (bandwidth
//   is not reserved per pipe) and a controller name length of 0.
#include "platform/usb/bus.h"

namespace sim::usb {

namespace {

// Writes an empty name into a USB_HUB_NAME record of `length` bytes; returns the status and the
// bytes written.
NTSTATUS EmptyName(PUSB_HUB_NAME name, ULONG_PTR length, ULONG_PTR* information) {
  if (length < sizeof(USB_HUB_NAME)) return STATUS_BUFFER_TOO_SMALL;
  if (!name) return STATUS_INVALID_PARAMETER;
  name->ActualLength = sizeof(USB_HUB_NAME);
  name->HubName[0] = 0;
  *information = sizeof(USB_HUB_NAME);
  return STATUS_SUCCESS;
}

}  // namespace

// IRQL <= DISPATCH_LEVEL. Completes the request.
NTSTATUS Port::HubRequest(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  ULONG_PTR information = 0;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO: {
      auto* pdo = static_cast<PDEVICE_OBJECT*>(stack->Parameters.Others.Argument1);
      auto* top = static_cast<PDEVICE_OBJECT*>(stack->Parameters.Others.Argument2);
      if (!pdo) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      *pdo = bus_.hub_pdo_;
      if (top) *top = bus_.hub_fdo_;
      status = STATUS_SUCCESS;
      break;
    }
    case IOCTL_INTERNAL_USB_GET_BUS_INFO: {
      auto* info = static_cast<PUSB_BUS_NOTIFICATION>(stack->Parameters.Others.Argument1);
      if (!info) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      info->NotificationType = AcquireBusInfo;
      info->TotalBandwidth = speed_ == Speed::High ? 480000000u : 12000000u;
      info->ConsumedBandwidth = 0;
      info->ControllerNameLength = 0;
      status = STATUS_SUCCESS;
      break;
    }
    case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME:
      status = EmptyName(static_cast<PUSB_HUB_NAME>(stack->Parameters.Others.Argument1),
                         reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument2), &information);
      break;
    case IOCTL_INTERNAL_USB_GET_HUB_NAME:
      status = EmptyName(static_cast<PUSB_HUB_NAME>(irp->AssociatedIrp.SystemBuffer),
                         stack->Parameters.DeviceIoControl.OutputBufferLength, &information);
      break;
    default:
      // ENABLE_PORT, GET_BUSGUID_INFO, GET_PARENT_HUB_INFO, GET_DEVICE_HANDLE: the hub driver's
      // own requests, not modelled.
      break;
  }
  CompleteIrp(irp, status, information);
  return status;
}

}  // namespace sim::usb
