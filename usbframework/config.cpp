// Device start and stop: the device is configured, one interface driver of the client's table
// is bound to one of its interfaces, and the driver's start hook runs; the stop undoes it. Also
// the selection routines interface drivers use and the generic interface driver.
#include "usbframework/zolvusb.h"

// Configures a USB device and binds one interface driver to it on start, and undoes both on stop.
// A start goes from the client's ConfigureDevice hook or the default selection, through each
// configuration tried, to a match in the client's table, whose Probe selects the configuration and
// alternate setting on the device; the bound driver's Start and then the client's StartDevice
// follow. The device extension carries the state between these steps: the bound driver, its row
// and context, the configuration handle and the NotStarted flag. The configuration tree must exist
// before any selection, and a configuration must be current before an alternate setting can be
// chosen.
static PCZOLVUSB_INTERFACE_DRIVER ZOLVUSB_BoundDriver(PZOLVUSB_DEVICE_EXTENSION Extension) {
  return (PCZOLVUSB_INTERFACE_DRIVER)Extension->InterfaceDriver;
}

// Undoes a binding: the interface driver's Release, the row's Detach, any context the release
// left behind freed and the binding forgotten. PASSIVE_LEVEL.
static VOID ZOLVUSB_Unbind(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension, BOOLEAN Detach) {
  // Driver and row are read before any hook runs, because a Release such as ZOLVUSB_GenericRelease
  // clears InterfaceDriver itself.
  PCZOLVUSB_INTERFACE_DRIVER driver = ZOLVUSB_BoundDriver(Extension);
  const ZOLVUSB_INTERFACE_DRIVER_ENTRY *row = Extension->InterfaceDriverEntry;
  if (driver != NULL && driver->Release != NULL) driver->Release(DeviceObject);
  // Detach is FALSE when the row's Attach has just failed: there is then no completed Attach for
  // the row to undo.
  if (Detach && row != NULL && row->Detach != NULL) row->Detach(Extension);
  // A Release that frees the context must also clear the pointer, or it would be freed a second
  // time here.
  if (Extension->InterfaceDriverContext != NULL) ExFreePool(Extension->InterfaceDriverContext);
  Extension->InterfaceDriverContext = NULL;
  Extension->InterfaceDriver = NULL;
}

