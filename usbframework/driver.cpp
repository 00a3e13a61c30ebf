// Driver entry: the framework takes over the driver object's entries from the client's
// DriverEntry, creates the driver context on the first AddDevice, builds each device in a fixed
// order of steps, and routes every request to the per-device dispatch table of its target.
#include "usbframework/zolvusb.h"

// Completes the request with the given status and hands that status back, so a dispatch routine
// can reject a request in a single return statement. Information is zeroed because the I/O manager
// reads it as a byte count for many requests. After this call the IRP no longer belongs to the
// caller and must not be touched.
static NTSTATUS ZOLVUSB_FailIrp(PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

// The entry of every major function no wrapper took: pass the request down. PASSIVE_LEVEL or
// DISPATCH_LEVEL.
NTSTATUS ZOLVUSB_DefaultDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return ZOLVUSB_FailIrp(Irp, STATUS_INVALID_PARAMETER);
  // Only a caller at raised IRQL is refused here when the device is not in D0. A request at lower
  // IRQL goes down whatever the power state.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL && ext->DevicePowerState != PowerDeviceD0) {
    return ZOLVUSB_FailIrp(Irp, STATUS_DEVICE_NOT_READY);
  }
  if (ext->LowerDeviceObject == NULL) return ZOLVUSB_FailIrp(Irp, STATUS_INVALID_PARAMETER);
  // Skipping hands this driver's own stack location to the lower driver, so no completion routine
  // can be set on this path. Once IoCallDriver runs, the IRP belongs to the lower driver and only
  // the returned status may be used.
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(ext->LowerDeviceObject, Irp);
}

// A device without a lower device object (a bus child whose bus has gone) still reaches the
// entries its driver gave it in place of the framework's: those serve the request themselves,
// while the framework's own wrappers would pass it down.
static BOOLEAN ZOLVUSB_EntryNeedsLowerDevice(PZOLVUSB_DEVICE_EXTENSION Extension, UCHAR Major) {
  // Pointer equality is the test: an entry equal to the one saved from the driver object was not
  // replaced for this device. If a bus child replaces only its IRP_MJ_PNP entry, its PnP requests
  // get through without a lower device while its reads are failed by ZOLVUSB_Route.
  return Extension->DriverContext == NULL || Extension->DispatchTable[Major] == Extension->DriverContext->SavedDispatch[Major];
}

// Common path behind the routing stubs. It finds the target's extension, checks the request
// against it and then calls the device's own table entry. A request that fails a check is
// completed here with STATUS_INVALID_PARAMETER, so the table entries can rely on a non-NULL
// extension.
static NTSTATUS ZOLVUSB_Route(UCHAR Major, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL || Major >= ZOLVUSB_MAJOR_COUNT || ext->DispatchTable[Major] == NULL) {
    return ZOLVUSB_FailIrp(Irp, STATUS_INVALID_PARAMETER);
  }
  // With a lower device, the IRP must have at least as many stack locations as that device's stack
  // is deep: a StackSize of 3 rejects a StackCount of 2 and accepts 3. Without one, only entries
  // that serve the request themselves may run.
  if (ext->LowerDeviceObject != NULL ? Irp->StackCount < ext->LowerDeviceObject->StackSize
                                     : ZOLVUSB_EntryNeedsLowerDevice(ext, Major)) {
    return ZOLVUSB_FailIrp(Irp, STATUS_INVALID_PARAMETER);
  }
  return ext->DispatchTable[Major](DeviceObject, Irp);
}

// Takes the major function from the current stack location, so one entry can serve any major
// function. The stubs below have theirs fixed at compile time.
NTSTATUS ZOLVUSB_RouteAny(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVUSB_Route(IoGetCurrentIrpStackLocation(Irp)->MajorFunction, DeviceObject, Irp);
}

