// The per-child configuration view: a child sees a device with one configuration holding only
// its function's interfaces, and its configuration and interface selections are answered from
// the bus device's own selection (the bus's configuration handle and pipe handles; an alternate
// setting changed on the real device on the child's behalf). The URBs come from function
// drivers: their lengths and entries are checked before anything is read or written.
#include "ze88bus/ze88bus.h"

#define ZOLVCDCBUS_IAD_TYPE 0x0B
#define ZOLVCDCBUS_ENTRY_HEADER_SIZE ((ULONG)GET_USBD_INTERFACE_SIZE(0))  // 24
#define ZOLVCDCBUS_SELECT_CONFIGURATION_HEADER ((ULONG)FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface))
#define ZOLVCDCBUS_SELECT_INTERFACE_HEADER ((ULONG)FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface))

// ---------------------------------------------------------------------------------------------
// The child's configuration descriptor

// The descriptor after D, or null at the end (or at a length that would leave the configuration).
static PUCHAR ZOLVCDCBUS_ViewNext(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PUCHAR D) {
  PUCHAR end = (PUCHAR)Configuration + Configuration->wTotalLength;
  if (D[0] < 2 || D + D[0] >= end) return NULL;
  PUCHAR next = D + D[0];
  return next + 2 <= end && next[0] >= 2 && next + next[0] <= end ? next : NULL;
}