// Forgets the configuration handle and, unless the device is gone, unconfigures the device.
// PASSIVE_LEVEL.
static NTSTATUS ZOLVUSB_Unconfigure(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension) {
  PZOLVUSB_CONFIGURATION_TREE tree = Extension->ConfigurationTree;
  if (tree != NULL && tree->CurrentConfiguration != NULL) {
    PZOLVUSB_CONFIGURATION_NODE current = tree->CurrentConfiguration;
    // The client buffer lives only as long as its configuration is the current one, so it goes
    // before CurrentConfiguration is forgotten.
    if (current->ClientBuffer != NULL) ExFreePool(current->ClientBuffer);
    current->ClientBuffer = NULL;
    tree->CurrentConfiguration = NULL;
  }
  // Cleared before the request is sent, so that even a failed request leaves no stale handle for
  // ZOLVUSB_SelectConfiguration to reuse.
  Extension->ConfigurationHandle = NULL;
  // A device that is gone gets no request; forgetting the local state is all there is to do, and
  // that counts as success.
  if (Extension->Gone) return STATUS_SUCCESS;
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_SELECT_CONFIGURATION), ZOLVUSB_POOL_TAG);
  if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, sizeof(struct _URB_SELECT_CONFIGURATION));
  // A select-configuration request with a NULL descriptor puts the device back into its
  // unconfigured state.
  UsbBuildSelectConfigurationRequest(urb, (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
  NTSTATUS status = ZOLVUSB_CallUSBD_UnStall(DeviceObject, urb);
  ExFreePool(urb);
  return status;
}

// PASSIVE_LEVEL, from Plug and Play.
NTSTATUS ZOLVUSB_StartDevice(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  // A start of a device already started succeeds without running any hook again.
  if (!ext->NotStarted) return STATUS_SUCCESS;
  PCZOLVUSB_CLIENT_DESCRIPTOR desc = ext->Descriptor;
  // ConfigureDevice replaces the whole default selection, including the search for an interface
  // driver. It may bind none, which is why the driver is tested for NULL below.
  NTSTATUS status = desc->ConfigureDevice != NULL ? desc->ConfigureDevice(DeviceObject)
                                                  : ZOLVUSB_SelectDefaultConfiguration(DeviceObject);
  if (NT_SUCCESS(status)) {
    PCZOLVUSB_INTERFACE_DRIVER driver = ZOLVUSB_BoundDriver(ext);
    if (driver != NULL && driver->Start != NULL) status = driver->Start(DeviceObject);
  }
  if (NT_SUCCESS(status) && desc->StartDevice != NULL) status = desc->StartDevice(DeviceObject);
  if (NT_SUCCESS(status)) {
    // Cleared only after every hook has succeeded. Until then ZOLVUSB_StopDevice treats the device
    // as not started.
    ext->NotStarted = 0;
    return status;
  }
  // Whatever bound must not outlive the failed start.
  if (ext->InterfaceDriver != NULL || ext->InterfaceDriverContext != NULL) ZOLVUSB_Unbind(DeviceObject, ext, TRUE);
  // NotStarted is still set, so this call skips the client's StopDevice hook and the unbinding and
  // only stops the timer and drops the configuration. That is why the unbinding is done separately
  // just before. The caller gets the status of the failed start, not that of the clean-up.
  ZOLVUSB_StopDevice(DeviceObject);
  return status;
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_StopDevice(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  // The timer is stopped first, before the binding and configuration are taken down, and whether
  // or not the device ever finished starting.
  if (ext->PortCheckTimerReady) ZOLVUSB_StopWorkTimer(&ext->PortCheckTimer);
  NTSTATUS status = STATUS_SUCCESS;
  if (!ext->NotStarted) {
    // The client's hook runs while the interface driver is still bound and the device still
    // configured, the reverse of the order in ZOLVUSB_StartDevice.
    if (ext->Descriptor->StopDevice != NULL) status = ext->Descriptor->StopDevice(DeviceObject);
    ZOLVUSB_Unbind(DeviceObject, ext, TRUE);
    ext->NotStarted = 1;
  }
  // Tested apart from NotStarted, because a start can fail after the device was configured. When a
  // handle is held, the result is that of the unconfiguring.
  if (ext->ConfigurationHandle != NULL) status = ZOLVUSB_Unconfigure(DeviceObject, ext);
  return status;
}

// PASSIVE_LEVEL.
// Builds the configuration tree when the device has none yet; a failure is returned, and the next
// start tries again.
static NTSTATUS ZOLVUSB_EnsureConfigurationTree(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension) {
  if (Extension->ConfigurationTree != NULL) return STATUS_SUCCESS;
  // Preset to a failure, so that a build that returns no tree and sets no status is still reported
  // as failed.
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  Extension->ConfigurationTree = ZOLVUSB_BuildConfigurationTree(DeviceObject, Extension, &status);
  return Extension->ConfigurationTree != NULL ? STATUS_SUCCESS : status;
}

// Default path of a start. The tree is built before ChooseConfiguration is called, so the client's
// hook can rely on it; without the hook the configurations are tried in turn.
NTSTATUS ZOLVUSB_SelectDefaultConfiguration(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = ZOLVUSB_EnsureConfigurationTree(DeviceObject, ext);
  if (!NT_SUCCESS(status)) return status;
  if (ext->Descriptor->ChooseConfiguration != NULL) return ext->Descriptor->ChooseConfiguration(ext);
  return ZOLVUSB_SelectConfigurationInTurn(DeviceObject);
}

// Tries the configuration named by the device's parameter, if present, and then every
// configuration from the first on. With the parameter at 2 and three configurations the order is
// 2, 1, 2, 3, ending at the first that binds.
NTSTATUS ZOLVUSB_SelectConfigurationInTurn(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = ZOLVUSB_EnsureConfigurationTree(DeviceObject, ext);
  if (!NT_SUCCESS(status)) return status;
  // This is the result when no parameter is present and the tree holds no configurations;
  // otherwise the status of the last try is returned.
  status = STATUS_DEVICE_CONFIGURATION_ERROR;
  if (ext->Parameters != NULL && ext->Parameters[ZOLVUSB_PARAM_CONFIGURATION].Present) {
    // A parameter of 0 or one above the number of configurations is not refused:
    // ZOLVUSB_SelectConfigurationByIndex takes the last configuration for it.
    status = ZOLVUSB_SelectConfigurationByIndex(DeviceObject, (LONG)ext->Parameters[ZOLVUSB_PARAM_CONFIGURATION].Value);
    if (NT_SUCCESS(status)) return status;
  }
  ULONG count = ext->ConfigurationTree->NumberOfConfigurations;
  for (ULONG i = 1; i <= count; i++) {
    status = ZOLVUSB_SelectConfigurationByIndex(DeviceObject, (LONG)i);
    if (NT_SUCCESS(status)) return status;
  }
  return status;
}

// Finds the table row for a setting. The first row that fits wins, so specific rows must stand
// before general ones. The table ends at a row without a Driver, and a NULL table matches nothing.
const ZOLVUSB_INTERFACE_DRIVER_ENTRY *ZOLVUSB_MatchInterfaceDriver(PDEVICE_OBJECT DeviceObject,
                                                                   PZOLVUSB_ALTERNATE_SETTING_NODE Setting) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL || Setting == NULL) return NULL;
  PUSB_INTERFACE_DESCRIPTOR d = Setting->InterfaceDescriptor;
  for (const ZOLVUSB_INTERFACE_DRIVER_ENTRY *row = ext->Descriptor->InterfaceDrivers; row != NULL && row->Driver != NULL;
       row++) {
    // A row with its own Match is decided by that alone: zero or more accepts, a negative value
    // moves on to the next row without the class comparison.
    if (row->Match != NULL) {
      if (row->Match(ext, row, Setting) >= 0) return row;
      continue;
    }
    PCZOLVUSB_INTERFACE_DRIVER drv = row->Driver;
    // A negative subclass or protocol in the driver stands for any value. A driver with class
    // 0x0A, subclass -1 and protocol 1 fits an interface 0A/00/01 or 0A/06/01, but not 0A/00/02.
    if (drv->InterfaceClass == d->bInterfaceClass &&
        (drv->InterfaceSubClass < 0 || (UCHAR)drv->InterfaceSubClass == d->bInterfaceSubClass) &&
        (drv->InterfaceProtocol < 0 || (UCHAR)drv->InterfaceProtocol == d->bInterfaceProtocol))
      return row;
  }
  return NULL;
}

