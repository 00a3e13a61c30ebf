// CDC function objects: the probe that turns a communication-class interface into a function
// object by its subclass, the functional-descriptor checks, the Union's subordinate interfaces,
// the selection of the function's interfaces, and the interface-driver record of the library.
// Descriptors come from the device: every byte read lies within the descriptor's bLength.
#include "cdc/zolvcdc.h"

typedef NTSTATUS (*ZOLVCDC_CREATOR)(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                    PVOID *Function);

// The device's function is whatever its extension keeps as interface-driver context. The result is
// NULL without an extension or while no function is set, and the callers below pass that on to
// functions that accept NULL.
PZOLVCDC_FUNCTION ZOLVCDC_DeviceFunction(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  return ext != NULL ? (PZOLVCDC_FUNCTION)ext->InterfaceDriverContext : NULL;
}

// Climbs from setting to interface to configuration and gives NULL if a link is missing, so the
// lookups built on it need no checks of their own.
static PUSB_CONFIGURATION_DESCRIPTOR ZOLVCDC_SettingConfiguration(PZOLVUSB_ALTERNATE_SETTING_NODE Setting) {
  if (Setting == NULL || Setting->Interface == NULL || Setting->Interface->Configuration == NULL) return NULL;
  return Setting->Interface->Configuration->Descriptor;
}

// MinimumLength is the caller's promise about how far it reads: a caller that uses byte 4 must ask
// for 5. The result points at the descriptor itself, and the caller may index it up to
// MinimumLength - 1 without another check.
PUSB_COMMON_DESCRIPTOR ZOLVCDC_FindFunctionalDescriptor(PZOLVUSB_ALTERNATE_SETTING_NODE Setting, UCHAR Type,
                                                        UCHAR Subtype, ULONG MinimumLength) {
  PUSB_CONFIGURATION_DESCRIPTOR config = ZOLVCDC_SettingConfiguration(Setting);
  if (config == NULL || Setting->InterfaceDescriptor == NULL) return NULL;
  PUSB_COMMON_DESCRIPTOR d = ZOLVUSB_FindDescriptorInInterface(config, Setting->InterfaceDescriptor, Type, Subtype);
  // A descriptor too short for what is read from it counts as absent.
  if (d == NULL || d->bLength < MinimumLength) return NULL;
  return d;
}

// The MCPC mode descriptors are looked for with the MCPC type first, then as CS_INTERFACE.
static PUSB_COMMON_DESCRIPTOR ZOLVCDC_FindMcpcDescriptor(PZOLVUSB_ALTERNATE_SETTING_NODE Setting, UCHAR Subtype) {
  // Three bytes cover length, type and subtype: these descriptors are only tested for presence
  // here, and nothing after the subtype is read.
  PUSB_COMMON_DESCRIPTOR d = ZOLVCDC_FindFunctionalDescriptor(Setting, ZOLVCDC_MCPC_DESCRIPTOR_TYPE, Subtype, 3);
  return d != NULL ? d : ZOLVCDC_FindFunctionalDescriptor(Setting, ZOLVCDC_CS_INTERFACE, Subtype, 3);
}

// The block is exactly as large as the chosen form, so a field beyond the short size must not be
// touched on a short object. Zeroing matters: the MAC digits are ORed in, and the release code
// tests flags and counts that may never have been set.
static PZOLVCDC_FUNCTION ZOLVCDC_AllocateFunction(BOOLEAN LongForm) {
  SIZE_T size = LongForm ? ZOLVCDC_LONG_FUNCTION_SIZE : ZOLVCDC_SHORT_FUNCTION_SIZE;
  PZOLVCDC_FUNCTION f = (PZOLVCDC_FUNCTION)ExAllocatePoolWithTag(NonPagedPool, size, ZOLVUSB_POOL_TAG);
  if (f != NULL) RtlZeroMemory(f, size);
  return f;
}

// ---------------------------------------------------------------------------------------------
// Per-subclass creators

