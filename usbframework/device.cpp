// Device objects: creation with the driver's instance numbering and naming rules, the capability
// queries, and deletion (deferred while an application still holds the device open).
#include "usbframework/zolvusb.h"

#define ZOLVUSB_MAX_INSTANCES 1024

static const WCHAR ZOLVUSB_SavedInstanceNumber[] = L"SavedInstanceNumber";

static BOOLEAN ZOLVUSB_MapTest(const ULONG *Map, ULONG n) { return (Map[n / 32] >> (n % 32)) & 1 ? TRUE : FALSE; }

// Picks the new device's instance number among the driver's devices and, from the second live
// device on, makes every live device keep its number in its driver key. PASSIVE_LEVEL; AddDevice
// calls are serialised by Plug and Play, so the device list is walked without a lock.
static NTSTATUS ZOLVUSB_ChooseInstanceNumber(PDEVICE_OBJECT PhysicalDeviceObject, PZOLVUSB_DRIVER_CONTEXT Context,
                                             PULONG Number) {
  ULONG map[ZOLVUSB_MAX_INSTANCES / 32];
  ULONG saved = 0, wanted = 0, live = 0, top = 0;
  BOOLEAN hasSaved = NT_SUCCESS(ZOLVUSB_ReadDeviceDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                                        ZOLVUSB_SavedInstanceNumber, &saved))
                         ? TRUE
                         : FALSE;
  if (hasSaved) {
    wanted = (LONG)saved < 0 ? 0 : saved;
    // A saved number the map cannot hold is registry input gone bad: number the device afresh.
    if (wanted >= ZOLVUSB_MAX_INSTANCES) {
      hasSaved = FALSE;
      wanted = 0;
    }
  }
  RtlZeroMemory(map, sizeof(map));
  for (PLIST_ENTRY e = Context->DeviceList.Flink; e != &Context->DeviceList; e = e->Flink) {
    PZOLVUSB_DEVICE_EXTENSION other = CONTAINING_RECORD(e, ZOLVUSB_DEVICE_EXTENSION, DeviceListEntry);
    if (other->InstanceNumber >= ZOLVUSB_MAX_INSTANCES) return STATUS_UNSUCCESSFUL;
    map[other->InstanceNumber / 32] |= 1UL << (other->InstanceNumber % 32);
    if (!other->Gone) live++;
    if (other->InstanceNumber + 1 > top) top = other->InstanceNumber + 1;
  }
  ULONG number = wanted;
  if (wanted < top && ZOLVUSB_MapTest(map, wanted)) {
    number = 0;
    while (number < ZOLVUSB_MAX_INSTANCES && ZOLVUSB_MapTest(map, number)) number++;
    if (number >= ZOLVUSB_MAX_INSTANCES) return STATUS_UNSUCCESSFUL;
  }
  if (!hasSaved && live != 0) {
    ZOLVUSB_WriteDeviceDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, ZOLVUSB_SavedInstanceNumber, &number);
    for (PLIST_ENTRY e = Context->DeviceList.Flink; e != &Context->DeviceList; e = e->Flink) {
      PZOLVUSB_DEVICE_EXTENSION other = CONTAINING_RECORD(e, ZOLVUSB_DEVICE_EXTENSION, DeviceListEntry);
      ULONG existing = 0;
      if (other->Gone || other->PhysicalDeviceObject == NULL) continue;
      if (NT_SUCCESS(ZOLVUSB_ReadDeviceDword(other->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                             ZOLVUSB_SavedInstanceNumber, &existing))) {
        continue;
      }
      ZOLVUSB_WriteDeviceDword(other->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, ZOLVUSB_SavedInstanceNumber,
                               &other->InstanceNumber);
    }
  }
  *Number = number;
  return STATUS_SUCCESS;
}