// Tries every setting of every interface of one configuration in tree order and binds the first
// row whose interface driver accepts. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_SelectConfigurationByIndex(PDEVICE_OBJECT DeviceObject, LONG Index) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL || ext->ConfigurationTree == NULL) return STATUS_UNSUCCESSFUL;
  PZOLVUSB_CONFIGURATION_TREE tree = ext->ConfigurationTree;
  PZOLVUSB_CONFIGURATION_NODE config = tree->Configurations;
  if (config == NULL) return STATUS_UNSUCCESSFUL;
  // Index counts from 1. The list is circular, so Previous of the first node is the last. With
  // three configurations, 2 takes one step to the second, while 0, -1 and 4 all give the third.
  if (Index <= 0 || (ULONG)Index > tree->NumberOfConfigurations) {
    config = config->Previous;  // the last one
  } else {
    for (LONG i = 1; i < Index; i++) config = config->Next;
  }
  if (config->Interfaces == NULL) return STATUS_UNSUCCESSFUL;
  // Set before the probing so that the Match, Probe and Attach hooks can see which configuration
  // is being tried; cleared again when nothing binds.
  ext->ConfigurationDescriptor = config->Descriptor;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  PZOLVUSB_INTERFACE_NODE iface = config->Interfaces;
  do {
    PZOLVUSB_ALTERNATE_SETTING_NODE setting = iface->Settings;
    do {
      const ZOLVUSB_INTERFACE_DRIVER_ENTRY *row = ZOLVUSB_MatchInterfaceDriver(DeviceObject, setting);
      if (row == NULL) {
        status = STATUS_UNSUCCESSFUL;
      } else {
        PVOID context = NULL;
        // A driver without Probe can't bind here. Probe is where the device itself gets
        // configured, as in ZOLVUSB_GenericProbe, and the context it hands back passes to the
        // device extension.
        status = row->Driver->Probe != NULL ? row->Driver->Probe(DeviceObject, setting, &context) : STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status)) {
          // Recorded before Attach, so that a failing Attach is undone by the driver's Release.
          ext->InterfaceDriverEntry = row;
          ext->InterfaceDriver = (PVOID)row->Driver;
          ext->InterfaceDriverContext = context;
          if (row->Attach != NULL) status = row->Attach(ext, row, setting);
          if (NT_SUCCESS(status)) {
            // CurrentConfiguration is set by ZOLVUSB_SelectConfiguration, so it may still be NULL
            // if the driver's Probe did not call that.
            if (tree->CurrentConfiguration != NULL) tree->CurrentConfiguration->BoundInterface = iface;
            return status;
          }
          ZOLVUSB_Unbind(DeviceObject, ext, FALSE);
          ext->InterfaceDriverEntry = NULL;
        }
      }
      setting = setting->Next;
    } while (setting != iface->Settings);
    iface = iface->Next;
  } while (iface != config->Interfaces);
  ext->ConfigurationDescriptor = NULL;
  // The status belongs to the last setting tried: an earlier Probe error is replaced when a later
  // setting has no matching row.
  return status;
}

