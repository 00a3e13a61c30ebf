// The bus FDO: the client descriptor handed to the framework, the driver's entry points and the
// hooks that create, start, stop and free the bus context.
#include "ze88bus/ze88bus.h"

extern "C" {

// Binds the USB bus driver to its framework: one constant descriptor lists the entry points, and
// both driver entry and device addition hand it over. Device addition allocates a context, hangs
// it on the extension's ClientState and joins the instance group; start then reads the registry
// policies and builds the function list from the current configuration. Later hooks find the
// context through the extension and give up when there is none. Stop and query-remove just move
// the power-policy state, so context and function list live until removal, which frees them.
const GUID GUID_ZE88_BUS_INTERFACE_0 = {0xAF7C1151, 0xC905, 0x4400, {0xA8, 0x94, 0xCF, 0x30, 0x06, 0xBA, 0xB6, 0xAD}};
const GUID GUID_ZE88_PRODUCT = {0x8FFEBA01, 0x7224, 0x4166, {0xBD, 0x3B, 0xFB, 0xB3, 0x87, 0xD7, 0xED, 0xA5}};
const GUID GUID_ZE88_BUS_INTERFACE_2 = {0x9D2BED96, 0xD10B, 0x4745, {0x9E, 0xBA, 0x71, 0xE4, 0x84, 0x30, 0xD7, 0x49}};

}  // extern "C"

// The one slot routine that does nothing takes a different signature per slot.
static NTSTATUS ZOLVCDCBUS_ReturnSuccessInit(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  return STATUS_SUCCESS;
}
static NTSTATUS ZOLVCDCBUS_ReturnSuccessContext(PZOLVUSB_DRIVER_CONTEXT DriverContext) { return STATUS_SUCCESS; }
static VOID ZOLVCDCBUS_ReturnSuccessContextDeleting(PZOLVUSB_DRIVER_CONTEXT DriverContext) {}
static NTSTATUS ZOLVCDCBUS_ReturnSuccessPower(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                                              DEVICE_POWER_STATE DeviceState) {
  return STATUS_SUCCESS;
}
// Accepts whatever setting it is given without looking at it, which makes the row that uses it a
// catch-all for the generic interface driver.
static NTSTATUS ZOLVCDCBUS_ReturnSuccessMatch(PZOLVUSB_DEVICE_EXTENSION Extension,
                                              const ZOLVUSB_INTERFACE_DRIVER_ENTRY *Row,
                                              PZOLVUSB_ALTERNATE_SETTING_NODE Setting) {
  return STATUS_SUCCESS;
}
static VOID ZOLVCDCBUS_DoNothing(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State) {}

extern "C" const ZOLVUSB_INTERFACE_DRIVER ZOLVCDCBUS_GenericInterfaceDriver = {
    ZOLVUSB_INTERFACE_DRIVER_MAGIC,
    0,
    -1,
    -1,
    ZOLVUSB_InterfaceDriverNotSupported,
    ZOLVCDCBUS_GenericBindInterface,
    ZOLVCDCBUS_GenericFindPipes,
    ZOLVUSB_GenericRelease,
    ZOLVCDCBUS_GenericQueryInfo,
    {},
    ZOLVUSB_INTERFACE_DRIVER_END_MAGIC,
};

// The zeroed last row marks the end of the table, so new rows belong above it.
static const ZOLVUSB_INTERFACE_DRIVER_ENTRY ZOLVCDCBUS_InterfaceDrivers[] = {
    {&ZOLVCDCBUS_GenericInterfaceDriver, NULL, ZOLVCDCBUS_ReturnSuccessMatch, NULL, NULL, {}},
    {},
};

static const GUID *const ZOLVCDCBUS_Guids[] = {&GUID_ZE88_BUS_INTERFACE_0, &GUID_ZE88_PRODUCT,
                                               &GUID_ZE88_BUS_INTERFACE_2};