// Copies (when Out is not null) and counts the descriptors from From up to the next interface
// descriptor, leaving Interface Association descriptors out. From itself is always taken.
static ULONG ZOLVCDCBUS_CopyDescriptorsWithoutIads(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PUCHAR From,
                                                   PUCHAR Out, ULONG Offset) {
  for (PUCHAR d = From; d != NULL; d = ZOLVCDCBUS_ViewNext(Configuration, d)) {
    if (d != From && d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
    if (d[1] == ZOLVCDCBUS_IAD_TYPE) continue;
    if (Out != NULL) RtlCopyMemory(Out + Offset, d, d[0]);
    Offset += d[0];
  }
  return Offset;
}

ULONG ZOLVCDCBUS_GetConfigHeaderLength(PUSB_CONFIGURATION_DESCRIPTOR Configuration) {
  return ZOLVCDCBUS_CopyDescriptorsWithoutIads(Configuration, (PUCHAR)Configuration, NULL, 0);
}

ULONG ZOLVCDCBUS_GetInterfaceBlockLength(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                         PUSB_INTERFACE_DESCRIPTOR Interface) {
  return ZOLVCDCBUS_CopyDescriptorsWithoutIads(Configuration, (PUCHAR)Interface, NULL, 0);
}

// The blocks of every alternate setting of the function's interface in ring order, then those of
// each absorbed function, depth first. Counts only when Out is null; *Interfaces counts the
// interfaces written.
static ULONG ZOLVCDCBUS_CopyFunctionInterfaces(PZOLVCDCBUS_FUNCTION Function, PUCHAR Out, ULONG Offset,
                                               PUCHAR Interfaces) {
  PZOLVUSB_INTERFACE_NODE iface = Function->Interface;
  if (iface != NULL && iface->Settings != NULL) {
    PUSB_CONFIGURATION_DESCRIPTOR config = iface->Configuration->Descriptor;
    (*Interfaces)++;
    PZOLVUSB_ALTERNATE_SETTING_NODE s = iface->Settings;
    do {
      Offset = ZOLVCDCBUS_CopyDescriptorsWithoutIads(config, (PUCHAR)s->InterfaceDescriptor, Out, Offset);
      s = s->Next;
    } while (s != iface->Settings);
  }
  PZOLVCDCBUS_FUNCTION a = Function->Absorbed;
  if (a != NULL) {
    do {
      Offset = ZOLVCDCBUS_CopyFunctionInterfaces(a, Out, Offset, Interfaces);
      a = a->Next;
    } while (a != Function->Absorbed);
  }
  return Offset;
}

ULONG ZOLVCDCBUS_GetFunctionDescriptorLength(PZOLVCDCBUS_FUNCTION Function) {
  UCHAR interfaces = 0;
  return ZOLVCDCBUS_CopyFunctionInterfaces(Function, NULL, 0, &interfaces);
}

PUSB_CONFIGURATION_DESCRIPTOR ZOLVCDCBUS_BuildChildConfigDescriptor(NTSTATUS *Status, PZOLVCDCBUS_FUNCTION Function) {
  *Status = STATUS_INVALID_PARAMETER;
  if (Function == NULL || Function->Interface == NULL) return NULL;
  PUSB_CONFIGURATION_DESCRIPTOR composite = Function->Interface->Configuration->Descriptor;
  ULONG header = ZOLVCDCBUS_GetConfigHeaderLength(composite);
  ULONG size = header + ZOLVCDCBUS_GetFunctionDescriptorLength(Function);
  if (header < sizeof(USB_CONFIGURATION_DESCRIPTOR) || size > 0xFFFF) return NULL;
  PUSB_CONFIGURATION_DESCRIPTOR child = (PUSB_CONFIGURATION_DESCRIPTOR)ZOLVCDCBUS_AllocateZeroed(size);
  if (child == NULL) {
    *Status = STATUS_INSUFFICIENT_RESOURCES;
    return NULL;
  }
  ULONG written = ZOLVCDCBUS_CopyDescriptorsWithoutIads(composite, (PUCHAR)composite, (PUCHAR)child, 0);
  UCHAR interfaces = 0;
  written = ZOLVCDCBUS_CopyFunctionInterfaces(Function, (PUCHAR)child, written, &interfaces);
  child->bNumInterfaces = interfaces;
  child->wTotalLength = (USHORT)written;
  *Status = STATUS_SUCCESS;
  return child;
}

// Whether the interface is one of the function's own (its first or an absorbed one's).
static BOOLEAN ZOLVCDCBUS_FunctionHoldsInterface(PZOLVCDCBUS_FUNCTION Function, PZOLVUSB_INTERFACE_NODE Interface) {
  if (Function->Interface == Interface) return TRUE;
  PZOLVCDCBUS_FUNCTION a = Function->Absorbed;
  if (a != NULL) {
    do {
      if (ZOLVCDCBUS_FunctionHoldsInterface(a, Interface)) return TRUE;
      a = a->Next;
    } while (a != Function->Absorbed);
  }
  return FALSE;
}

// Alternate setting 0 on every interface of the function, stopping at the first failure.
static NTSTATUS ZOLVCDCBUS_ResetFunctionSettings(PDEVICE_OBJECT Fdo, PZOLVCDCBUS_FUNCTION Function) {
  NTSTATUS status = STATUS_SUCCESS;
  if (Function->Interface != NULL) {
    status = ZOLVUSB_SelectAlternateSetting(Fdo, Function->Interface->InterfaceNumber, 0);
    if (!NT_SUCCESS(status)) return status;
  }
  PZOLVCDCBUS_FUNCTION a = Function->Absorbed;
  if (a != NULL) {
    do {
      status = ZOLVCDCBUS_ResetFunctionSettings(Fdo, a);
      if (!NT_SUCCESS(status)) return status;
      a = a->Next;
    } while (a != Function->Absorbed);
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// Row handlers

// The child's function and its bus, or null for an orphan or a child without a function.
static PZOLVCDCBUS_BUS_CONTEXT ZOLVCDCBUS_ViewOf(PZOLVUSB_DEVICE_EXTENSION Child, PZOLVCDCBUS_FUNCTION *Function) {
  *Function = (PZOLVCDCBUS_FUNCTION)Child->ClientState;
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_ChildBusContext(Child);
  return *Function != NULL && (*Function)->Interface != NULL ? ctx : NULL;
}

static PZOLVUSB_CONFIGURATION_NODE ZOLVCDCBUS_CompositeConfiguration(PZOLVCDCBUS_BUS_CONTEXT Context) {
  PZOLVUSB_CONFIGURATION_TREE tree = Context->Extension->ConfigurationTree;
  return tree != NULL ? tree->CurrentConfiguration : NULL;
}

static NTSTATUS ZOLVCDCBUS_Answer(PURB Urb, NTSTATUS Status, USBD_STATUS Failure) {
  Urb->UrbHeader.Status = NT_SUCCESS(Status) ? USBD_STATUS_SUCCESS : Failure;
  return Status;
}

// Copies the answer into the URB's buffer or MDL (the descriptor request and the configuration
// request share the layout of the transfer fields).
static NTSTATUS ZOLVCDCBUS_AnswerTransfer(PURB Urb, const VOID *Source, ULONG Length) {
  struct _URB_CONTROL_DESCRIPTOR_REQUEST *r = &Urb->UrbControlDescriptorRequest;
  ULONG copied = 0;
  NTSTATUS status = ZOLVCDCBUS_CopyToBufferOrMdl(r->TransferBuffer, r->TransferBufferMDL, r->TransferBufferLength,
                                                 &copied, Source, Length);
  r->TransferBufferLength = copied;
  return ZOLVCDCBUS_Answer(Urb, status, USBD_STATUS_REQUEST_FAILED);
}

NTSTATUS ZOLVCDCBUS_UrbGetDescriptorFromDevice(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb,
                                               PBOOLEAN Complete) {
  UCHAR type = Urb->UrbControlDescriptorRequest.DescriptorType;
  if (type != USB_DEVICE_DESCRIPTOR_TYPE && type != USB_CONFIGURATION_DESCRIPTOR_TYPE)
    return STATUS_MORE_PROCESSING_REQUIRED;
  if (Urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST))
    return ZOLVCDCBUS_Answer(Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  PZOLVCDCBUS_FUNCTION function;
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_ViewOf(Child, &function);
  if (ctx == NULL) return ZOLVCDCBUS_Answer(Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_REQUEST_FAILED);
  if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
    PUSB_DEVICE_DESCRIPTOR composite = ctx->Extension->DeviceDescriptor;
    if (composite == NULL) return ZOLVCDCBUS_Answer(Urb, STATUS_DEVICE_NOT_READY, USBD_STATUS_REQUEST_FAILED);
    USB_DEVICE_DESCRIPTOR copy;
    RtlCopyMemory(&copy, composite, sizeof(copy));
    copy.bNumConfigurations = 1;
    ULONG length = copy.bLength < sizeof(copy) ? copy.bLength : sizeof(copy);
    return ZOLVCDCBUS_AnswerTransfer(Urb, &copy, length);
  }
  NTSTATUS status;
  PUSB_CONFIGURATION_DESCRIPTOR child = ZOLVCDCBUS_BuildChildConfigDescriptor(&status, function);
  if (child == NULL) return ZOLVCDCBUS_Answer(Urb, status, USBD_STATUS_REQUEST_FAILED);
  status = ZOLVCDCBUS_AnswerTransfer(Urb, child, child->wTotalLength);
  ExFreePool(child);
  return status;
}

NTSTATUS ZOLVCDCBUS_UrbGetConfiguration(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete) {
  if (Urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST))
    return ZOLVCDCBUS_Answer(Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  PZOLVCDCBUS_FUNCTION function = (PZOLVCDCBUS_FUNCTION)Child->ClientState;
  UCHAR value = function != NULL && function->SavedConfiguration != NULL
                    ? function->SavedConfiguration->bConfigurationValue
                    : 0;
  return ZOLVCDCBUS_AnswerTransfer(Urb, &value, 1);
}

// Clears the halt of each pipe of a selected entry; the first failure is the result.
static NTSTATUS ZOLVCDCBUS_ClearEntryHalts(PDEVICE_OBJECT Fdo, PUSBD_INTERFACE_INFORMATION Entry, ULONG Pipes) {
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < Pipes && NT_SUCCESS(status); i++) {
    URB urb;
    RtlZeroMemory(&urb, sizeof(struct _URB_CONTROL_FEATURE_REQUEST));
    UsbBuildFeatureRequest(&urb, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL,
                           Entry->Pipes[i].EndpointAddress, NULL);
    status = ZOLVUSB_CallUSBD(Fdo, &urb);
  }
  return status;
}

NTSTATUS ZOLVCDCBUS_UrbSelectConfiguration(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete) {
  struct _URB_SELECT_CONFIGURATION *r = &Urb->UrbSelectConfiguration;
  ULONG urbLength = Urb->UrbHeader.Length;
  if (urbLength < ZOLVCDCBUS_SELECT_CONFIGURATION_HEADER)
    return ZOLVCDCBUS_Answer(Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  PZOLVCDCBUS_FUNCTION function;
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_ViewOf(Child, &function);
  if (ctx == NULL) return ZOLVCDCBUS_Answer(Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  PDEVICE_OBJECT fdo = ctx->Fdo;

  PUSB_CONFIGURATION_DESCRIPTOR descriptor = r->ConfigurationDescriptor;
  if (descriptor == NULL) {
    if (function->SavedConfiguration != NULL) ExFreePool(function->SavedConfiguration);
    function->SavedConfiguration = NULL;
    r->ConfigurationHandle = NULL;
    return ZOLVCDCBUS_Answer(Urb, ZOLVCDCBUS_ResetFunctionSettings(fdo, function), USBD_STATUS_REQUEST_FAILED);
  }
  PZOLVUSB_CONFIGURATION_NODE composite = ZOLVCDCBUS_CompositeConfiguration(ctx);
  if (composite == NULL || descriptor->bConfigurationValue != composite->ConfigurationValue) {
    r->ConfigurationHandle = NULL;
    return ZOLVCDCBUS_Answer(Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  }
  // At least the fixed part and one interface entry without pipes.
  if (urbLength < ZOLVCDCBUS_SELECT_CONFIGURATION_HEADER + ZOLVCDCBUS_ENTRY_HEADER_SIZE)
    return ZOLVCDCBUS_Answer(Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  if (!NT_SUCCESS(ZOLVCDCBUS_ModeLockSelectConfiguration(Child)))
    return ZOLVCDCBUS_Answer(Urb, STATUS_DEVICE_BUSY, USBD_STATUS_REQUEST_FAILED);
  // The saved copy is read for its configuration value: it must hold the whole fixed part.
  ULONG total = descriptor->wTotalLength;
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR))
    return ZOLVCDCBUS_Answer(Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  PUSB_CONFIGURATION_DESCRIPTOR saved =
      (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, total, ZOLVUSB_STRING_TAG);
  if (saved == NULL) return ZOLVCDCBUS_Answer(Urb, STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_NO_MEMORY);
  RtlCopyMemory(saved, descriptor, total);
  if (function->SavedConfiguration != NULL) ExFreePool(function->SavedConfiguration);
  function->SavedConfiguration = saved;

  // Every entry, including a last one without pipes (24 bytes), is selected and answered.
  NTSTATUS status = STATUS_SUCCESS;
  USBD_STATUS usbd = USBD_STATUS_SUCCESS;
  ULONG offset = ZOLVCDCBUS_SELECT_CONFIGURATION_HEADER;
  while (urbLength - offset >= ZOLVCDCBUS_ENTRY_HEADER_SIZE) {
    PUSBD_INTERFACE_INFORMATION entry = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)Urb + offset);
    ULONG length = entry->Length;
    if (length < ZOLVCDCBUS_ENTRY_HEADER_SIZE || length > urbLength - offset) {
      status = STATUS_INVALID_PARAMETER;
      usbd = USBD_STATUS_INVALID_PARAMETER;
      break;
    }
    status = ZOLVCDCBUS_SelectInterfaceForChild(fdo, function, Urb, entry);
    if (NT_SUCCESS(status)) status = ZOLVCDCBUS_ClearEntryHalts(fdo, entry, entry->NumberOfPipes);
    if (!NT_SUCCESS(status)) {
      usbd = USBD_ERROR(Urb->UrbHeader.Status) ? Urb->UrbHeader.Status : USBD_STATUS_REQUEST_FAILED;
      break;
    }
    offset += length;
  }
  r->ConfigurationHandle = ctx->Extension->ConfigurationHandle;
  Urb->UrbHeader.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : usbd;
  return status;
}

NTSTATUS ZOLVCDCBUS_UrbSelectInterface(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete) {
  ULONG urbLength = Urb->UrbHeader.Length;
  PUSBD_INTERFACE_INFORMATION entry = &Urb->UrbSelectInterface.Interface;
  if (urbLength < ZOLVCDCBUS_SELECT_INTERFACE_HEADER + ZOLVCDCBUS_ENTRY_HEADER_SIZE ||
      urbLength - ZOLVCDCBUS_SELECT_INTERFACE_HEADER < entry->Length)
    return ZOLVCDCBUS_Answer(Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_REQUEST_FAILED);
  PZOLVCDCBUS_FUNCTION function;
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_ViewOf(Child, &function);
  if (ctx == NULL) return ZOLVCDCBUS_Answer(Urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
  NTSTATUS status = ZOLVCDCBUS_SelectInterfaceForChild(ctx->Fdo, function, Urb, entry);
  if (NT_SUCCESS(status)) Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  else if (!USBD_ERROR(Urb->UrbHeader.Status)) Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
  return status;
}

// ---------------------------------------------------------------------------------------------
// Selection on a child's behalf

static PZOLVUSB_ALTERNATE_SETTING_NODE ZOLVCDCBUS_FindSetting(PZOLVUSB_INTERFACE_NODE Interface, ULONG Alternate) {
  PZOLVUSB_ALTERNATE_SETTING_NODE s = Interface->Settings;
  if (s == NULL) return NULL;
  do {
    if (s->AlternateSetting == Alternate) return s;
    s = s->Next;
  } while (s != Interface->Settings);
  return NULL;
}

static BOOLEAN ZOLVCDCBUS_SettingBusy(PZOLVUSB_ALTERNATE_SETTING_NODE Setting) {
  if (Setting == NULL || Setting->Endpoints == NULL) return FALSE;
  PZOLVUSB_ENDPOINT_NODE e = Setting->Endpoints;
  do {
    if (InterlockedCompareExchange(&e->BusyCount, 0, 0) > 0) return TRUE;
    e = e->Next;
  } while (e != Setting->Endpoints);
  return FALSE;
}

NTSTATUS ZOLVCDCBUS_SelectInterfaceForChild(PDEVICE_OBJECT Fdo, PZOLVCDCBUS_FUNCTION Function, PURB ChildUrb,
                                            PUSBD_INTERFACE_INFORMATION Entry) {
  PZOLVUSB_DEVICE_EXTENSION bus = ZOLVUSB_Extension(Fdo);
  PZOLVUSB_CONFIGURATION_NODE config = bus->ConfigurationTree != NULL ? bus->ConfigurationTree->CurrentConfiguration : NULL;
  PZOLVUSB_INTERFACE_NODE iface = ZOLVCDCBUS_FindInterfaceByNumber(Fdo, config, Entry->InterfaceNumber);
  PZOLVUSB_ALTERNATE_SETTING_NODE setting = iface != NULL ? ZOLVCDCBUS_FindSetting(iface, Entry->AlternateSetting) : NULL;
  // Another function's interface is not in the child's configuration, and the entry must hold a
  // pipe record for every endpoint of the setting.
  ULONG n = setting != NULL ? setting->NumberOfEndpoints : 0;
  if (setting == NULL || (Function != NULL && !ZOLVCDCBUS_FunctionHoldsInterface(Function, iface)) ||
      Entry->Length < GET_USBD_INTERFACE_SIZE(n)) {
    if (ChildUrb != NULL) ChildUrb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
    return STATUS_INVALID_PARAMETER;
  }
  if (ZOLVCDCBUS_SettingBusy(iface->CurrentSetting)) {
    // Children of one interface's modes share it: the setting already in force, with another
    // child's transfers running on it, is answered from the selection the bus keeps, since
    // selecting it again would change nothing on the device but end those transfers.
    PUSBD_INTERFACE_INFORMATION kept = setting->InterfaceInformation;
    if (setting == iface->CurrentSetting && kept != NULL && kept->Length == GET_USBD_INTERFACE_SIZE(n) &&
        kept->NumberOfPipes == n) {
      USHORT childLength = Entry->Length;
      RtlCopyMemory(Entry, kept, kept->Length);
      Entry->Length = childLength;
      return STATUS_SUCCESS;
    }
    if (ChildUrb != NULL) ChildUrb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
    return STATUS_DEVICE_BUSY;
  }

  ULONG infoLength = GET_USBD_INTERFACE_SIZE(n);
  ULONG urbLength = ZOLVCDCBUS_SELECT_INTERFACE_HEADER + infoLength;
  PURB urb = (PURB)ZOLVCDCBUS_AllocateZeroed(urbLength);
  PUSBD_INTERFACE_INFORMATION copy = (PUSBD_INTERFACE_INFORMATION)ZOLVCDCBUS_AllocateZeroed(infoLength);
  if (urb == NULL || copy == NULL) {
    if (urb != NULL) ExFreePool(urb);
    if (copy != NULL) ExFreePool(copy);
    if (ChildUrb != NULL) ChildUrb->UrbHeader.Status = USBD_STATUS_NO_MEMORY;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  urb->UrbHeader.Length = (USHORT)urbLength;
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbSelectInterface.ConfigurationHandle = bus->ConfigurationHandle;
  PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectInterface.Interface;
  info->Length = (USHORT)infoLength;
  // The stack knows the interface by its number (also where the numbers have gaps).
  info->InterfaceNumber = (UCHAR)iface->InterfaceNumber;
  info->AlternateSetting = (UCHAR)setting->AlternateSetting;
  info->NumberOfPipes = n;
  PZOLVUSB_ENDPOINT_NODE e = setting->Endpoints;
  for (ULONG i = 0; i < n; i++) {
    info->Pipes[i] = Entry->Pipes[i];
    if (e != NULL) {
      e->RequestedTransferSize = Entry->Pipes[i].MaximumTransferSize;
      e = e->Next;
    }
  }

  NTSTATUS status = ZOLVUSB_CallUSBD_UnStall(Fdo, urb);
  if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    if (ChildUrb != NULL) ChildUrb->UrbHeader.Status = urb->UrbHeader.Status;
  } else {
    bus->ConfigurationHandle = urb->UrbSelectInterface.ConfigurationHandle;
    RtlCopyMemory(copy, info, infoLength);
    copy->Length = (USHORT)infoLength;
    copy->InterfaceNumber = (UCHAR)iface->InterfaceNumber;
    if (copy->NumberOfPipes > n) copy->NumberOfPipes = n;
    PZOLVUSB_ALTERNATE_SETTING_NODE previous = iface->CurrentSetting;
    if (previous != NULL && previous->InterfaceInformation != NULL) {
      ExFreePool(previous->InterfaceInformation);
      previous->InterfaceInformation = NULL;
    }
    if (setting->InterfaceInformation != NULL) ExFreePool(setting->InterfaceInformation);
    setting->InterfaceInformation = copy;
    // The child's entry keeps its own Length (never less than the answer needs, checked above).
    USHORT childLength = Entry->Length;
    RtlCopyMemory(Entry, copy, infoLength);
    Entry->Length = childLength;
    e = setting->Endpoints;
    for (ULONG i = 0; i < copy->NumberOfPipes && e != NULL; i++, e = e->Next) *e->PipeInformation = copy->Pipes[i];
    iface->CurrentSetting = setting;
    copy = NULL;
  }
  ExFreePool(urb);
  if (copy != NULL) ExFreePool(copy);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Transfers in flight per endpoint

// The endpoint node of a pipe handle in the current configuration's current settings, or null.
static PZOLVUSB_ENDPOINT_NODE ZOLVCDCBUS_EndpointOfPipe(PZOLVUSB_DEVICE_EXTENSION Bus, USBD_PIPE_HANDLE Pipe) {
  PZOLVUSB_CONFIGURATION_NODE config = Bus->ConfigurationTree != NULL ? Bus->ConfigurationTree->CurrentConfiguration : NULL;
  if (config == NULL || config->Interfaces == NULL || Pipe == NULL) return NULL;
  PZOLVUSB_INTERFACE_NODE iface = config->Interfaces;
  do {
    PZOLVUSB_ALTERNATE_SETTING_NODE s = iface->CurrentSetting;
    PZOLVUSB_ENDPOINT_NODE e = s != NULL ? s->Endpoints : NULL;
    if (e != NULL) {
      do {
        if (e->PipeInformation != NULL && e->PipeInformation->PipeHandle == Pipe) return e;
        e = e->Next;
      } while (e != s->Endpoints);
    }
    iface = iface->Next;
  } while (iface != config->Interfaces);
  return NULL;
}

static NTSTATUS ZOLVCDCBUS_OnTransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  InterlockedDecrement(&((PZOLVUSB_ENDPOINT_NODE)Context)->BusyCount);
  return STATUS_CONTINUE_COMPLETION;
}

// The bus device's internal requests go down to the hub; a bulk, interrupt or isochronous
// transfer counts on its endpoint while it is in flight, so that no child changes the setting
// under it.
NTSTATUS ZOLVCDCBUS_FdoPassUrb(PDEVICE_OBJECT Fdo, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION bus = ZOLVUSB_DispatchExtension(Fdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  PURB urb = (PURB)stack->Parameters.Others.Argument1;
  PZOLVUSB_ENDPOINT_NODE endpoint = NULL;
  if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && urb != NULL &&
      urb->UrbHeader.Length >= sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) &&
      (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
       urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER))
    endpoint = ZOLVCDCBUS_EndpointOfPipe(bus, urb->UrbBulkOrInterruptTransfer.PipeHandle);
  if (endpoint == NULL) {
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(bus->LowerDeviceObject, Irp);
  }
  InterlockedIncrement(&endpoint->BusyCount);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, ZOLVCDCBUS_OnTransferComplete, endpoint, TRUE, TRUE, TRUE);
  return IoCallDriver(bus->LowerDeviceObject, Irp);
}