// Builds the DOS and device names, still with their '#' (or 'x') places for the number.
static NTSTATUS ZOLVUSB_BuildNames(PDEVICE_OBJECT PhysicalDeviceObject, PCZOLVUSB_CLIENT_DESCRIPTOR Descriptor,
                                   PUNICODE_STRING DosName, PUNICODE_STRING DeviceName) {
  PWSTR published = NULL;
  NTSTATUS status;
  if (NT_SUCCESS(ZOLVUSB_ReadDeviceString(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"PublishedDeviceName",
                                          &published))) {
    ULONG n = ZOLVUSB_TextLength(published, 0x7FFE);
    PCWSTR suffix = L"xxx";
    if (n > 3 && published[n - 1] == L'#' && published[n - 2] == L'#' && published[n - 3] == L'#') {
      suffix = L"";
    } else if (n > 2 && published[n - 1] == L'#') {
      suffix = published[n - 2] == L'#' ? L"xxx" : L"##";
    }
    status = ZOLVUSB_ConcatCountedStrings3(DosName, L"\\DosDevices\\", published, suffix);
    if (NT_SUCCESS(status)) status = ZOLVUSB_ConcatCountedStrings3(DeviceName, L"\\Device\\", published, suffix);
    ExFreePool(published);
    return status;
  }
  status = ZOLVUSB_DuplicateCountedString(DosName, Descriptor->DosNameTemplate);
  if (NT_SUCCESS(status)) status = ZOLVUSB_DuplicateCountedString(DeviceName, Descriptor->DeviceNameTemplate);
  return status;
}

// Puts Number into a NUL-terminated name: a closing "###" becomes the number without leading zeros,
// otherwise the last three characters (all of a shorter name) take its last digits, zero-padded.
// At most three digits are written. Returns the new length in characters.
ULONG ZOLVUSB_ReplaceHashesWithNumber(PWSTR Name, ULONG Number) {
  ULONG length = ZOLVUSB_TextLength(Name, 0x7FFE);
  WCHAR text[12];
  WCHAR *end = text + RTL_NUMBER_OF(text);
  WCHAR *first = ZOLVUSB_FormatDigits(end, Number, 10);
  if (first == end) *--first = L'0';
  if (end - first > 3) first = end - 3;
  ULONG digits = (ULONG)(end - first);
  if (length >= 3 && Name[length - 1] == L'#' && Name[length - 2] == L'#' && Name[length - 3] == L'#') {
    for (ULONG i = 0; i < digits; i++) Name[length - 3 + i] = first[i];
    length = length - 3 + digits;
    Name[length] = 0;
    return length;
  }
  WCHAR padded[3] = {L'0', L'0', L'0'};
  for (ULONG i = 0; i < digits; i++) padded[3 - digits + i] = first[i];
  ULONG k = length < 3 ? length : 3;
  for (ULONG i = 0; i < k; i++) Name[length - k + i] = padded[3 - k + i];
  return length;
}

static VOID ZOLVUSB_SetNumber(PUNICODE_STRING Name, ULONG Number) {
  Name->Length = (USHORT)(ZOLVUSB_ReplaceHashesWithNumber(Name->Buffer, Number) * sizeof(WCHAR));
}