// Size of a selection request for the settings 0 of every interface, or 0 when it does not fit
// the 16-bit header length.
static ULONG ZOLVUSB_SelectConfigurationSize(PZOLVUSB_CONFIGURATION_NODE Configuration) {
  // The request structure already contains one interface entry, so that is taken off and each
  // interface adds its own size. Two interfaces with 3 and 2 endpoints give the header plus the
  // entry sizes for 3 and for 2 pipes.
  ULONG size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  PZOLVUSB_INTERFACE_NODE iface = Configuration->Interfaces;
  if (iface == NULL) return 0;
  do {
    size += GET_USBD_INTERFACE_SIZE(iface->Settings->NumberOfEndpoints);
    iface = iface->Next;
  } while (iface != Configuration->Interfaces);
  // The length field holds 16 bits; a size of 0x10000 would be stored there as 0.
  return size > 0xFFFF ? 0 : size;
}

// Fills one interface entry of a selection request. The caller provides zeroed memory with room
// for all the setting's endpoints and sets NumberOfPipes itself, since that is not done here.
VOID ZOLVUSB_FillInterfaceInformation(PUSBD_INTERFACE_INFORMATION Information,
                                      PZOLVUSB_ALTERNATE_SETTING_NODE Setting) {
  Information->Length = (USHORT)GET_USBD_INTERFACE_SIZE(Setting->NumberOfEndpoints);
  Information->InterfaceNumber = Setting->InterfaceDescriptor->bInterfaceNumber;
  Information->AlternateSetting = Setting->InterfaceDescriptor->bAlternateSetting;
  PZOLVUSB_ENDPOINT_NODE e = Setting->Endpoints;
  for (ULONG i = 0; i < Setting->NumberOfEndpoints && e != NULL; i++, e = e->Next) {
    Information->Pipes[i].MaximumTransferSize = e->RequestedTransferSize;
    Information->Pipes[i].PipeFlags = 0;
  }
}

// Builds the request for the first setting of every interface. NULL means no interfaces, a request
// too large or no memory. The caller frees the result with ExFreePool and must fill in
// ConfigurationDescriptor, because a request left with NULL there would unconfigure the device.
PURB ZOLVUSB_BuildSelectConfigurationUrb(PZOLVUSB_CONFIGURATION_NODE Configuration, PUSHORT Size) {
  *Size = 0;
  ULONG size = ZOLVUSB_SelectConfigurationSize(Configuration);
  if (size == 0) return NULL;
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, size, ZOLVUSB_POOL_TAG);
  if (urb == NULL) return NULL;
  RtlZeroMemory(urb, size);
  PUCHAR info = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
  PZOLVUSB_INTERFACE_NODE iface = Configuration->Interfaces;
  do {
    PUSBD_INTERFACE_INFORMATION i = (PUSBD_INTERFACE_INFORMATION)info;
    ZOLVUSB_FillInterfaceInformation(i, iface->Settings);
    i->NumberOfPipes = iface->Settings->NumberOfEndpoints;
    // The entries are packed end to end and vary in size with their pipes, so the next one is
    // found by this one's Length and not by array indexing.
    info += i->Length;
    iface = iface->Next;
  } while (iface != Configuration->Interfaces);
  urb->UrbHeader.Length = (USHORT)size;
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  *Size = (USHORT)size;
  return urb;
}