// What distinguishes the creators: the functional descriptor they need, the object's form and
// whether the Union must name subordinates.
typedef struct _ZOLVCDC_CREATOR_RULE {
  UCHAR Subtype;
  ULONG MinimumLength;  // bytes read from the descriptor
  BOOLEAN LongForm;
  // TRUE makes setup fail when the Union is absent, names no subordinate or names an interface the
  // configuration lacks. FALSE lets the function go on with no subordinates.
  BOOLEAN UnionRequired;
  // TRUE stores the descriptor's address in the object, not a copy, so the descriptor has to stay
  // in memory as long as the object uses it.
  BOOLEAN KeepDescriptor;
} ZOLVCDC_CREATOR_RULE;

// Checks the descriptor first, then allocates, then sets up, so an interface of the wrong kind
// costs no memory and sends nothing to the device. *Function is written only on success; after a
// failure the caller's pointer is as it was.
static NTSTATUS ZOLVCDC_CreateByRule(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                     PVOID *Function, const ZOLVCDC_CREATOR_RULE *Rule) {
  PUSB_COMMON_DESCRIPTOR d = ZOLVCDC_FindFunctionalDescriptor(Setting, ZOLVCDC_CS_INTERFACE, Rule->Subtype,
                                                             Rule->MinimumLength);
  if (d == NULL) return STATUS_UNSUCCESSFUL;
  PZOLVCDC_FUNCTION f = ZOLVCDC_AllocateFunction(Rule->LongForm);
  if (f == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  if (Rule->KeepDescriptor) f->FunctionalDescriptor = d;
  // Byte 3 is the capability bitmap. The ACM rule asks for at least 4 bytes, which is what makes
  // this index valid.
  if (Rule->Subtype == ZOLVCDC_SUBTYPE_ACM) f->AcmCapabilities = ((PUCHAR)d)[3];
  NTSTATUS status = STATUS_SUCCESS;
  if (Rule->Subtype == ZOLVCDC_SUBTYPE_ETHERNET) {
    f->Ecm = TRUE;
    f->EthernetDescriptor = (PUCHAR)d;
    // Comes before setup, so a device without a usable address string is refused before a
    // configuration is selected on its behalf.
    status = ZOLVCDC_ReadMacAddress(DeviceObject, f);
  }
  if (NT_SUCCESS(status)) status = ZOLVCDC_SetupFunction(DeviceObject, Setting, f, Rule->UnionRequired);
  if (!NT_SUCCESS(status)) {
    // A plain free is enough, as no notification resources exist yet. If setup had already
    // selected the configuration, that request block belongs to the configuration node and stays
    // there.
    ExFreePool(f);
    return status;
  }
  *Function = f;
  return STATUS_SUCCESS;
}

static const ZOLVCDC_CREATOR_RULE ZOLVCDC_AcmRule = {ZOLVCDC_SUBTYPE_ACM, 4, TRUE, TRUE, TRUE};
// Four bytes because the MAC string's index is byte 3. The descriptor is not kept in the general
// field since it goes into EthernetDescriptor.
static const ZOLVCDC_CREATOR_RULE ZOLVCDC_EcmRule = {ZOLVCDC_SUBTYPE_ETHERNET, 4, TRUE, TRUE, FALSE};
static const ZOLVCDC_CREATOR_RULE ZOLVCDC_WhcmRule = {ZOLVCDC_SUBTYPE_WHCM, 3, TRUE, TRUE, TRUE};
// The one rule that does without a Union: such a function may consist of the communication
// interface alone.
static const ZOLVCDC_CREATOR_RULE ZOLVCDC_DmmRule = {ZOLVCDC_SUBTYPE_DMM, 3, FALSE, FALSE, FALSE};
static const ZOLVCDC_CREATOR_RULE ZOLVCDC_ObexRule = {ZOLVCDC_SUBTYPE_OBEX, 3, FALSE, TRUE, FALSE};

NTSTATUS ZOLVCDC_CreateAcmFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                   PVOID *Function) {
  return ZOLVCDC_CreateByRule(DeviceObject, Setting, Function, &ZOLVCDC_AcmRule);
}
NTSTATUS ZOLVCDC_CreateEcmFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                   PVOID *Function) {
  return ZOLVCDC_CreateByRule(DeviceObject, Setting, Function, &ZOLVCDC_EcmRule);
}
NTSTATUS ZOLVCDC_CreateWhcmFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                    PVOID *Function) {
  return ZOLVCDC_CreateByRule(DeviceObject, Setting, Function, &ZOLVCDC_WhcmRule);
}
NTSTATUS ZOLVCDC_CreateDmmFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                   PVOID *Function) {
  return ZOLVCDC_CreateByRule(DeviceObject, Setting, Function, &ZOLVCDC_DmmRule);
}
NTSTATUS ZOLVCDC_CreateObexFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                    PVOID *Function) {
  return ZOLVCDC_CreateByRule(DeviceObject, Setting, Function, &ZOLVCDC_ObexRule);
}