// The count is written by hand and has to equal the number of pointers in ZOLVCDCBUS_Guids; adding
// a GUID there means raising the 3 here.
static const ZOLVUSB_INTERFACE_GUID_LIST ZOLVCDCBUS_GuidList = {3, ZOLVCDCBUS_Guids};
static const ZOLVUSB_DESCRIPTOR_EXTENSION ZOLVCDCBUS_DescriptorExtension = {
    ZOLVUSB_EXTENSION_TAG, &ZOLVCDCBUS_GuidList, NULL, ZOLVUSB_EXTENSION_END_TAG};

// The initialiser is positional: a value inserted or dropped shifts every later routine into the
// wrong slot, so unused slots are spelled out as NULL. The address of this object also serves as
// an identity, since ZOLVCDCBUS_GetBusContext compares it with the descriptor of a device before
// trusting ClientState.
extern "C" const ZOLVUSB_CLIENT_DESCRIPTOR ZOLVCDCBUS_Descriptor = {
    ZOLVUSB_DESCRIPTOR_MAGIC,
    ZOLVCDCBUS_ReturnSuccessInit,            // DriverInit
    ZOLVCDCBUS_AddDevice,                    // AddDevice
    NULL,
    NULL,
    ZOLVCDCBUS_ReturnSuccessContext,         // DriverContextCreated
    ZOLVCDCBUS_ReturnSuccessContextDeleting, // DriverContextDeleting
    ZOLVCDCBUS_OnDeviceAdded,                // DeviceAdded
    ZOLVCDCBUS_OnRemoveDevice,               // DeviceDeleted
    ZOLVCDCBUS_OnStartDevice,                // StartDevice
    ZOLVCDCBUS_OnStopDevice,                 // StopDevice
    ZOLVCDCBUS_OnQueryBusRelations,          // QueryDeviceRelations
    ZOLVCDCBUS_ReleaseChildPdos,             // DeviceRemoving
    NULL,                                    // CreateSymbolicLink
    NULL,                                    // DeleteSymbolicLinks
    ZOLVCDCBUS_ReturnSuccessPower,           // DecidePowerState
    ZOLVCDCBUS_DoNothing,                    // PowerStateChosen
    ZOLVCDCBUS_OnDevicePowerChanged,         // DevicePowerChanged
    ZOLVCDCBUS_OnQueryRemove,                // QueryRemove
    NULL,                                    // RemovePending
    NULL,                                    // QueryStop
    NULL,                                    // StopPending
    ZOLVCDCBUS_OnQueryInterface,             // QueryInterface
    ZOLVCDCBUS_OnSurpriseRemoval,            // SurpriseRemoval
    ZOLVCDCBUS_StartStepDeviceStartCommand,  // ChooseConfiguration
    ZOLVCDCBUS_StartStepCR6293,              // ConfigureDevice
    NULL,                                    // QueryId
    NULL,                                    // SystemPowerChanging
    NULL,                                    // QueryPnpDeviceState
    ZOLVCDCBUS_OnSetPowerComplete,           // PowerUpFailed
    L"\\DosDevices\\ze88bus#",
    L"\\Device\\ze88bus#",
    42,
    34,
    ZOLVCDCBUS_InterfaceDrivers,
    FILE_DEVICE_UNKNOWN,
    ZOLVCDCBUS_CompleteInvalidParameter,     // CREATE
    ZOLVCDCBUS_CompleteInvalidParameter,     // CLOSE
    ZOLVCDCBUS_CompleteInvalidParameter,     // CLEANUP
    ZOLVCDCBUS_FdoDispatchDeviceControl,     // DEVICE_CONTROL
    ZOLVCDCBUS_FdoPassInternalIoctl,         // INTERNAL_DEVICE_CONTROL
    ZOLVUSB_DefaultPnpHandlerLegacy,         // legacy PnP
    ZOLVCDCBUS_CompleteInvalidParameter,     // READ
    ZOLVCDCBUS_CompleteInvalidParameter,     // WRITE
    ZOLVUSB_DefaultQueryInformationHandler,  // QUERY_INFORMATION
    ZOLVUSB_DefaultSetInformationHandler,    // SET_INFORMATION
    ZOLVUSB_DefaultPowerHandlerLegacy,       // legacy power
    ZOLVUSB_DefaultPowerHandler,             // POWER
    ZOLVUSB_DefaultPnpHandler,               // PNP
    ZOLVUSB_DefaultSystemControlHandler,     // SYSTEM_CONTROL
    NULL,                                    // FLUSH_BUFFERS
    &ZOLVCDCBUS_DescriptorExtension,
    1,
    ZOLVUSB_DESCRIPTOR_END_MAGIC,
};