// PASSIVE_LEVEL. On a failure after IoCreateDevice the device object is handed back all the same;
// the caller deletes it.
NTSTATUS ZOLVUSB_CreateDeviceObject(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                    PDEVICE_OBJECT *DeviceObject, PZOLVUSB_DRIVER_CONTEXT DriverContext,
                                    PCZOLVUSB_CLIENT_DESCRIPTOR Descriptor) {
  UNICODE_STRING dosName = {0, 0, NULL}, deviceName = {0, 0, NULL};
  ULONG number = 0, useInstance = 0;
  *DeviceObject = NULL;
  NTSTATUS status = ZOLVUSB_ChooseInstanceNumber(PhysicalDeviceObject, DriverContext, &number);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVUSB_BuildNames(PhysicalDeviceObject, Descriptor, &dosName, &deviceName);
  if (!NT_SUCCESS(status)) {
    ZOLVUSB_FreeCountedString(&dosName);
    ZOLVUSB_FreeCountedString(&deviceName);
    return status;
  }
  if (!NT_SUCCESS(ZOLVUSB_ReadDeviceDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"UseInstanceNumberForSymLink",
                                          &useInstance))) {
    useInstance = 0;
  }
  ZOLVUSB_SetNumber(&deviceName, number);
  ZOLVUSB_SetNumber(&dosName, useInstance != 0 ? number : number + 1);

  PDEVICE_OBJECT deviceObject = NULL;
  status = IoCreateDevice(DriverObject, sizeof(ZOLVUSB_DEVICE_EXTENSION), &deviceName,
                          (DEVICE_TYPE)Descriptor->DeviceType, 0, TRUE, &deviceObject);
  if (!NT_SUCCESS(status)) {
    ZOLVUSB_FreeCountedString(&dosName);
    ZOLVUSB_FreeCountedString(&deviceName);
    return status;
  }
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(deviceObject);
  ext->NotStarted = 1;
  ext->ConfigurationHandle = NULL;
  ext->DriverObject = DriverObject;
  ext->DriverContext = DriverContext;
  InterlockedIncrement(&DriverContext->DeviceCount);
  ext->DeviceObject = deviceObject;
  ext->Descriptor = Descriptor;
  ext->UsbCallTimeout = 0;
  ext->InstanceNumber = number;
  ext->UseInstanceNumberForSymLink = useInstance;
  InsertTailList(&DriverContext->DeviceList, &ext->DeviceListEntry);
  for (ULONG i = 0; i < ZOLVUSB_MAJOR_COUNT; i++) ext->DispatchTable[i] = DriverContext->SavedDispatch[i];
  ext->DeviceName = deviceName;
  ext->DosLinkName = dosName;
  *DeviceObject = deviceObject;
  if (Descriptor->CreateSymbolicLink != NULL) return Descriptor->CreateSymbolicLink(deviceObject);
  status = IoCreateUnprotectedSymbolicLink(&ext->DosLinkName, &ext->DeviceName);
  // A link that was not made is not this device's to delete later: the name may be another's.
  if (!NT_SUCCESS(status)) ZOLVUSB_FreeCountedString(&ext->DosLinkName);
  return status;
}

// Asks the lower stack for the 64-byte capabilities. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_QueryCapabilities(PDEVICE_OBJECT DeviceObject, PDEVICE_CAPABILITIES Capabilities) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext->DriverContext->VersionCode == 1) return STATUS_UNSUCCESSFUL;
  RtlZeroMemory(Capabilities, sizeof(*Capabilities));
  Capabilities->Size = sizeof(DEVICE_CAPABILITIES);
  Capabilities->Version = 1;
  Capabilities->Address = 0xFFFFFFFF;
  Capabilities->UINumber = 0xFFFFFFFF;
  PIRP irp = IoAllocateIrp(ext->LowerDeviceObject->StackSize, FALSE);
  if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
  next->Parameters.DeviceCapabilities.Capabilities = Capabilities;
  NTSTATUS status = ZOLVUSB_CallDriverAndWait(ext->LowerDeviceObject, irp);
  IoFreeIrp(irp);
  return status;
}

// The 32-byte query of version code 1. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_QueryCapabilitiesLegacy(PDEVICE_OBJECT DeviceObject, PZOLVUSB_CAPABILITIES_LEGACY Capabilities) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext->DriverContext->VersionCode != 1) return STATUS_UNSUCCESSFUL;
  RtlZeroMemory(Capabilities, sizeof(*Capabilities));
  Capabilities->Size = sizeof(ZOLVUSB_CAPABILITIES_LEGACY);
  Capabilities->Version = 1;
  PIRP irp = IoAllocateIrp(ext->LowerDeviceObject->StackSize, FALSE);
  if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
  next->Parameters.DeviceCapabilities.Capabilities = (PDEVICE_CAPABILITIES)(PVOID)Capabilities;
  NTSTATUS status = ZOLVUSB_CallDriverAndWait(ext->LowerDeviceObject, irp);
  IoFreeIrp(irp);
  return status;
}

