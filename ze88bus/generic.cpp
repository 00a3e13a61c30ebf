// The bus's generic interface driver: binding the first interface only makes the framework
// select the configuration, whether or not the interface has endpoints.
#include "ze88bus/ze88bus.h"

NTSTATUS ZOLVCDCBUS_GenericBindInterface(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                         PVOID *Context) {
  PZOLVUSB_INTERFACE_NODE iface = Setting->Interface;
  NTSTATUS status = ZOLVUSB_SelectConfiguration(DeviceObject, iface->Configuration->Descriptor);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVUSB_SelectAlternateSetting(DeviceObject, iface->InterfaceNumber, Setting->AlternateSetting);
  if (!NT_SUCCESS(status)) return status;
  PZOLVUSB_GENERIC_CONTEXT context = (PZOLVUSB_GENERIC_CONTEXT)ZOLVCDCBUS_AllocateZeroed(sizeof(*context));
  if (context == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  context->DeviceObject = DeviceObject;
  context->Interface = iface;
  *Context = context;
  return STATUS_SUCCESS;
}

// The bound setting's first IN and OUT pipes (a later bulk IN replaces an interrupt IN); none is
// no failure.
NTSTATUS ZOLVCDCBUS_GenericFindPipes(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVUSB_GENERIC_CONTEXT context = (PZOLVUSB_GENERIC_CONTEXT)ext->InterfaceDriverContext;
  if (context == NULL || context->Interface->CurrentSetting == NULL) return STATUS_SUCCESS;
  PZOLVUSB_ALTERNATE_SETTING_NODE setting = context->Interface->CurrentSetting;
  PUSBD_INTERFACE_INFORMATION info = setting->InterfaceInformation;
  context->InterfaceInformation = info;
  context->InterfaceDescriptor = setting->InterfaceDescriptor;
  if (info == NULL) return STATUS_SUCCESS;
  for (ULONG i = 0; i < info->NumberOfPipes; i++) {
    PUSBD_PIPE_INFORMATION pipe = &info->Pipes[i];
    if (pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) {
      if (context->InPipe == NULL ||
          (context->InPipe->PipeType == UsbdPipeTypeInterrupt && pipe->PipeType == UsbdPipeTypeBulk))
        context->InPipe = pipe;
    } else if (context->OutPipe == NULL) {
      context->OutPipe = pipe;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVCDCBUS_GenericQueryInfo(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_INFO Info) {
  return ZOLVUSB_GenericQueryInfo(DeviceObject, Info);
}