// Pool memory arrives with undefined contents, so it is cleared here; callers such as
// ZOLVCDCBUS_OnDeviceAdded depend on pointers starting as NULL and flags as 0. Returns NULL when
// the pool is exhausted, and the caller frees the block with ExFreePool.
PVOID ZOLVCDCBUS_AllocateZeroed(SIZE_T Size) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, Size, ZOLVUSB_POOL_TAG);
  if (p != NULL) RtlZeroMemory(p, Size);
  return p;
}

// Prefers the code stored in the driver context and queries the system when there is no extension
// or driver context yet. A failed query gives 0, which differs from the 1 that
// ZOLVCDCBUS_OnStartDevice refuses.
ZOLVUSB_SYSTEM_VERSION_CODE ZOLVCDCBUS_VersionCode(PZOLVUSB_DEVICE_EXTENSION Extension) {
  if (Extension != NULL && Extension->DriverContext != NULL) return Extension->DriverContext->VersionCode;
  LONG code = 0;
  return NT_SUCCESS(ZOLVWH_QuerySystemVersion(&code)) ? code : 0;
}

// ClientState is untyped, so the cast is made only for a device carrying this driver's descriptor.
// The result is NULL for a foreign device, and also before the context is attached or after
// removal has cleared it, so callers must test it.
PZOLVCDCBUS_BUS_CONTEXT ZOLVCDCBUS_GetBusContext(PDEVICE_OBJECT Fdo) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Fdo);
  return ext != NULL && ext->Descriptor == &ZOLVCDCBUS_Descriptor ? (PZOLVCDCBUS_BUS_CONTEXT)ext->ClientState : NULL;
}

// The power-policy state is kept only while selective suspend is configured (WhenConfigured) or
// active.
VOID ZOLVCDCBUS_SetPowerPolicyState(PZOLVCDCBUS_BUS_CONTEXT Context, ULONG State, BOOLEAN WhenConfigured) {
  PZOLVUSB_DEVICE_EXTENSION ext = Context->Extension;
  // Start passes TRUE and looks at the configured mode; the stop, query-remove, surprise-removal
  // and removal hooks pass FALSE and look at the mode bits of the current flags. When the chosen
  // test fails, the old state stays as it was.
  BOOLEAN on = WhenConfigured ? (ext->SsConfiguredMode != 0) : ((ZOLVUSB_SsFlags(ext) & ZOLVUSB_SS_MODE_MASK) != 0);
  if (on) InterlockedExchange((LONG volatile *)&Context->PowerPolicyState, (LONG)State);
}

extern "C" NTSTATUS ZOLVCDCBUS_DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  return ZOLVUSB_DriverEntry(&ZOLVCDCBUS_Descriptor, DriverObject, RegistryPath);
}

NTSTATUS ZOLVCDCBUS_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  return ZOLVUSB_AddDevice(&ZOLVCDCBUS_Descriptor, DriverObject, PhysicalDeviceObject);
}

// Fills the create, close, cleanup, read and write slots, so those requests end here and never
// reach the lower driver.
NTSTATUS ZOLVCDCBUS_CompleteInvalidParameter(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  // The constant is returned instead of being read back from the IRP, because the IRP may already
  // be freed once IoCompleteRequest has run.
  return STATUS_INVALID_PARAMETER;
}