// The D-state a selective suspend goes to: the last of S1..S3's D-states above D3 (an
// unspecified one counts), D2 when that is unspecified or D0.
DEVICE_POWER_STATE ZOLVUSB_SuspendStateFromCapabilities(const DEVICE_CAPABILITIES *Capabilities) {
  DEVICE_POWER_STATE state = PowerDeviceUnspecified;
  for (int s = PowerSystemSleeping1; s <= PowerSystemSleeping3; s++) {
    if (Capabilities->DeviceState[s] < PowerDeviceD3) state = Capabilities->DeviceState[s];
  }
  if (state == PowerDeviceUnspecified || state == PowerDeviceD0) state = PowerDeviceD2;
  return state;
}

static VOID ZOLVUSB_FreePool(PVOID *Pointer) {
  if (*Pointer != NULL) ExFreePool(*Pointer);
  *Pointer = NULL;
}

// Deletes a framework device object, or, while an application holds it open or a create or
// another deletion runs, marks it for the client to delete at its last close. Also the teardown
// of an AddDevice that failed part-way: only what was built is undone. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_DeleteDevice(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return STATUS_SUCCESS;
  PCZOLVUSB_CLIENT_DESCRIPTOR desc = ext->Descriptor;
  if (ext->PortCheckTimerReady) ZOLVUSB_StopWorkTimer(&ext->PortCheckTimer);

  LONG before = InterlockedIncrement(&ext->ExclusiveEntryCount) - 1;
  if (ext->OpenHandleCount != 0 || before != 0) {
    InterlockedDecrement(&ext->ExclusiveEntryCount);
    ext->DeleteDeferred = 1;
    return STATUS_SUCCESS;
  }

  if (ext->ClientDeviceAdded && desc->DeviceRemoving != NULL) desc->DeviceRemoving(DeviceObject);
  if (ext->LowerDeviceObject != NULL) IoDetachDevice(ext->LowerDeviceObject);
  ext->LowerDeviceObject = NULL;
  ext->PhysicalDeviceObject = NULL;
  if (ext->ConfigurationTree != NULL) ZOLVUSB_FreeConfigurationTree(DeviceObject, ext->ConfigurationTree);
  ext->ConfigurationTree = NULL;
  ZOLVUSB_FreePool((PVOID *)&ext->ConfigurationDescriptor);
  ZOLVUSB_FreePool((PVOID *)&ext->DeviceDescriptor);
  ZOLVUSB_FreeDeviceInterfaces(ext);

  if (ext->ClientDeviceAdded) desc->DeviceDeleted(DeviceObject);

  PZOLVUSB_DRIVER_CONTEXT context = ext->DriverContext;
  RemoveEntryList(&ext->DeviceListEntry);
  ZOLVUSB_ReleaseDriverContext(context, desc);
  ext->DriverContext = NULL;

  ZOLVUSB_FreeCountedString(&ext->DeviceName);
  ZOLVUSB_FreeCountedString(&ext->ClientInterfaceLink);
  // Link names a client's own link routines left behind are the extension's to free.
  ZOLVUSB_FreeCountedString(&ext->DosLinkName);
  ZOLVUSB_FreeCountedString(&ext->ClientSecondLink);
  if (ext->PortCheckTimerReady) KeCancelTimer(&ext->PortCheckTimer.Inner.Timer);
  ZOLVUSB_FreePool((PVOID *)&ext->History.Ring);
  ZOLVUSB_FreePool((PVOID *)&ext->Parameters);
  PVOID removalItem = InterlockedExchangePointer((PVOID volatile *)&ext->RemovalWorkItem, NULL);
  if (removalItem != NULL) ExFreePool(removalItem);
  IoDeleteDevice(DeviceObject);
  return STATUS_SUCCESS;
}