// Accepts the interface if either mode descriptor is there. With only the MDLM one,
// FunctionalDescriptor is NULL, so its users must test it. The Union is optional here, and
// *Function is again written only on success.
NTSTATUS ZOLVCDC_CreateMcpcFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                    PVOID *Function) {
  PUSB_COMMON_DESCRIPTOR whcm = ZOLVCDC_FindMcpcDescriptor(Setting, ZOLVCDC_SUBTYPE_WHCM);
  if (whcm == NULL && ZOLVCDC_FindMcpcDescriptor(Setting, ZOLVCDC_SUBTYPE_MDLM) == NULL) return STATUS_UNSUCCESSFUL;
  PZOLVCDC_FUNCTION f = ZOLVCDC_AllocateFunction(TRUE);
  if (f == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  f->FunctionalDescriptor = whcm;
  NTSTATUS status = ZOLVCDC_SetupFunction(DeviceObject, Setting, f, FALSE);
  if (!NT_SUCCESS(status)) {
    ExFreePool(f);
    return status;
  }
  f->McpcEnabled = TRUE;
  f->LinkActive = FALSE;
  f->ModeSelected = FALSE;
  *Function = f;
  return STATUS_SUCCESS;
}

// The subclass alone picks the creator; class and protocol are not looked at. Both ECM subclasses
// share one creator, and an unknown subclass fails without touching *Function.
NTSTATUS ZOLVCDC_CreateFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                PVOID *Function) {
  if (Setting == NULL || Setting->InterfaceDescriptor == NULL || Function == NULL) return STATUS_UNSUCCESSFUL;
  ZOLVCDC_CREATOR creator = NULL;
  switch (Setting->InterfaceDescriptor->bInterfaceSubClass) {
    case ZOLVCDC_SUBCLASS_ACM: creator = ZOLVCDC_CreateAcmFunction; break;
    case ZOLVCDC_SUBCLASS_ECM:
    case ZOLVCDC_SUBCLASS_ECM_VARIANT: creator = ZOLVCDC_CreateEcmFunction; break;
    case ZOLVCDC_SUBCLASS_WHCM: creator = ZOLVCDC_CreateWhcmFunction; break;
    case ZOLVCDC_SUBCLASS_DMM: creator = ZOLVCDC_CreateDmmFunction; break;
    case ZOLVCDC_SUBCLASS_OBEX: creator = ZOLVCDC_CreateObexFunction; break;
    case ZOLVCDC_SUBCLASS_MCPC: creator = ZOLVCDC_CreateMcpcFunction; break;
    default: return STATUS_UNSUCCESSFUL;
  }
  return creator(DeviceObject, Setting, Function);
}

NTSTATUS ZOLVCDC_CreateFunctionWithContext(PDEVICE_OBJECT DeviceObject, PVOID Context,
                                           PZOLVUSB_ALTERNATE_SETTING_NODE Setting, PVOID *Function) {
  NTSTATUS status = ZOLVCDC_CreateFunction(DeviceObject, Setting, Function);
  // The context is stored after creation, so nothing that runs during setup can see it yet. On
  // failure there is no object to store it in.
  if (NT_SUCCESS(status)) ((PZOLVCDC_FUNCTION)*Function)->CallerContext = Context;
  return status;
}

// ---------------------------------------------------------------------------------------------
// Setup step

static PZOLVUSB_INTERFACE_NODE ZOLVCDC_FindInterfaceNode(PZOLVUSB_CONFIGURATION_NODE Configuration, ULONG Number) {
  if (Configuration == NULL || Configuration->Interfaces == NULL) return NULL;
  PZOLVUSB_INTERFACE_NODE iface = Configuration->Interfaces;
  // The interfaces form a ring, so the end is reaching the first node again, not a NULL link. The
  // test comes after the step, otherwise the loop would stop before looking at the first node.
  do {
    if (iface->InterfaceNumber == Number) return iface;
    iface = iface->Next;
  } while (iface != Configuration->Interfaces);
  return NULL;
}