// The driver object's table holds plain function pointers that receive no index, so each major
// function gets its own stub that supplies the number to ZOLVUSB_Route.
#define ZOLVUSB_ROUTE_STUB(name, major) \
  extern "C" NTSTATUS name(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return ZOLVUSB_Route(major, DeviceObject, Irp); }
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteCreate, IRP_MJ_CREATE)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteCreateNamedPipe, IRP_MJ_CREATE_NAMED_PIPE)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteClose, IRP_MJ_CLOSE)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteRead, IRP_MJ_READ)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteWrite, IRP_MJ_WRITE)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteQueryInformation, IRP_MJ_QUERY_INFORMATION)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteSetInformation, IRP_MJ_SET_INFORMATION)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteQueryEa, IRP_MJ_QUERY_EA)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteSetEa, IRP_MJ_SET_EA)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteFlushBuffers, IRP_MJ_FLUSH_BUFFERS)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteQueryVolumeInformation, IRP_MJ_QUERY_VOLUME_INFORMATION)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteSetVolumeInformation, IRP_MJ_SET_VOLUME_INFORMATION)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteDirectoryControl, IRP_MJ_DIRECTORY_CONTROL)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteFileSystemControl, IRP_MJ_FILE_SYSTEM_CONTROL)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteDeviceControl, IRP_MJ_DEVICE_CONTROL)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteInternalDeviceControl, IRP_MJ_INTERNAL_DEVICE_CONTROL)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteShutdown, IRP_MJ_SHUTDOWN)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteLockControl, IRP_MJ_LOCK_CONTROL)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteCleanup, IRP_MJ_CLEANUP)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteCreateMailslot, IRP_MJ_CREATE_MAILSLOT)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteQuerySecurity, IRP_MJ_QUERY_SECURITY)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteSetSecurity, IRP_MJ_SET_SECURITY)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RoutePower, IRP_MJ_POWER)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteSystemControl, IRP_MJ_SYSTEM_CONTROL)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteDeviceChange, IRP_MJ_DEVICE_CHANGE)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteQueryQuota, IRP_MJ_QUERY_QUOTA)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RouteSetQuota, IRP_MJ_SET_QUOTA)
ZOLVUSB_ROUTE_STUB(ZOLVUSB_RoutePnp, IRP_MJ_PNP)

extern "C" const PDRIVER_DISPATCH ZOLVUSB_RouteTable[ZOLVUSB_MAJOR_COUNT] = {
    ZOLVUSB_RouteCreate,
    ZOLVUSB_RouteCreateNamedPipe,
    ZOLVUSB_RouteClose,
    ZOLVUSB_RouteRead,
    ZOLVUSB_RouteWrite,
    ZOLVUSB_RouteQueryInformation,
    ZOLVUSB_RouteSetInformation,
    ZOLVUSB_RouteQueryEa,
    ZOLVUSB_RouteSetEa,
    ZOLVUSB_RouteFlushBuffers,
    ZOLVUSB_RouteQueryVolumeInformation,
    ZOLVUSB_RouteSetVolumeInformation,
    ZOLVUSB_RouteDirectoryControl,
    ZOLVUSB_RouteFileSystemControl,
    ZOLVUSB_RouteDeviceControl,
    ZOLVUSB_RouteInternalDeviceControl,
    ZOLVUSB_RouteShutdown,
    ZOLVUSB_RouteLockControl,
    ZOLVUSB_RouteCleanup,
    ZOLVUSB_RouteCreateMailslot,
    ZOLVUSB_RouteQuerySecurity,
    ZOLVUSB_RouteSetSecurity,
    ZOLVUSB_RoutePower,
    ZOLVUSB_RouteSystemControl,
    ZOLVUSB_RouteDeviceChange,
    ZOLVUSB_RouteQueryQuota,
    ZOLVUSB_RouteSetQuota,
    ZOLVUSB_RoutePnp,
};
// ZOLVUSB_CreateDriverContext copies the table by index, so the rows must follow the numeric order
// of the IRP_MJ codes, from IRP_MJ_CREATE at 0 to IRP_MJ_PNP at 27. The assertion ties the table's
// size to the last code; the order of the rows has to be kept by hand.
static_assert(IRP_MJ_PNP == ZOLVUSB_MAJOR_COUNT - 1, "one routing stub per major function");