// Records what the bus driver returned for one interface: the current setting, a copy of the entry
// and each endpoint's pipe. The copy is needed because the caller frees the request that Returned
// points into.
NTSTATUS ZOLVUSB_StoreSelectedInterface(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_NODE Interface,
                                        PUSBD_INTERFACE_INFORMATION Returned) {
  PZOLVUSB_ALTERNATE_SETTING_NODE setting = Interface->Settings;
  PZOLVUSB_ALTERNATE_SETTING_NODE found = NULL;
  do {
    if (setting->AlternateSetting == Returned->AlternateSetting) found = setting;
    setting = setting->Next;
  } while (found == NULL && setting != Interface->Settings);
  if (found == NULL) return STATUS_UNSUCCESSFUL;
  ULONG pipes = Returned->NumberOfPipes;
  // The entry must be long enough for the pipes it claims, or the loop below would read past its
  // end.
  if ((ULONG)Returned->Length < GET_USBD_INTERFACE_SIZE(pipes)) return STATUS_UNSUCCESSFUL;
  PUSBD_INTERFACE_INFORMATION copy =
      (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, Returned->Length, ZOLVUSB_STRING_TAG);
  if (copy == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(copy, Returned, Returned->Length);
  Interface->CurrentSetting = found;
  // The old copy is freed only after the new one has been allocated, so running out of memory
  // leaves the earlier record intact.
  if (found->InterfaceInformation != NULL) ExFreePool(found->InterfaceInformation);
  found->InterfaceInformation = copy;
  PZOLVUSB_ENDPOINT_NODE e = found->Endpoints;
  ULONG i = 0;
  for (; i < pipes && i < found->NumberOfEndpoints && e != NULL; i++, e = e->Next)
    *e->PipeInformation = Returned->Pipes[i];
  // Fewer pipes than endpoints is reported as a failure: with 3 endpoints and 2 pipes returned, i
  // ends at 2. The setting and the copy stay recorded all the same.
  return i < found->NumberOfEndpoints ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR Descriptor) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL || Descriptor == NULL || ext->ConfigurationTree == NULL) return STATUS_UNSUCCESSFUL;
  PZOLVUSB_CONFIGURATION_TREE tree = ext->ConfigurationTree;
  PZOLVUSB_CONFIGURATION_NODE node = tree->Configurations;
  PZOLVUSB_CONFIGURATION_NODE found = NULL;
  if (node != NULL) {
    do {
      // Compared by configuration value and not by pointer, so the caller's descriptor need not be
      // the one held in the tree.
      if (node->ConfigurationValue == Descriptor->bConfigurationValue) found = node;
      node = node->Next;
    } while (found == NULL && node != tree->Configurations);
  }
  if (found == NULL) return STATUS_UNSUCCESSFUL;
  // The held handle is reused only for the configuration it belongs to.
  if (ext->ConfigurationHandle != NULL && tree->CurrentConfiguration == found) return STATUS_SUCCESS;
  if (found->Interfaces == NULL) return STATUS_UNSUCCESSFUL;
  USHORT size = 0;
  PURB urb = ZOLVUSB_BuildSelectConfigurationUrb(found, &size);
  if (urb == NULL) return STATUS_NO_MEMORY;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = Descriptor;
  NTSTATUS status = ZOLVUSB_CallUSBD_UnStall(DeviceObject, urb);
  if (NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status)) {
    ext->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    tree->CurrentConfiguration = found;
    ZOLVUSB_PatchLegacyInterfaceInfo(DeviceObject, ext->ConfigurationHandle, Descriptor);
    PUCHAR info = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
    // The walk below trusts the returned lengths only within the size that was allocated.
    PUCHAR end = (PUCHAR)urb + size;
    PZOLVUSB_INTERFACE_NODE iface = found->Interfaces;
    do {
      PUSBD_INTERFACE_INFORMATION i = (PUSBD_INTERFACE_INFORMATION)info;
      // The fixed part has to fit before Length may be read. A zero Length would never advance,
      // and one reaching past the end would lead outside the request. Entries are paired with
      // interfaces by position, in the order in which the request was built.
      if (info + GET_USBD_INTERFACE_SIZE(0) > end || i->Length == 0 || info + i->Length > end) break;
      ZOLVUSB_StoreSelectedInterface(DeviceObject, iface, i);
      info += i->Length;
      iface = iface->Next;
    } while (iface != found->Interfaces);
  }
  ExFreePool(urb);
  return status;
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_SelectAlternateSetting(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber, ULONG AlternateSetting) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  // Needs a current configuration, so ZOLVUSB_SelectConfiguration must have succeeded first.
  if (ext == NULL || ext->ConfigurationTree == NULL || ext->ConfigurationTree->CurrentConfiguration == NULL)
    return STATUS_UNSUCCESSFUL;
  PZOLVUSB_CONFIGURATION_NODE config = ext->ConfigurationTree->CurrentConfiguration;
  PZOLVUSB_INTERFACE_NODE iface = config->Interfaces;
  PZOLVUSB_INTERFACE_NODE foundInterface = NULL;
  if (iface != NULL) {
    do {
      if (iface->InterfaceNumber == InterfaceNumber) foundInterface = iface;
      iface = iface->Next;
    } while (foundInterface == NULL && iface != config->Interfaces);
  }
  if (foundInterface == NULL) return STATUS_UNSUCCESSFUL;
  PZOLVUSB_ALTERNATE_SETTING_NODE setting = foundInterface->Settings;
  PZOLVUSB_ALTERNATE_SETTING_NODE found = NULL;
  do {
    if (setting->AlternateSetting == AlternateSetting) found = setting;
    setting = setting->Next;
  } while (found == NULL && setting != foundInterface->Settings);
  if (found == NULL) return STATUS_UNSUCCESSFUL;
  // No request is sent for the setting already in use; after a configuration is selected that is
  // normally the first setting of each interface.
  if (foundInterface->CurrentSetting == found) return STATUS_SUCCESS;

  ULONG n = found->NumberOfEndpoints;
  // Same reckoning as for a configuration request, with a single interface entry.
  ULONG size = sizeof(struct _URB_SELECT_INTERFACE) - sizeof(USBD_INTERFACE_INFORMATION) + GET_USBD_INTERFACE_SIZE(n);
  if (size > 0xFFFF) return STATUS_NO_MEMORY;
  PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, size, ZOLVUSB_POOL_TAG);
  if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, size);
  urb->UrbHeader.Length = (USHORT)size;
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbSelectInterface.ConfigurationHandle = ext->ConfigurationHandle;
  ZOLVUSB_FillInterfaceInformation(&urb->UrbSelectInterface.Interface, found);
  urb->UrbSelectInterface.Interface.NumberOfPipes = n;
  NTSTATUS status = ZOLVUSB_CallUSBD_UnStall(DeviceObject, urb);
  if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) {
    PUSBD_INTERFACE_INFORMATION returned = &urb->UrbSelectInterface.Interface;
    // The allocation has room for n pipes only. If n is 2 and 3 pipes are reported, the count is
    // cut to 2 so that the loop over Pipes stays inside the block.
    if (returned->NumberOfPipes > n) returned->NumberOfPipes = n;
    ULONG length = GET_USBD_INTERFACE_SIZE(n);
    PUSBD_INTERFACE_INFORMATION copy =
        (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, length, ZOLVUSB_STRING_TAG);
    if (copy == NULL) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      ext->ConfigurationHandle = urb->UrbSelectInterface.ConfigurationHandle;
      RtlCopyMemory(copy, returned, length);
      // Length is set to the size really copied, so the stored entry describes its own allocation
      // whatever was returned.
      copy->Length = (USHORT)length;
      PZOLVUSB_ALTERNATE_SETTING_NODE previous = foundInterface->CurrentSetting;
      // ZOLVUSB_GenericStart keeps pointers into this block, so a setting must be chosen before
      // Start runs, or Start must run again afterwards.
      if (previous != NULL && previous->InterfaceInformation != NULL) {
        ExFreePool(previous->InterfaceInformation);
        previous->InterfaceInformation = NULL;
      }
      if (found->InterfaceInformation != NULL) ExFreePool(found->InterfaceInformation);
      found->InterfaceInformation = copy;
      PZOLVUSB_ENDPOINT_NODE e = found->Endpoints;
      for (ULONG i = 0; i < returned->NumberOfPipes && e != NULL; i++, e = e->Next) *e->PipeInformation = returned->Pipes[i];
      foundInterface->CurrentSetting = found;
    }
  }
  ExFreePool(urb);
  return status;
}