// FakeMissingInterfaces of the scenario: placeholder nodes for interface numbers the
// configuration lacks. Only a path that cannot be formatted fails.
static NTSTATUS ZOLVCDCBUS_ReadFakeMissingInterfaces(PZOLVUSB_DEVICE_EXTENSION Extension) {
  ULONG scenario = 0, fake = 0;
  // Without a scenario number there is no path to look under, so this counts as success and the
  // flag stays untouched.
  if (!NT_SUCCESS(ZOLVCDCBUS_ReadScenarioNumber(Extension->PhysicalDeviceObject, &scenario))) return STATUS_SUCCESS;
  UNICODE_STRING path = {0, 0, NULL};
  // Scenario 3, for example, gives Scenarios\scenario_3\FakeMissingInterfaces.
  NTSTATUS status =
      ZOLVUSB_FormatCountedString(&path, TRUE, L"Scenarios\\scenario_%u\\FakeMissingInterfaces", scenario);
  if (NT_SUCCESS(status)) {
    if (NT_SUCCESS(ZOLVCDCBUS_QueryDriverKeyDword(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                                  path.Buffer, &fake)) &&
        fake != 0) {
      // The flag is just on or off: a registry value of 5 also stores 1, while a missing value or
      // 0 leaves the field alone.
      Extension->FakeMissingInterfaces = 1;
    }
  }
  // Reached whether or not formatting worked, which is why path starts out as an empty string with
  // a NULL buffer.
  ZOLVUSB_FreeCountedString(&path);
  return status;
}

NTSTATUS ZOLVCDCBUS_OnDeviceAdded(PDEVICE_OBJECT Fdo) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Fdo);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  // Tells the power manager that this device's power code is pageable, so its power IRPs must
  // arrive at PASSIVE_LEVEL.
  Fdo->Flags |= DO_POWER_PAGABLE;
  PZOLVCDCBUS_BUS_CONTEXT ctx = (PZOLVCDCBUS_BUS_CONTEXT)ZOLVCDCBUS_AllocateZeroed(sizeof(*ctx));
  if (ctx == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = ZOLVCDCBUS_QueryDeviceInstanceId(ext->PhysicalDeviceObject, &ctx->ParentInstanceId);
  if (!NT_SUCCESS(status)) {
    // The context is not attached yet, so removal could not find it and it has to be freed on the
    // spot.
    ExFreePool(ctx);
    return status;
  }
  // From here on the context belongs to the extension. The later error returns free nothing,
  // because ZOLVCDCBUS_OnRemoveDevice finds it through ClientState and releases it.
  ext->ClientState = ctx;
  ctx->Fdo = Fdo;
  ctx->Extension = ext;
  ctx->ExtensionOperations = ext->Descriptor->Extension != NULL ? ext->Descriptor->Extension->ExtensionOperations : NULL;
  KeInitializeEvent(&ctx->Event, NotificationEvent, FALSE);
  ZOLVCDCBUS_InitializeRequestQueue(&ctx->Queue, Fdo, ZOLVCDCBUS_SendQueuedIrp, ZOLVCDCBUS_NoteQueueOwner);

  status = ZOLVUSB_RegisterDeviceInterfaces(Fdo);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVCDCBUS_JoinInstanceTag(ctx);
  if (!NT_SUCCESS(status)) return status;
  status = ZOLVCDCBUS_ReadFakeMissingInterfaces(ext);
  if (!NT_SUCCESS(status)) return status;

  // The fixes never fail the addition.
  ZOLVCDCBUS_ApplyTcpWindowSizeFix(Fdo);
  ZOLVCDCBUS_ApplyTcpWindowSizeOverride(Fdo);
  ZOLVCDCBUS_ApplyMediaCenterFix(Fdo);
  // Unlike the fixes before it, this step can fail the addition.
  status = ZOLVCDCBUS_CloseSystemUpdatesKeys(ctx);
  if (!NT_SUCCESS(status)) return status;

  // Comes after the last error return, so a failed addition never leaves the idle hooks installed.
  // Adding the bit keeps a nonzero mode nonzero (1 becomes 9), so the later test in
  // ZOLVCDCBUS_SetPowerPolicyState still holds.
  if (ext->SsConfiguredMode != 0) {
    ext->SsConfiguredMode |= 0x8;
    ext->SsIsIdle = ZOLVCDCBUS_CanBusIdle;
    ext->SsIdleWorkRoutine = ZOLVCDCBUS_RunIdleWork;
  }
  return STATUS_SUCCESS;
}