// Checks the Header and Union descriptors, fills in the interfaces and then selects them. It
// doesn't free Function on failure: that is left to the creator, which allocated it.
NTSTATUS ZOLVCDC_SetupFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                               PZOLVCDC_FUNCTION Function, BOOLEAN UnionRequired) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL || Setting == NULL || Function == NULL) return STATUS_UNSUCCESSFUL;
  PUSB_COMMON_DESCRIPTOR header =
      ZOLVCDC_FindFunctionalDescriptor(Setting, ZOLVCDC_CS_INTERFACE, ZOLVCDC_SUBTYPE_HEADER, 5);
  if (header == NULL) return STATUS_UNSUCCESSFUL;
  // The version is little-endian in bytes 3 and 4, hence the minimum of 5 above. Bytes 10 01 give
  // 0x0110, which passes; anything below 1.00 is refused.
  USHORT bcdCDC = (USHORT)(((PUCHAR)header)[3] | (((PUCHAR)header)[4] << 8));
  if (bcdCDC < 0x0100) return STATUS_UNSUCCESSFUL;

  Function->DeviceObject = DeviceObject;
  // Setting->Interface needs no test here: the header lookup above returns NULL when that link is
  // missing.
  Function->CommunicationInterface = Setting->Interface;

  PUSB_COMMON_DESCRIPTOR unionDescriptor =
      ZOLVCDC_FindFunctionalDescriptor(Setting, ZOLVCDC_CS_INTERFACE, ZOLVCDC_SUBTYPE_UNION, 3);
  ULONG count = 0;
  if (unionDescriptor == NULL) {
    if (UnionRequired) return STATUS_UNSUCCESSFUL;
  } else {
    // Four bytes come before the subordinate list: length, type, subtype and the controlling
    // interface. A length of 5 therefore means one subordinate. A length of 3 passes the lookup,
    // and without the test the unsigned subtraction would wrap to a huge count.
    count = unionDescriptor->bLength >= 4 ? unionDescriptor->bLength - 4u : 0u;
    if (count == 0 && UnionRequired) return STATUS_UNSUCCESSFUL;
    // Subordinates has room for this many. A longer list from the device is cut off, not refused.
    if (count > ZOLVCDC_MAX_SUBORDINATES) count = ZOLVCDC_MAX_SUBORDINATES;
  }
  PZOLVUSB_CONFIGURATION_NODE config = Setting->Interface->Configuration;
  if (config == NULL && ext->ConfigurationTree != NULL) config = ext->ConfigurationTree->CurrentConfiguration;
  Function->SubordinateCount = count;
  for (ULONG i = 0; i < count; i++) {
    PZOLVUSB_INTERFACE_NODE node = ZOLVCDC_FindInterfaceNode(config, ((PUCHAR)unionDescriptor)[4 + i]);
    if (node == NULL) {
      if (UnionRequired) return STATUS_UNSUCCESSFUL;
      // One unknown number drops the whole list. If an optional Union names interfaces 1 and 7 and
      // there is no 7, the count becomes 0, not 1, and the node already stored is ignored.
      Function->SubordinateCount = 0;
      break;
    }
    Function->Subordinates[i] = node;
  }
  return ZOLVCDC_SelectFunctionInterfaces(DeviceObject, Function);
}

// ---------------------------------------------------------------------------------------------
// Interface selection