// Only on system version code 1: the driver stack of that system keeps the first interface's
// descriptor in its configuration record, and needs it refreshed when that interface has no
// endpoints.
VOID ZOLVUSB_PatchLegacyInterfaceInfo(PDEVICE_OBJECT DeviceObject, USBD_CONFIGURATION_HANDLE Handle,
                                      PUSB_CONFIGURATION_DESCRIPTOR Descriptor) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL || ext->DriverContext == NULL || ext->DriverContext->VersionCode != 1 || Handle == NULL) return;
  PUSB_INTERFACE_DESCRIPTOR first = ZOLVUSB_FindInterfaceDescriptor(Descriptor, NULL, -1, -1);
  if (first == NULL || first->bNumEndpoints != 0 || Descriptor->bNumInterfaces <= 1) return;
  PUCHAR record = (PUCHAR)Handle;
  ULONG64 tag;
  // Copied out as eight bytes, so the comparison also requires the upper four to be zero. Any
  // record that does not carry the expected tag is left untouched.
  RtlCopyMemory(&tag, record, sizeof(tag));
  if (tag != 0x464E4F43ULL) return;
  PUCHAR inner;
  RtlCopyMemory(&inner, record + 16, sizeof(inner));
  if (inner == NULL) return;
  RtlCopyMemory(&tag, inner, sizeof(tag));
  // The descriptor kept in the record starts at offset 8, so offset 12 is its byte 4, the number
  // of endpoints. If that is already 0 there is nothing to refresh.
  if (tag != 0x43414658ULL || inner[12] == 0) return;
  // An interface descriptor is nine bytes long: eight go to offsets 8 to 15 and the ninth to
  // offset 16.
  RtlCopyMemory(inner + 8, first, 8);
  inner[16] = ((PUCHAR)first)[8];
}