// Reads one start policy; a missing or unreadable value is 0.
static ULONG ZOLVCDCBUS_ReadPolicy(PZOLVUSB_DEVICE_EXTENSION Extension, PCWSTR Name) {
  ULONG value = 0;
  if (!NT_SUCCESS(ZOLVUSB_ReadDeviceDword(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, Name, &value)))
    value = 0;
  return value;
}

// Model, then scenario, then the identifiers of every enabled top-level record.
static NTSTATUS ZOLVCDCBUS_BuildFunctions(PDEVICE_OBJECT Fdo, PZOLVCDCBUS_BUS_CONTEXT Context) {
  PZOLVUSB_DEVICE_EXTENSION ext = Context->Extension;
  PZOLVUSB_CONFIGURATION_TREE tree = ext->ConfigurationTree;
  NTSTATUS status = STATUS_SUCCESS;
  // The function list is derived from the selected configuration, so start cannot go on without
  // one.
  if (tree == NULL || tree->CurrentConfiguration == NULL) return STATUS_UNSUCCESSFUL;
  Context->Functions = ZOLVCDCBUS_BuildFunctionList(&status, tree->CurrentConfiguration, Context);
  // A NULL list with a success status is turned into STATUS_UNSUCCESSFUL; otherwise the caller
  // would take the enumeration as good with no list behind it.
  if (Context->Functions == NULL) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  status = ZOLVCDCBUS_ApplyScenarioToFunctions(Fdo, Context->Functions->Absorbed, Context);
  if (!NT_SUCCESS(status)) return status;
  // The head is read after the scenario step, so the walk sees the records and Disabled flags as
  // that step left them.
  PZOLVCDCBUS_FUNCTION first = Context->Functions->Absorbed, f = first;
  if (f == NULL) return STATUS_SUCCESS;
  // The records form a ring, so the walk ends on returning to the first one, not on NULL. A single
  // record whose Next is itself gets exactly one pass.
  do {
    if (!f->Disabled) {
      status = ZOLVCDCBUS_BuildFunctionIds(Fdo, f);
      if (!NT_SUCCESS(status)) return status;
    }
    f = f->Next;
  } while (f != first);
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVCDCBUS_OnStartDevice(PDEVICE_OBJECT Fdo) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Fdo);
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(Fdo);
  if (ext == NULL || ctx == NULL) return STATUS_INVALID_PARAMETER;
  ULONG testMode = 0;
  // A failed read keeps the TestMode already in the context, whereas the policies below fall back
  // to 0.
  if (NT_SUCCESS(ZOLVUSB_ReadDeviceDword(ext->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"TestMode", &testMode)))
    ctx->TestMode = testMode;
  ctx->IdDescriptorHashPolicy = ZOLVCDCBUS_ReadPolicy(ext, L"IdDescriptorHashPolicy");
  ctx->MultipleInstancePolicy = ZOLVCDCBUS_ReadPolicy(ext, L"MultipleInstancePolicy");
  ctx->EnableChildPerTAMode = ZOLVCDCBUS_ReadPolicy(ext, L"EnableChildPerTAMode");
  if (ZOLVCDCBUS_VersionCode(ext) == 1) return STATUS_NOT_SUPPORTED;

  ctx->EnumerationStatus = STATUS_SUCCESS;
  // Stop does not free the list, so a restart finds it and skips the build.
  if (ctx->Functions == NULL) ctx->EnumerationStatus = ZOLVCDCBUS_BuildFunctions(Fdo, ctx);

  // Above 1 the framework leaves arming wait-wake to the children's requests.
  if (ext->WakeEnabled != 0) InterlockedIncrement((LONG volatile *)&ext->WakeEnabled);
  // Passes TRUE so that the configured mode alone decides, whatever the current flags say at this
  // point.
  ZOLVCDCBUS_SetPowerPolicyState(ctx, ZOLVCDCBUS_POLICY_RUNNING, TRUE);
  // With TestMode 1 the device starts even when the enumeration failed, and the real result stays
  // readable in EnumerationStatus. With any other value, such as 0 or 2, the failure is returned
  // and the start fails.
  return ctx->TestMode == 1 ? STATUS_SUCCESS : ctx->EnumerationStatus;
}

