// The bus's generic interface driver: the framework binds it to the composite device's first
// interface while the bus device starts, so that its probe configures the whole device, whether
// or not the interface has endpoints.
#include "ze88bus/ze88bus.h"

// The framework's generic context with the bound setting's class.
typedef struct _ZOLVCDCBUS_GENERIC_CONTEXT {
  ZOLVUSB_GENERIC_CONTEXT Generic;
  UCHAR InterfaceClass;
} ZOLVCDCBUS_GENERIC_CONTEXT, *PZOLVCDCBUS_GENERIC_CONTEXT;

NTSTATUS ZOLVCDCBUS_GenericBindInterface(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                         PVOID *Context) {
  PZOLVUSB_INTERFACE_NODE iface = Setting->Interface;
  NTSTATUS status = ZOLVUSB_SelectConfiguration(DeviceObject, iface->Configuration->Descriptor);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVUSB_SelectAlternateSetting(DeviceObject, iface->InterfaceNumber, Setting->AlternateSetting);
  if (!NT_SUCCESS(status)) return status;
  PZOLVCDCBUS_GENERIC_CONTEXT context = (PZOLVCDCBUS_GENERIC_CONTEXT)ZOLVCDCBUS_AllocateZeroed(sizeof(*context));
  if (context == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  context->Generic.DeviceObject = DeviceObject;
  context->Generic.Interface = iface;
  context->InterfaceClass = Setting->InterfaceDescriptor->bInterfaceClass;
  *Context = context;
  return STATUS_SUCCESS;
}

// The current setting's first IN and OUT pipes (a later bulk IN replaces an interrupt IN); none
// is no failure. A child's selection on the same interface replaces the setting's interface
// information, so every query takes them afresh.
NTSTATUS ZOLVCDCBUS_GenericFindPipes(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVCDCBUS_GENERIC_CONTEXT context = (PZOLVCDCBUS_GENERIC_CONTEXT)ext->InterfaceDriverContext;
  if (context == NULL) return STATUS_SUCCESS;
  ZOLVUSB_GENERIC_CONTEXT *g = &context->Generic;
  PZOLVUSB_ALTERNATE_SETTING_NODE setting = g->Interface->CurrentSetting;
  g->InPipe = NULL;
  g->OutPipe = NULL;
  g->InterfaceInformation = setting != NULL ? setting->InterfaceInformation : NULL;
  g->InterfaceDescriptor = setting != NULL ? setting->InterfaceDescriptor : NULL;
  PUSBD_INTERFACE_INFORMATION info = g->InterfaceInformation;
  if (info == NULL) return STATUS_SUCCESS;
  for (ULONG i = 0; i < info->NumberOfPipes && (g->InPipe == NULL || g->OutPipe == NULL); i++) {
    PUSBD_PIPE_INFORMATION pipe = &info->Pipes[i];
    if (pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) {
      if (g->InPipe == NULL || (g->InPipe->PipeType == UsbdPipeTypeInterrupt && pipe->PipeType == UsbdPipeTypeBulk))
        g->InPipe = pipe;
    } else if (g->OutPipe == NULL) {
      g->OutPipe = pipe;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVCDCBUS_GenericQueryInfo(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_INFO Info) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVCDCBUS_GENERIC_CONTEXT context = (PZOLVCDCBUS_GENERIC_CONTEXT)ext->InterfaceDriverContext;
  RtlZeroMemory(Info, sizeof(*Info));
  if (context == NULL) return STATUS_SUCCESS;
  ZOLVCDCBUS_GenericFindPipes(DeviceObject);
  Info->InterfaceClass = context->InterfaceClass;
  Info->InterfaceInformation = context->Generic.InterfaceInformation;
  Info->InPipe = context->Generic.InPipe;
  Info->OutPipe = context->Generic.OutPipe;
  return STATUS_SUCCESS;
}