// ---------------------------------------------------------------------------------------------
// The generic interface driver: any setting with an IN pipe (bulk preferred over interrupt) and
// an OUT pipe.

NTSTATUS ZOLVUSB_InterfaceDriverNotSupported(PDEVICE_OBJECT DeviceObject) { return STATUS_UNSUCCESSFUL; }

// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_GenericProbe(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting, PVOID *Context) {
  // One IN and one OUT pipe take at least two endpoints. Their directions are checked only in
  // ZOLVUSB_GenericStart.
  if (Setting->NumberOfEndpoints < 2) return STATUS_UNSUCCESSFUL;
  PZOLVUSB_INTERFACE_NODE iface = Setting->Interface;
  // The configuration comes first because ZOLVUSB_SelectAlternateSetting searches only the current
  // one. It returns at once when this configuration is already selected, so probing several
  // settings does not reconfigure the device each time.
  NTSTATUS status = ZOLVUSB_SelectConfiguration(DeviceObject, iface->Configuration->Descriptor);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVUSB_SelectAlternateSetting(DeviceObject, iface->InterfaceNumber, Setting->AlternateSetting);
  if (!NT_SUCCESS(status)) return status;
  PZOLVUSB_GENERIC_CONTEXT context =
      (PZOLVUSB_GENERIC_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(*context), ZOLVUSB_POOL_TAG);
  if (context == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(context, sizeof(*context));
  // The context is allocated after both selections, so their failures have nothing to free. On
  // success it belongs to the caller, which stores it in the device extension.
  context->DeviceObject = DeviceObject;
  context->Interface = iface;
  *Context = context;
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_GenericStart(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVUSB_GENERIC_CONTEXT context = (PZOLVUSB_GENERIC_CONTEXT)ext->InterfaceDriverContext;
  // Relies on Probe having left a context and a current setting; without them there are no pipes
  // to choose from.
  if (context == NULL || context->Interface->CurrentSetting == NULL) return STATUS_NO_SUCH_DEVICE;
  PZOLVUSB_ALTERNATE_SETTING_NODE setting = context->Interface->CurrentSetting;
  PUSBD_INTERFACE_INFORMATION info = setting->InterfaceInformation;
  if (info == NULL) return STATUS_NO_SUCH_DEVICE;
  PUSBD_PIPE_INFORMATION in = NULL, out = NULL;
  for (ULONG i = 0; i < info->NumberOfPipes && (in == NULL || out == NULL || in->PipeType == UsbdPipeTypeInterrupt);
       i++) {
    PUSBD_PIPE_INFORMATION pipe = &info->Pipes[i];
    // The direction bit is set for IN: address 0x81 is an IN endpoint, 0x02 an OUT endpoint.
    if (pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) {
      // An interrupt IN pipe is held only provisionally. For interrupt IN, bulk IN, bulk OUT in
      // that order, the second pipe replaces the first, and the third completes the pair.
      if (in == NULL || (in->PipeType == UsbdPipeTypeInterrupt && pipe->PipeType == UsbdPipeTypeBulk)) in = pipe;
    } else if (out == NULL) {
      out = pipe;
    }
    if (in != NULL && out != NULL) break;
  }
  if (in == NULL || out == NULL) return STATUS_NO_SUCH_DEVICE;
  // These pointers refer to memory owned by the setting, not by the context, so releasing the
  // context must not free them.
  context->InterfaceInformation = info;
  context->InterfaceDescriptor = setting->InterfaceDescriptor;
  context->InPipe = in;
  context->OutPipe = out;
  return STATUS_SUCCESS;
}

// Frees the context and clears both fields, so that ZOLVUSB_Unbind, which calls this, finds
// nothing left to free.
VOID ZOLVUSB_GenericRelease(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext->InterfaceDriverContext != NULL) ExFreePool(ext->InterfaceDriverContext);
  ext->InterfaceDriverContext = NULL;
  ext->InterfaceDriver = NULL;
}