// Stops the device for good: no USB calls from here on, names and interfaces gone. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_StopDeviceFinal(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = ZOLVUSB_StopDevice(DeviceObject);
  ext->Gone = 1;
  ZOLVUSB_DeleteDeviceNames(ext);
  return status;
}

// The final stop around a remove request, which then goes down with success. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_FinishRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  ZOLVUSB_StopDevice(DeviceObject);
  ext->Gone = 1;
  ZOLVUSB_DeleteDeviceNames(ext);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  if (ext->LowerDeviceObject == NULL) {
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(ext->LowerDeviceObject, Irp);
}

// Removes the DOS-visible names and disables the device interfaces; safe to run twice.
// PASSIVE_LEVEL.
VOID ZOLVUSB_DeleteDeviceNames(PZOLVUSB_DEVICE_EXTENSION Extension) {
  PCZOLVUSB_CLIENT_DESCRIPTOR desc = Extension->Descriptor;
  if (desc->DeleteSymbolicLinks != NULL) {
    desc->DeleteSymbolicLinks(Extension->DeviceObject);
  } else if (desc->CreateSymbolicLink == NULL) {
    if (Extension->DosLinkName.Buffer != NULL) {
      IoDeleteSymbolicLink(&Extension->DosLinkName);
      ZOLVUSB_FreeCountedString(&Extension->DosLinkName);
    }
    if (Extension->ClientSecondLink.Buffer != NULL) {
      IoDeleteSymbolicLink(&Extension->ClientSecondLink);
      ZOLVUSB_FreeCountedString(&Extension->ClientSecondLink);
    }
  }
  ZOLVUSB_DisableDeviceInterfaces(Extension->DeviceObject);
}

// Calls the disconnect hook once, when the port reports the device gone. PASSIVE_LEVEL.
VOID ZOLVUSB_CheckPortConnected(PZOLVUSB_DEVICE_EXTENSION Extension) {
  if (Extension->DisconnectHook == NULL || Extension->DisconnectHookCalled) return;
  ULONG portStatus = 0;
  NTSTATUS status = ZOLVUSB_GetPortStatus(Extension->DeviceObject, &portStatus);
  if (!NT_SUCCESS(status) || (portStatus & USBD_PORT_CONNECTED) == 0) {
    Extension->DisconnectHook(Extension);
    Extension->DisconnectHookCalled = TRUE;
  }
}

// The port-check work timer's callback, PASSIVE_LEVEL.
VOID ZOLVUSB_PortCheckTimerCallback(PZOLVUSB_WORK_TIMER WorkTimer, PVOID Context) {
  PZOLVUSB_DEVICE_EXTENSION ext = (PZOLVUSB_DEVICE_EXTENSION)Context;
  if (ext->DisconnectHook != NULL) ZOLVUSB_CheckPortConnected(ext);
}

// A device's hold on the driver context: the last one gives the driver object's entries back and
// frees the context. A bus driver's child devices hold one too, so an orphaned child outlives
// its bus device without reaching a freed context.
VOID ZOLVUSB_ReferenceDriverContext(PZOLVUSB_DRIVER_CONTEXT Context) { InterlockedIncrement(&Context->DeviceCount); }

VOID ZOLVUSB_ReleaseDriverContext(PZOLVUSB_DRIVER_CONTEXT Context, PCZOLVUSB_CLIENT_DESCRIPTOR Descriptor) {
  if (InterlockedDecrement(&Context->DeviceCount) != 0) return;
  Descriptor->DriverContextDeleting(Context);
  for (ULONG i = 0; i < ZOLVUSB_MAJOR_COUNT; i++) Context->DriverObject->MajorFunction[i] = Context->SavedDispatch[i];
  ExFreePool(Context);
}