// PASSIVE_LEVEL, from the client's DriverEntry.
NTSTATUS ZOLVUSB_DriverEntry(PCZOLVUSB_CLIENT_DESCRIPTOR Descriptor, PDRIVER_OBJECT DriverObject,
                             PUNICODE_STRING RegistryPath) {
  // The version is queried before the driver object is touched, so a failure here leaves its
  // entries as they were.
  LONG code = 0;
  NTSTATUS status = ZOLVWH_QuerySystemVersion(&code);
  if (!NT_SUCCESS(status)) return status;
  // Every entry first gets the pass-down routine. The lines below then replace just those for
  // which the client supplied a callback, so a missing callback means the request goes to the
  // lower device.
  for (ULONG i = 0; i < ZOLVUSB_MAJOR_COUNT; i++) DriverObject->MajorFunction[i] = ZOLVUSB_DefaultDispatch;
  DriverObject->DriverUnload = ZOLVUSB_DriverUnload;
  DriverObject->DriverExtension->AddDevice = Descriptor->AddDevice;

  PDRIVER_DISPATCH *entry = DriverObject->MajorFunction;
  // Version code 1 selects the legacy power and PnP callbacks and their wrappers. Only the
  // callback of the running version counts: a descriptor with Power but no PowerLegacy keeps the
  // default entry when the code is 1.
  const BOOLEAN legacy = code == 1 ? TRUE : FALSE;
  if (Descriptor->Create) entry[IRP_MJ_CREATE] = ZOLVUSB_DispatchCreate;
  if (Descriptor->Close) entry[IRP_MJ_CLOSE] = ZOLVUSB_DispatchClose;
  if (Descriptor->Cleanup) entry[IRP_MJ_CLEANUP] = ZOLVUSB_DispatchCleanup;
  if (Descriptor->DeviceControl) entry[IRP_MJ_DEVICE_CONTROL] = ZOLVUSB_DispatchDeviceControl;
  if (Descriptor->InternalDeviceControl) entry[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ZOLVUSB_DispatchInternalDeviceControl;
  if (legacy ? Descriptor->PowerLegacy != NULL : Descriptor->Power != NULL) {
    entry[IRP_MJ_POWER] = legacy ? ZOLVUSB_DispatchPowerLegacy : ZOLVUSB_DispatchPower;
  }
  if (legacy ? Descriptor->PnpLegacy != NULL : Descriptor->Pnp != NULL) {
    entry[IRP_MJ_PNP] = legacy ? ZOLVUSB_DispatchPnpLegacy : ZOLVUSB_DispatchPnp;
  }
  if (Descriptor->Read) entry[IRP_MJ_READ] = ZOLVUSB_DispatchRead;
  if (Descriptor->Write) entry[IRP_MJ_WRITE] = ZOLVUSB_DispatchWrite;
  if (Descriptor->QueryInformation) entry[IRP_MJ_QUERY_INFORMATION] = ZOLVUSB_DispatchQueryInformation;
  if (Descriptor->SetInformation) entry[IRP_MJ_SET_INFORMATION] = ZOLVUSB_DispatchSetInformation;
  // This wrapper needs both the callback and a version code within the range for system control;
  // otherwise the request is passed down.
  if (Descriptor->SystemControl && ZOLVUSB_VersionIn(code, ZOLVUSB_VERSION_SYSTEM_CONTROL)) {
    entry[IRP_MJ_SYSTEM_CONTROL] = ZOLVUSB_DispatchSystemControl;
  }
  if (Descriptor->FlushBuffers) entry[IRP_MJ_FLUSH_BUFFERS] = ZOLVUSB_DispatchFlushBuffers;
  // Runs last, when the table is complete, so the client can still change entries. Whatever it
  // leaves there is what ZOLVUSB_CreateDriverContext saves on the first AddDevice.
  return Descriptor->DriverInit(DriverObject, RegistryPath);
}

// The context is found through the driver's device list, not through a global: any device whose
// extension points to it will do. NULL therefore means that no present device carries a context,
// and ZOLVUSB_AddDevice creates one.
static PZOLVUSB_DRIVER_CONTEXT ZOLVUSB_FindDriverContext(PDRIVER_OBJECT DriverObject) {
  for (PDEVICE_OBJECT d = DriverObject->DeviceObject; d != NULL; d = d->NextDevice) {
    PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(d);
    if (ext != NULL && ext->DriverContext != NULL) return ext->DriverContext;
  }
  return NULL;
}

// Gives the driver object's entries back and frees a context that no device uses.
static VOID ZOLVUSB_DropUnusedContext(PZOLVUSB_DRIVER_CONTEXT Context) {
  // ZOLVUSB_AddDevice also calls this with a context it found on another device. The count keeps
  // such a context, and the routing entries, in place.
  if (Context->DeviceCount != 0) return;
  // The entries must be restored before the pool is freed, since SavedDispatch lives in the
  // context. Without the restore, the next ZOLVUSB_CreateDriverContext would save the routing
  // stubs as if they were the driver's own entries.
  for (ULONG i = 0; i < ZOLVUSB_MAJOR_COUNT; i++) Context->DriverObject->MajorFunction[i] = Context->SavedDispatch[i];
  ExFreePool(Context);
}

// Allocates the context, swaps the driver object's entries for the routing stubs and lets the
// client complete the context. On failure the entries are restored, the memory is freed and
// *Context stays NULL.
static NTSTATUS ZOLVUSB_CreateDriverContext(PCZOLVUSB_CLIENT_DESCRIPTOR Descriptor, PDRIVER_OBJECT DriverObject,
                                            PZOLVUSB_DRIVER_CONTEXT *Context) {
  PZOLVUSB_DRIVER_CONTEXT ctx =
      (PZOLVUSB_DRIVER_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(ZOLVUSB_DRIVER_CONTEXT), ZOLVUSB_POOL_TAG);
  *Context = NULL;
  if (ctx == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(ctx, sizeof(*ctx));
  ctx->DriverObject = DriverObject;
  ctx->DeviceCount = 0;
  InitializeListHead(&ctx->DeviceList);
  // Each entry is saved before it is overwritten. From here on, new requests to this driver enter
  // through the stubs.
  for (ULONG i = 0; i < ZOLVUSB_MAJOR_COUNT; i++) {
    ctx->SavedDispatch[i] = DriverObject->MajorFunction[i];
    DriverObject->MajorFunction[i] = ZOLVUSB_RouteTable[i];
  }
  // These routines are looked up at run time and the lookup results are not checked here. The
  // zeroed context leaves a pointer NULL if nothing is stored, which is why ZOLVUSB_SetUpDevice
  // tests PoSetPowerState before calling it.
  ZOLVWH_FindPoCallDriver(&ctx->PoCallDriver);
  ZOLVWH_FindPoStartNextPowerIrp(&ctx->PoStartNextPowerIrp);
  ZOLVWH_FindPoRequestPowerIrp(&ctx->PoRequestPowerIrp);
  ZOLVWH_FindPoSetPowerState(&ctx->PoSetPowerState);
  NTSTATUS status = ZOLVWH_QuerySystemVersion(&ctx->VersionCode);
  // The client sees the context only after the version code is known. If it refuses, the context
  // is dropped, its DeviceCount having been set to 0 above.
  if (NT_SUCCESS(status)) status = Descriptor->DriverContextCreated(ctx);
  if (!NT_SUCCESS(status)) {
    ZOLVUSB_DropUnusedContext(ctx);
    return status;
  }
  *Context = ctx;
  return STATUS_SUCCESS;
}

// Valid only after ZOLVUSB_ReadDeviceParameters has filled Parameters, which is NULL until then.
// Row is an index in the order of ZOLVUSB_FrameworkParameterTable.
static ULONG ZOLVUSB_Param(PZOLVUSB_DEVICE_EXTENSION Extension, ULONG Row) { return Extension->Parameters[Row].Value; }

// Steps 3 to 14 of adding a device, on a device object that exists. PASSIVE_LEVEL.
static NTSTATUS ZOLVUSB_SetUpDevice(PCZOLVUSB_CLIENT_DESCRIPTOR Descriptor, PDEVICE_OBJECT DeviceObject,
                                    PDEVICE_OBJECT PhysicalDeviceObject) {
  // The extension must already carry its driver context, because the version code read through it
  // decides which of the steps below apply.
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVUSB_DRIVER_CONTEXT ctx = ext->DriverContext;
  const LONG code = ctx->VersionCode;

  ext->Descriptor = Descriptor;
  // Both pointers are cleared before the first step that can fail, so an early return leaves NULL,
  // not garbage, for the teardown in ZOLVUSB_AddDevice.
  ext->Parameters = NULL;
  ext->History.Ring = NULL;
  KeInitializeMutex(&ext->PowerMutex, 0);
  KeInitializeSpinLock(&ext->SsIdleLock);
  ext->DisconnectHook = NULL;
  DeviceObject->Flags |= DO_BUFFERED_IO;
  // DO_POWER_PAGABLE asks the power manager to send this device its power requests at
  // PASSIVE_LEVEL. It is left off for version code 1.
  if (code != 1) DeviceObject->Flags |= DO_POWER_PAGABLE;
  ext->PhysicalDeviceObject = PhysicalDeviceObject;
  ext->ValidTag = ZOLVUSB_POOL_TAG;
  // Until AddDevice ends every request is held; the gate stays closed until the device starts.
  ext->HoldMask = 0xFFFFFFFF;
  ext->RequestGate = ZOLVUSB_GATE_HOLD;
  InitializeListHead(&ext->HeldList);
  KeInitializeSpinLock(&ext->PowerLock);
  // IdleEvent starts signaled because no request is outstanding yet. The two removal events start
  // unsignaled and, being notification events, stay signaled once set until they are reset.
  KeInitializeEvent(&ext->IdleEvent, NotificationEvent, TRUE);
  KeInitializeEvent(&ext->RemovedEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&ext->SurpriseRemovedEvent, NotificationEvent, FALSE);
  KeInitializeSpinLock(&ext->History.Lock);

  NTSTATUS status = ZOLVUSB_ReadDeviceParameters(&ext->Parameters, ZOLVUSB_FrameworkParameterTable,
                                                 ZOLVUSB_PARAM_COUNT, PhysicalDeviceObject);
  if (!NT_SUCCESS(status)) return status;

  ext->History.Ring = (PZOLVUSB_HISTORY_RING)ExAllocatePoolWithTag(NonPagedPool, sizeof(ZOLVUSB_HISTORY_RING),
                                                                   ZOLVUSB_HISTORY_TAG);
  if (ext->History.Ring == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(ext->History.Ring, sizeof(ZOLVUSB_HISTORY_RING));
  ext->History.Index = 0;

  ZOLVUSB_InitWorkTimer(&ext->PortCheckTimer, ZOLVUSB_PortCheckTimerCallback, ext, ext);
  ext->PortCheckTimerReady = TRUE;

  ULONG interval = ZOLVUSB_Param(ext, ZOLVUSB_PARAM_MINIMUM_INT_PIPE_INTERVAL);
  // Values above 32 are cut to 32, so a configured 100 becomes 32 while 8 stays 8.
  ext->MinimumInterruptInterval = interval > 32 ? 32 : interval;
  // For version codes of 4 and up, a value that cannot be read counts as 0 and does not fail the
  // device.
  if (code >= 4) {
    ULONG v = 0;
    ext->EnableCR3329 = NT_SUCCESS(ZOLVUSB_ReadDeviceDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                                           L"EnableCR3329", &v))
                            ? v
                            : 0;
  }
  ext->AllowRemoteWakeup = ZOLVUSB_Param(ext, ZOLVUSB_PARAM_ALLOW_REMOTE_WAKEUP);
  if (code >= 5) {
    ULONG mode = ZOLVUSB_Param(ext, ZOLVUSB_PARAM_ENABLE_SELECTIVE_SUSPEND);
    // A nonzero mode with none of the bits 0xE set gets bit 0x2 added: 1 becomes 3, while 4 stays
    // 4. Zero stays zero and skips the whole selective suspend setup below.
    if (mode != 0 && (mode & 0xE) == 0) mode |= 0x2;
    ext->SsConfiguredMode = mode;
    if (mode != 0) {
      ULONG idle = ZOLVUSB_Param(ext, ZOLVUSB_PARAM_SS_IDLE_DETECTION_INTERVAL);
      // An interval outside 1000 to 60000 is replaced by 5000, not clamped to the nearer limit:
      // 500 and 90000 both give 5000.
      ext->SsIdleIntervalMs = (idle > 60000 || idle < 1000) ? 5000 : idle;
      ZOLVUSB_InitTimer(&ext->IdleTimer, ZOLVUSB_IdleTimerCallback, DeviceObject, ext);
      // The four events start signaled, since no idle work, resume, suspend or idle request is
      // pending and a wait on them must not block.
      KeInitializeEvent(&ext->SsIdleWorkDoneEvent, NotificationEvent, TRUE);
      KeInitializeEvent(&ext->SsResumeDoneEvent, NotificationEvent, TRUE);
      KeInitializeEvent(&ext->SsSuspendPowerEvent, NotificationEvent, TRUE);
      KeInitializeEvent(&ext->SsIdleRequestDoneEvent, NotificationEvent, TRUE);
      ext->SsIsIdle = ZOLVUSB_IsIdle;
      ext->SsIdleWorkRoutine = ZOLVUSB_IdleWorkItemRoutine;
      ext->SsResumeWorkRoutine = ZOLVUSB_ResumeWorkItemRoutine;
    }
  }
  ext->RemovableChildren = ZOLVUSB_Param(ext, ZOLVUSB_PARAM_REMOVABLE_CHILDREN);
  ext->EnableCR6394 = ZOLVUSB_Param(ext, ZOLVUSB_PARAM_ENABLE_CR6394);

  ext->RequestCount = 0;
  ext->PowerHeldCount = 0;
  // Allocated now, so that a shortage of memory fails AddDevice instead of appearing when the
  // device has to be removed.
  ext->RemovalWorkItem = (PWORK_QUEUE_ITEM)ExAllocatePoolWithTag(NonPagedPool, sizeof(WORK_QUEUE_ITEM), ZOLVUSB_POOL_TAG);
  if (ext->RemovalWorkItem == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  ExInitializeWorkItem(ext->RemovalWorkItem, ZOLVUSB_RemoveWorkItemRoutine, ext);
  ext->RemovalQueuedCount = 0;

  // Once attached, the device is part of the stack and requests can arrive, so the hold mask, held
  // list, locks and events had to be ready first. The pointer returned is where
  // ZOLVUSB_DefaultDispatch sends requests.
  ext->LowerDeviceObject = IoAttachDeviceToDeviceStack(DeviceObject, PhysicalDeviceObject);
  if (ext->LowerDeviceObject == NULL) return STATUS_UNSUCCESSFUL;

  // The device is taken to be in D0 from the start, and the power manager is told so where
  // PoSetPowerState was found. ZOLVUSB_DefaultDispatch relies on this state for callers at
  // DISPATCH_LEVEL.
  ext->SystemPowerState = PowerSystemWorking;
  ext->DevicePowerState = PowerDeviceD0;
  ext->RequestedDevicePowerState = PowerDeviceD0;
  if (ctx->PoSetPowerState != NULL) {
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    ctx->PoSetPowerState(DeviceObject, DevicePowerState, d0);
  }

  // Version code 1 fills a capabilities structure of its own. SuspendDeviceState is derived only
  // on the other path.
  if (code == 1) {
    status = ZOLVUSB_QueryCapabilitiesLegacy(DeviceObject, &ext->CapabilitiesLegacy);
  } else {
    status = ZOLVUSB_QueryCapabilities(DeviceObject, &ext->Capabilities);
    if (NT_SUCCESS(status)) ext->SuspendDeviceState = ZOLVUSB_SuspendStateFromCapabilities(&ext->Capabilities);
  }
  if (!NT_SUCCESS(status)) return status;

  ULONG timeout = 0, timeoutDbg = 0;
  if (!NT_SUCCESS(ZOLVUSB_ReadDeviceDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"EnableCUSBDTimeout", &timeout))) {
    timeout = 0;
  }
  // The timeout is capped at 120000 and multiplied by 10000 in 64 bits: 5000 gives 50000000. When
  // it is 0 or unreadable, UsbCallTimeout is not written here.
  if (timeout > 120000) timeout = 120000;
  ext->EnableCUSBDTimeout = timeout;
  if (timeout != 0) ext->UsbCallTimeout = (LONGLONG)timeout * 10000;
  if (!NT_SUCCESS(ZOLVUSB_ReadDeviceDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"EnableCUSBDTimeoutDbg",
                                          &timeoutDbg))) {
    timeoutDbg = 0;
  }
  ext->EnableCUSBDTimeoutDbg = timeoutDbg;

  // Set before the callback, so the flag is TRUE even when DeviceAdded fails and the device is
  // torn down.
  ext->ClientDeviceAdded = TRUE;
  status = Descriptor->DeviceAdded(DeviceObject);
  if (!NT_SUCCESS(status)) return status;

  // Clearing this flag opens the device to further attachments and opens, so it waits until the
  // client has accepted the device.
  DeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
  // The override is read after DeviceAdded, so a mask the client stores there takes effect. Zero
  // means no override, hence an empty mask cannot be requested this way.
  ext->HoldMask = ext->HoldMaskOverride != 0 ? ext->HoldMaskOverride : ZOLVUSB_DEFAULT_HOLD_MASK;
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, from the client's AddDevice. Any failure deletes what was built.
NTSTATUS ZOLVUSB_AddDevice(PCZOLVUSB_CLIENT_DESCRIPTOR Descriptor, PDRIVER_OBJECT DriverObject,
                           PDEVICE_OBJECT PhysicalDeviceObject) {
  // Later devices of the same driver share the context found here, so saving and replacing the
  // driver object's entries happens only when none exists.
  PZOLVUSB_DRIVER_CONTEXT ctx = ZOLVUSB_FindDriverContext(DriverObject);
  NTSTATUS status;
  if (ctx == NULL) {
    status = ZOLVUSB_CreateDriverContext(Descriptor, DriverObject, &ctx);
    if (!NT_SUCCESS(status)) return status;
  }
  PDEVICE_OBJECT deviceObject = NULL;
  status = ZOLVUSB_CreateDeviceObject(DriverObject, PhysicalDeviceObject, &deviceObject, ctx, Descriptor);
  // Without a device object there is nothing to tear down except a context nobody uses. A success
  // status is turned into a failure, so the caller is never told that a device was added.
  if (deviceObject == NULL) {
    if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
    ZOLVUSB_DropUnusedContext(ctx);
    return status;
  }
  // Without a physical device object there is no stack to attach to. The new device object is torn
  // down again and the call still reports success.
  if (NT_SUCCESS(status) && PhysicalDeviceObject == NULL) {
    ZOLVUSB_StopDeviceFinal(deviceObject);
    ZOLVUSB_DeleteDevice(deviceObject);
    return STATUS_SUCCESS;
  }
  if (NT_SUCCESS(status)) status = ZOLVUSB_SetUpDevice(Descriptor, deviceObject, PhysicalDeviceObject);
  // Covers a failed creation that still returned an object as well as any failed setup step, so
  // ZOLVUSB_SetUpDevice can simply return without undoing its work.
  if (!NT_SUCCESS(status)) {
    ZOLVUSB_StopDeviceFinal(deviceObject);
    ZOLVUSB_DeleteDevice(deviceObject);
  }
  return status;
}

// PASSIVE_LEVEL.
VOID ZOLVUSB_DriverUnload(PDRIVER_OBJECT DriverObject) {
  PDEVICE_OBJECT d = DriverObject->DeviceObject;
  while (d != NULL) {
    // The link is read first, because the device object may be gone after ZOLVUSB_DeleteDevice.
    PDEVICE_OBJECT next = d->NextDevice;
    ZOLVUSB_StopDeviceFinal(d);
    ZOLVUSB_DeleteDevice(d);
    d = next;
  }
}