NTSTATUS ZOLVCDC_BuildFilteredConfigDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Copy,
                                               PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                                               ZOLVUSB_SYSTEM_VERSION_CODE VersionCode) {
  // Copies the configuration descriptor, leaving out class-specific parts for version code 1. On
  // success the caller owns the copy and has to free it; on failure *Copy is not written. The
  // source must really hold wTotalLength bytes, since that field is the only bound on reading.
  if (Copy == NULL || Descriptor == NULL) return STATUS_INVALID_PARAMETER;
  if (Descriptor->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || Descriptor->wTotalLength < 9)
    return STATUS_INVALID_PARAMETER;
  ULONG total = Descriptor->wTotalLength;
  // The full length is always enough, as the copy can only get shorter.
  PUCHAR out = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, total, ZOLVUSB_POOL_TAG);
  if (out == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  PUCHAR in = (PUCHAR)Descriptor;
  RtlCopyMemory(out, in, 9);
  ULONG kept = 9;
  for (ULONG at = 9; at < total;) {
    // The order counts: the length byte is read only once two bytes are known to remain. A length
    // of 0 would keep the loop in place for ever, 1 would leave no type byte, and one past the end
    // would read beyond the source.
    if (total - at < 2 || in[at] < 2 || in[at] > total - at) {
      ExFreePool(out);
      return STATUS_INVALID_PARAMETER;
    }
    UCHAR length = in[at];
    UCHAR type = in[at + 1];
    // Example: 9 bytes of configuration, 9 of interface, 5 class-specific and 7 of endpoint make
    // 30. Version code 1 keeps 25 of them, any other code all 30, and wTotalLength is then set to
    // the number kept.
    if (VersionCode != 1 || type == USB_INTERFACE_DESCRIPTOR_TYPE || type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
      RtlCopyMemory(out + kept, in + at, length);
      kept += length;
    }
    at += length;
  }
  ((PUSB_CONFIGURATION_DESCRIPTOR)out)->wTotalLength = (USHORT)kept;
  *Copy = (PUSB_CONFIGURATION_DESCRIPTOR)out;
  return STATUS_SUCCESS;
}

// The entry of interface `Number` in a selection request's interface list, stepping entry by
// entry within the block and over at most `Entries` entries; null when it is not there.
static PUSBD_INTERFACE_INFORMATION ZOLVCDC_FindSelectedEntry(PURB Block, ULONG Entries, ULONG Number) {
  PUCHAR at = (PUCHAR)&Block->UrbSelectConfiguration.Interface;
  PUCHAR end = (PUCHAR)Block + Block->UrbHeader.Length;
  for (ULONG i = 0; i < Entries; i++) {
    PUSBD_INTERFACE_INFORMATION entry = (PUSBD_INTERFACE_INFORMATION)at;
    // The fixed part must fit before Length is read from it. The lower bound on Length makes each
    // step move forward, and the upper bound keeps the next start within the block.
    if (at + GET_USBD_INTERFACE_SIZE(0) > end || entry->Length < GET_USBD_INTERFACE_SIZE(0) ||
        entry->Length > (ULONG)(end - at))
      return NULL;
    if (entry->InterfaceNumber == Number) return entry;
    at += entry->Length;
  }
  return NULL;
}

// Fills the interface list of a new selection request: the communication interface, its
// subordinates in Union order, then every other interface of the configuration, each at setting 0
// and each once.
static VOID ZOLVCDC_FillSelectionList(PURB Block, PZOLVCDC_FUNCTION Function,
                                      PZOLVUSB_CONFIGURATION_NODE Configuration) {
  PUCHAR at = (PUCHAR)&Block->UrbSelectConfiguration.Interface;
  // One place more than the subordinates for the communication interface; the limit on the count
  // in setup keeps the list within it.
  PZOLVUSB_INTERFACE_NODE order[ZOLVCDC_MAX_SUBORDINATES + 1];
  ULONG listed = 0;
  order[listed++] = Function->CommunicationInterface;
  for (ULONG i = 0; i < Function->SubordinateCount; i++) order[listed++] = Function->Subordinates[i];
  for (ULONG i = 0; i < listed; i++) {
    BOOLEAN repeated = FALSE;
    // A Union can name an interface twice, or name the communication interface itself. Interfaces
    // 0, 1, 1 are listed as 0, 1. A second entry would need more room than one entry per
    // interface.
    for (ULONG j = 0; j < i; j++) repeated = repeated || order[j] == order[i];
    if (repeated) continue;
    PUSBD_INTERFACE_INFORMATION entry = (PUSBD_INTERFACE_INFORMATION)at;
    ZOLVUSB_FillInterfaceInformation(entry, order[i]->Settings);
    entry->NumberOfPipes = order[i]->Settings->NumberOfEndpoints;
    // The next entry begins Length bytes on, so the fill above must have set Length.
    // FindSelectedEntry walks the finished list in the same way.
    at += entry->Length;
  }
  PZOLVUSB_INTERFACE_NODE iface = Configuration->Interfaces;
  do {
    BOOLEAN done = FALSE;
    // The first listed places hold what was written above, repeats included, so this leaves
    // exactly the interfaces that have no entry yet.
    for (ULONG j = 0; j < listed; j++) done = done || order[j] == iface;
    if (!done) {
      PUSBD_INTERFACE_INFORMATION entry = (PUSBD_INTERFACE_INFORMATION)at;
      ZOLVUSB_FillInterfaceInformation(entry, iface->Settings);
      entry->NumberOfPipes = iface->Settings->NumberOfEndpoints;
      at += entry->Length;
    }
    iface = iface->Next;
  } while (iface != Configuration->Interfaces);
}