// Reports the chosen pipes. Between Probe and Start the context is still zeroed, so the pointers
// are NULL although the call succeeds; callers must check them. The class is a fixed value, not
// the one from the interface's descriptor.
NTSTATUS ZOLVUSB_GenericQueryInfo(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_INFO Info) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVUSB_GENERIC_CONTEXT context = (PZOLVUSB_GENERIC_CONTEXT)ext->InterfaceDriverContext;
  Info->InterfaceClass = 0xFF;
  Info->InterfaceInformation = context != NULL ? context->InterfaceInformation : NULL;
  Info->InPipe = context != NULL ? context->InPipe : NULL;
  Info->OutPipe = context != NULL ? context->OutPipe : NULL;
  return STATUS_SUCCESS;
}

// Constant and shared by every device that binds it; what belongs to one device is kept in the
// context that Probe allocates.
extern "C" const ZOLVUSB_INTERFACE_DRIVER ZOLVUSB_GenericInterfaceDriver = {
    ZOLVUSB_INTERFACE_DRIVER_MAGIC,
    0,
    -1,
    -1,
    ZOLVUSB_InterfaceDriverNotSupported,
    ZOLVUSB_GenericProbe,
    ZOLVUSB_GenericStart,
    ZOLVUSB_GenericRelease,
    ZOLVUSB_GenericQueryInfo,
    {NULL, NULL, NULL, NULL, NULL},
    ZOLVUSB_INTERFACE_DRIVER_END_MAGIC,
};