NTSTATUS ZOLVCDCBUS_OnStopDevice(PDEVICE_OBJECT Fdo) {
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(Fdo);
  if (ctx == NULL) return STATUS_INVALID_PARAMETER;
  ZOLVCDCBUS_SetPowerPolicyState(ctx, ZOLVCDCBUS_POLICY_STOPPED, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS ZOLVCDCBUS_OnQueryRemove(PDEVICE_OBJECT Fdo) {
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(Fdo);
  if (ctx == NULL) return STATUS_INVALID_PARAMETER;
  ZOLVCDCBUS_SetPowerPolicyState(ctx, ZOLVCDCBUS_POLICY_QUERY_REMOVED, FALSE);
  return STATUS_SUCCESS;
}

// The hardware is gone but the context must survive, since removal still needs it. Interfaces and
// names are withdrawn at once so that no new opens come in through them.
VOID ZOLVCDCBUS_OnSurpriseRemoval(PDEVICE_OBJECT Fdo) {
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(Fdo);
  if (ctx == NULL) return;
  ZOLVCDCBUS_SetPowerPolicyState(ctx, ZOLVCDCBUS_POLICY_GONE, FALSE);
  ZOLVUSB_DisableDeviceInterfaces(Fdo);
  ZOLVUSB_DeleteDeviceNames(ctx->Extension);
}

// Also runs after a failed AddDevice: every step tolerates what was never made.
VOID ZOLVCDCBUS_OnRemoveDevice(PDEVICE_OBJECT Fdo) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Fdo);
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(Fdo);
  // Covers an addition that failed before the context was attached: it has already freed its own
  // memory, so nothing is left to undo.
  if (ext == NULL || ctx == NULL) return;
  ZOLVCDCBUS_SetPowerPolicyState(ctx, ZOLVCDCBUS_POLICY_REMOVED, FALSE);
  ZOLVCDCBUS_ReleaseChildPdos(Fdo);
  // Has to come before the frees below, while the context and its ParentInstanceId are still
  // intact.
  ZOLVCDCBUS_LeaveInstanceTag(ctx);
  if (ctx->ParentInstanceId != NULL) ExFreePool(ctx->ParentInstanceId);
  ctx->ParentInstanceId = NULL;
  ZOLVCDCBUS_FreeFunctionList(ctx->Functions);
  ctx->Functions = NULL;
  ZOLVCDCBUS_CloseSystemUpdatesKeys(ctx);
  // After a surprise removal this is the second call for the same device.
  ZOLVUSB_DisableDeviceInterfaces(Fdo);
  ExFreePool(ctx);
  // With the pointer cleared, ZOLVCDCBUS_GetBusContext answers NULL and a repeated removal stops
  // at the check above instead of freeing twice.
  ext->ClientState = NULL;
}

// Offers no interface of its own: it leaves the IRP untouched, neither completing it nor passing
// it down, and reports that through the status alone.
NTSTATUS ZOLVCDCBUS_OnQueryInterface(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack) {
  return STATUS_UNSUCCESSFUL;
}