// Sends the selection of the function's configuration and keeps the request block in the
// configuration node. PASSIVE_LEVEL.
static NTSTATUS ZOLVCDC_SelectConfigurationOnce(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension,
                                                PZOLVCDC_FUNCTION Function, PZOLVUSB_CONFIGURATION_NODE Configuration) {
  USHORT size = 0;
  PURB block = ZOLVUSB_BuildSelectConfigurationUrb(Configuration, &size);
  if (block == NULL) return STATUS_NO_MEMORY;
  ZOLVCDC_FillSelectionList(block, Function, Configuration);
  // The descriptor held by the device extension comes first; the one in the configuration node is
  // the fallback.
  PUSB_CONFIGURATION_DESCRIPTOR source =
      Extension->ConfigurationDescriptor != NULL ? Extension->ConfigurationDescriptor : Configuration->Descriptor;
  if (source == NULL || source->bLength < 9) {
    ExFreePool(block);
    return STATUS_INVALID_PARAMETER;
  }
  PUSB_CONFIGURATION_DESCRIPTOR copy = NULL;
  // Without a driver context the code is 0, and the filter then keeps every descriptor.
  ZOLVUSB_SYSTEM_VERSION_CODE code = Extension->DriverContext != NULL ? Extension->DriverContext->VersionCode : 0;
  NTSTATUS status = ZOLVCDC_BuildFilteredConfigDescriptor(&copy, source, code);
  if (!NT_SUCCESS(status)) {
    ExFreePool(block);
    return status;
  }
  // This length is also the bound FindSelectedEntry uses on the kept block later, so it has to
  // cover the entire interface list.
  block->UrbHeader.Length = size;
  block->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  block->UrbSelectConfiguration.ConfigurationDescriptor = copy;
  status = ZOLVUSB_CallUSBD_UnStall(DeviceObject, block);
  // The call can succeed while the URB itself carries an error, so both results have to be good.
  if (NT_SUCCESS(status) && !USBD_SUCCESS(block->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    ExFreePool(block);
    ExFreePool(copy);
    return status;
  }
  // Stored only after success: a handle that isn't NULL is what tells later functions on this
  // device to skip the selection.
  Extension->ConfigurationHandle = block->UrbSelectConfiguration.ConfigurationHandle;
  Extension->ConfigurationTree->CurrentConfiguration = Configuration;
  // The node owns a single block. An earlier one is freed before the new one takes its place, so
  // no pointer into the old block may be kept across a selection.
  if (Configuration->ClientBuffer != NULL) ExFreePool(Configuration->ClientBuffer);
  Configuration->ClientBuffer = block;
  // Has to run before the copy is freed, as it is given the copy.
  ZOLVUSB_PatchLegacyInterfaceInfo(DeviceObject, Extension->ConfigurationHandle, copy);
  // The kept block no longer refers to the copy once it is freed.
  block->UrbSelectConfiguration.ConfigurationDescriptor = NULL;
  ExFreePool(copy);
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVCDC_SelectFunctionInterfaces(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function) {
  // The first function created on a device selects the whole configuration. Later ones find the
  // handle set and only take their interfaces' results out of the kept block, so the configuration
  // is not selected again underneath functions already in use.
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL || ext->ConfigurationTree == NULL || Function == NULL || Function->CommunicationInterface == NULL)
    return STATUS_UNSUCCESSFUL;
  PZOLVUSB_CONFIGURATION_NODE config = Function->CommunicationInterface->Configuration;
  if (ext->ConfigurationHandle == NULL) {
    if (config == NULL || config->Interfaces == NULL) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = ZOLVCDC_SelectConfigurationOnce(DeviceObject, ext, Function, config);
    if (!NT_SUCCESS(status)) return status;
  }
  // Read after the step above, which may have just set both the current configuration and its
  // block.
  PZOLVUSB_CONFIGURATION_NODE current = ext->ConfigurationTree->CurrentConfiguration;
  if (current == NULL || current->ClientBuffer == NULL) return STATUS_UNSUCCESSFUL;
  PURB block = (PURB)current->ClientBuffer;
  ULONG entries = current->NumberOfInterfaces;
  PUSBD_INTERFACE_INFORMATION entry =
      ZOLVCDC_FindSelectedEntry(block, entries, Function->CommunicationInterface->InterfaceNumber);
  if (entry == NULL) return STATUS_UNSUCCESSFUL;
  // Hands the block's result for this interface over to its node. The loop below does the same for
  // the subordinates and stops at the first failure, leaving the nodes already stored as they are.
  NTSTATUS status = ZOLVUSB_StoreSelectedInterface(DeviceObject, Function->CommunicationInterface, entry);
  // Each subordinate is found by its own number: the entries need not follow one another.
  for (ULONG i = 0; NT_SUCCESS(status) && i < Function->SubordinateCount; i++) {
    entry = ZOLVCDC_FindSelectedEntry(block, entries, Function->Subordinates[i]->InterfaceNumber);
    status = entry != NULL ? ZOLVUSB_StoreSelectedInterface(DeviceObject, Function->Subordinates[i], entry)
                           : STATUS_UNSUCCESSFUL;
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// ECM MAC address

NTSTATUS ZOLVCDC_ReadMacAddress(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function) {
  if (Function == NULL || Function->EthernetDescriptor == NULL) return STATUS_UNSUCCESSFUL;
  // Byte 3 is the index of the string with the address; index 0 means the device has none. The ECM
  // rule's minimum length covers this byte.
  UCHAR index = Function->EthernetDescriptor[3];
  if (index == 0) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  PUCHAR string = (PUCHAR)ZOLVUSB_ReadStringDescriptor(&status, DeviceObject, index, 0xFFFF);
  // A missing string must be reported as a failure even if the status says success, or the creator
  // would go on with an empty address.
  if (string == NULL) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  RtlZeroMemory(Function->MacAddress, sizeof(Function->MacAddress));
  // Two bytes of header and twelve UTF-16 characters of two bytes make 26. Any other length is
  // refused, so the loop's last read, at offset 24, stays inside the string.
  status = string[0] == 26 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  for (ULONG i = 0; NT_SUCCESS(status) && i < 12; i++) {
    UCHAR c = string[2 + 2 * i];
    UCHAR nibble;
    if (c >= '0' && c <= '9') {
      nibble = (UCHAR)(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      // Only capital letters count as hexadecimal digits here; a lower-case one makes the whole
      // address fail.
      nibble = (UCHAR)(c - 'A' + 10);
    } else {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    // Two digits make a byte, the high half first: '1' gives 0x10 and 'F' adds 0x0F, which makes
    // 0x1F. The OR relies on the array having been cleared above.
    Function->MacAddress[i / 2] |= (UCHAR)((i % 2) == 0 ? nibble << 4 : nibble);
  }
  ExFreePool(string);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Start, release and query

NTSTATUS ZOLVCDC_InitFunction(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function) {
  // On failure the function object is destroyed as well, so the caller must not use or free its
  // pointer afterwards. For the device's own function the context in the extension is cleared
  // along with it.
  if (Function == NULL) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = ZOLVCDC_AllocNotificationResources(DeviceObject, Function);
  if (!NT_SUCCESS(status)) ZOLVCDC_DestroyFunction(DeviceObject, Function);
  return status;
}

NTSTATUS ZOLVCDC_InitDeviceFunction(PDEVICE_OBJECT DeviceObject) {
  return ZOLVCDC_InitFunction(DeviceObject, ZOLVCDC_DeviceFunction(DeviceObject));
}

// PASSIVE_LEVEL. Ends notification processing before anything it uses is freed.
NTSTATUS ZOLVCDC_DestroyFunction(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function) {
  if (Function == NULL) return STATUS_SUCCESS;
  // The object starts zeroed, so one that never got its notification resources skips the stopping
  // and goes straight to the release.
  if (Function->ResourcesReady) {
    ZOLVCDC_StopNotificationProcessingExGen(Function);
    // A client that started more often than it stopped still has the read at the device: end it.
    while (Function->StartCount > 0 && NT_SUCCESS(ZOLVCDC_StopNotificationProcessingExGen(Function))) {
    }
  }
  ZOLVCDC_FreeNotificationResources(DeviceObject, Function);
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  // Cleared only if it refers to this object, so destroying one function leaves another that the
  // device has registered in place. It has to happen before the free, or lookups would return a
  // dead pointer.
  if (ext != NULL && ext->InterfaceDriverContext == Function) ext->InterfaceDriverContext = NULL;
  ExFreePool(Function);
  return STATUS_SUCCESS;
}

VOID ZOLVCDC_DestroyDeviceFunction(PDEVICE_OBJECT DeviceObject) {
  ZOLVCDC_DestroyFunction(DeviceObject, ZOLVCDC_DeviceFunction(DeviceObject));
}

// Reports success even when there is nothing to report, so the caller has to test the pipes for
// NULL. The fields are cleared first because the fill below may leave any of them unset. Only the
// first subordinate is looked at, in its current setting.
NTSTATUS ZOLVCDC_QueryFunctionEndpoints(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function,
                                        PZOLVUSB_INTERFACE_INFO Info) {
  if (Info == NULL) return STATUS_SUCCESS;
  Info->InterfaceClass = 2;
  Info->InterfaceInformation = NULL;
  Info->InPipe = NULL;
  Info->OutPipe = NULL;
  if (Function == NULL || Function->SubordinateCount == 0 || Function->Subordinates[0] == NULL) return STATUS_SUCCESS;
  ZOLVCDC_FillInterfaceInfo(Function->Subordinates[0]->CurrentSetting, Info);
  return STATUS_SUCCESS;
}

VOID ZOLVCDC_FillInterfaceInfo(PZOLVUSB_ALTERNATE_SETTING_NODE Setting, PZOLVUSB_INTERFACE_INFO Info) {
  if (Setting == NULL) return;
  Info->InterfaceInformation = Setting->InterfaceInformation;
  PZOLVUSB_ENDPOINT_NODE e = Setting->Endpoints;
  // Looks at the first two endpoints only, in either order. One without pipe information is
  // skipped but still uses up a turn, and of two with the same direction the later one wins.
  for (ULONG i = 0; i < 2 && e != NULL; i++, e = e->Next) {
    if (e->PipeInformation == NULL) continue;
    if (e->PipeInformation->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) {
      Info->InPipe = e->PipeInformation;
    } else {
      Info->OutPipe = e->PipeInformation;
    }
  }
}

NTSTATUS ZOLVCDC_QueryDeviceFunctionEndpoints(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_INFO Info) {
  return ZOLVCDC_QueryFunctionEndpoints(DeviceObject, ZOLVCDC_DeviceFunction(DeviceObject), Info);
}

// The entry points come in two sets. The first finds the function through the device object; the
// second, in the braces, takes the function or a context explicitly. That second set is stored as
// PVOID, so the compiler can't check it: a slot's order and signature must match what its caller
// casts it back to.
extern "C" const ZOLVUSB_INTERFACE_DRIVER ZOLVCDC_InterfaceDriver = {
    ZOLVUSB_INTERFACE_DRIVER_MAGIC,
    2,
    -1,
    -1,
    ZOLVUSB_InterfaceDriverNotSupported,
    ZOLVCDC_CreateFunction,
    ZOLVCDC_InitDeviceFunction,
    ZOLVCDC_DestroyDeviceFunction,
    ZOLVCDC_QueryDeviceFunctionEndpoints,
    {(PVOID)ZOLVUSB_InterfaceDriverNotSupported, (PVOID)ZOLVCDC_CreateFunctionWithContext,
     (PVOID)ZOLVCDC_InitFunction, (PVOID)ZOLVCDC_DestroyFunction, (PVOID)ZOLVCDC_QueryFunctionEndpoints},
    ZOLVUSB_INTERFACE_DRIVER_END_MAGIC,
};
