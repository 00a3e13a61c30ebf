// Child power and wait-wake. The children share one physical device, whose power belongs to the
// bus device: a child records the device power state it is given, its return to D0 is held while
// the bus device is not in D0 (and a D0 of the bus device is asked for a child that selective
// suspend idled), and the children's wait-wake requests become one wait-wake request of the bus
// device, whose completion completes every child's.
//
// Each parked IRP is taken out of its slot by interlocked exchange, and the path that takes it
// completes it. A child PDO completes its power IRPs itself, starting the next one first.
#include "ze88bus/ze88bus.h"

#define ZOLVCDCBUS_LOG_CHILD_POWER 0x500
#define ZOLVCDCBUS_LOG_RELEASE_PARKED 0x501
#define ZOLVCDCBUS_LOG_BUS_D0 0x502
#define ZOLVCDCBUS_LOG_CANCEL_IDLE 0x503
#define ZOLVCDCBUS_LOG_CHILD_WAIT_WAKE 0x504
#define ZOLVCDCBUS_LOG_ARM_BUS_WAKE 0x505
#define ZOLVCDCBUS_LOG_BUS_WAKE_DONE 0x506
#define ZOLVCDCBUS_LOG_WAKE_POWER_UP 0x507

static VOID ZOLVCDCBUS_StartNextPowerIrp(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp) {
  PZOLVUSB_DRIVER_CONTEXT ctx = Child->DriverContext;
  if (ctx != NULL && ctx->PoStartNextPowerIrp != NULL) ctx->PoStartNextPowerIrp(Irp);
}

static NTSTATUS ZOLVCDCBUS_CompleteChildPowerIrp(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, NTSTATUS Status) {
  ZOLVCDCBUS_StartNextPowerIrp(Child, Irp);
  Irp->IoStatus.Status = Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

// Tells the power manager the child's new state when it changes, and records it.
static VOID ZOLVCDCBUS_SetChildDeviceState(PZOLVUSB_DEVICE_EXTENSION Child, DEVICE_POWER_STATE State) {
  PZOLVUSB_DRIVER_CONTEXT ctx = Child->DriverContext;
  if (State != Child->DevicePowerState && ctx != NULL && ctx->PoSetPowerState != NULL) {
    POWER_STATE state;
    state.DeviceState = State;
    ctx->PoSetPowerState(Child->DeviceObject, DevicePowerState, state);
  }
  Child->PreviousDevicePowerState = Child->DevicePowerState;
  Child->DevicePowerState = State;
}

static BOOLEAN ZOLVCDCBUS_HoldsChildD0(PZOLVUSB_DEVICE_EXTENSION Bus) {
  return ZOLVCDCBUS_VersionCode(Bus) >= 7 && Bus->Parameters != NULL &&
                 Bus->Parameters[ZOLVUSB_PARAM_ENABLE_CR3840].Value != 0
             ? TRUE
             : FALSE;
}

static BOOLEAN ZOLVCDCBUS_InD0(PZOLVUSB_DEVICE_EXTENSION Bus) { return Bus->DevicePowerState == PowerDeviceD0; }

// The bus device is powering down or staying down (a suspend request of its own is pending).
static BOOLEAN ZOLVCDCBUS_BusGoingDown(PZOLVUSB_DEVICE_EXTENSION Bus) {
  ULONG pending = Bus->SsPendingDeviceRequest;
  return pending != PowerDeviceUnspecified && pending != PowerDeviceD0 ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------
// Parked D0 requests

VOID ZOLVCDCBUS_CompleteParkedChildPowerIrp(PZOLVUSB_DEVICE_EXTENSION Child, PZOLVCDCBUS_FUNCTION Function,
                                            ULONG Code, NTSTATUS Status) {
  PIRP irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Function->ParkedPowerIrp, NULL);
  if (irp == NULL) return;
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_ChildBusContext(Child);
  if (ctx != NULL) InterlockedDecrement(&ctx->ParkedSetPowerCount);
  ZOLVUSB_LogIrp(&Child->History, irp, Code, (ULONG64)(ULONG)Status, ZOLVCDCBUS_LOG_RELEASE_PARKED);
  // A failed return of the bus device still leaves the child recorded in the state it asked for.
  ZOLVCDCBUS_SetChildDeviceState(Child, IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState);
  irp->IoStatus.Information = 0;
  ZOLVCDCBUS_CompleteChildPowerIrp(Child, irp, Status);
}

VOID ZOLVCDCBUS_CompleteParkedChildPowerIrps(PZOLVCDCBUS_BUS_CONTEXT Context, NTSTATUS Status, ULONG Code) {
  ZOLVCDCBUS_FOR_EACH_FUNCTION(Context, f) {
    PDEVICE_OBJECT pdo = f->ChildDevice;
    if (pdo != NULL) ZOLVCDCBUS_CompleteParkedChildPowerIrp(ZOLVUSB_Extension(pdo), f, Code, Status);
  }
}

// The count goes up before the IRP is in its slot, so a release never takes the count below the
// number of parked requests the idle work tests.
VOID ZOLVCDCBUS_ParkChildPowerIrp(PZOLVUSB_DEVICE_EXTENSION Child, PZOLVCDCBUS_FUNCTION Function, PIRP Irp) {
  ZOLVCDCBUS_CompleteParkedChildPowerIrp(Child, Function, 1, STATUS_SUCCESS);
  IoMarkIrpPending(Irp);
  InterlockedIncrement(&ZOLVCDCBUS_ChildBusContext(Child)->ParkedSetPowerCount);
  InterlockedExchangePointer((PVOID volatile *)&Function->ParkedPowerIrp, Irp);
}

// Parks the request and releases it at once when the bus device has reached D0 meanwhile.
static VOID ZOLVCDCBUS_ParkUntilBusD0(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVUSB_DEVICE_EXTENSION Child,
                                      PZOLVCDCBUS_FUNCTION Function, PIRP Irp) {
  ZOLVCDCBUS_ParkChildPowerIrp(Child, Function, Irp);
  if (ZOLVCDCBUS_InD0(Context->Extension)) ZOLVCDCBUS_CompleteParkedChildPowerIrps(Context, STATUS_SUCCESS, 2);
}

// ---------------------------------------------------------------------------------------------
// D0 of the bus device on a child's behalf

VOID ZOLVCDCBUS_OnBusD0Complete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                PVOID Context, PIO_STATUS_BLOCK IoStatus) {
  PZOLVUSB_DEVICE_EXTENSION bus = (PZOLVUSB_DEVICE_EXTENSION)Context;
  NTSTATUS status = IoStatus->Status;
  ZOLVUSB_LogPowerRequest(&bus->History, bus->DeviceObject, DeviceObject, DevicePowerState, MinorFunction,
                          PowerState.DeviceState, (ULONG64)(ULONG)status, ZOLVCDCBUS_LOG_BUS_D0);
  ZOLVUSB_IdlePowerUpDone(DeviceObject, MinorFunction, PowerState, Context, IoStatus);
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(bus->DeviceObject);
  if (ctx != NULL && ZOLVCDCBUS_InD0(bus)) ZOLVCDCBUS_CompleteParkedChildPowerIrps(ctx, status, 3);
}

VOID ZOLVCDCBUS_RequestBusD0(PZOLVUSB_DEVICE_EXTENSION Bus) {
  if (ZOLVCDCBUS_InD0(Bus)) return;
  KeClearEvent(&Bus->SsSuspendPowerEvent);
  if (ZOLVUSB_RequestPowerUp(Bus, ZOLVCDCBUS_OnBusD0Complete, ZOLVCDCBUS_LOG_BUS_D0)) return;
  KeSetEvent(&Bus->SsSuspendPowerEvent, IO_NO_INCREMENT, FALSE);
  // Nothing will bring the bus device back for the parked requests: they end with the failure
  // rather than wait for ever.
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(Bus->DeviceObject);
  if (ctx != NULL) ZOLVCDCBUS_CompleteParkedChildPowerIrps(ctx, STATUS_INSUFFICIENT_RESOURCES, 4);
}

// ---------------------------------------------------------------------------------------------
// Child power dispatch

static NTSTATUS ZOLVCDCBUS_ChildSetDevicePower(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVUSB_DEVICE_EXTENSION Child,
                                               PZOLVCDCBUS_FUNCTION Function, PIRP Irp, DEVICE_POWER_STATE State) {
  PZOLVUSB_DEVICE_EXTENSION bus = Context->Extension;
  if (State == PowerDeviceD0) {
    BOOLEAN hold = ZOLVCDCBUS_HoldsChildD0(bus) && !ZOLVCDCBUS_InD0(bus) &&
                   (ZOLVUSB_SsFlags(bus) == 0 || bus->SsPendingDeviceRequest != (ULONG)bus->SuspendDeviceState);
    BOOLEAN parked = FALSE;
    if (hold) {
      ZOLVCDCBUS_ParkUntilBusD0(Context, Child, Function, Irp);
      parked = TRUE;
    }
    if (Child->SsPendingDeviceRequest != PowerDeviceD0 && ZOLVCDCBUS_BusGoingDown(bus)) {
      if (!parked) ZOLVCDCBUS_ParkUntilBusD0(Context, Child, Function, Irp);
      parked = TRUE;
      Child->SsPendingDeviceRequest = PowerDeviceD0;
      ZOLVCDCBUS_RequestBusD0(bus);
    } else if (Child->SsPendingDeviceRequest == (ULONG)Child->SuspendDeviceState && !ZOLVCDCBUS_BusGoingDown(bus)) {
      // The child was idled by selective suspend: its return ends the bus device's suspend.
      ZOLVUSB_LogEvent(&Child->History, State, Irp, 0, ZOLVCDCBUS_LOG_CANCEL_IDLE);
      ZOLVUSB_CancelIdleAndPowerUp(bus);
    }
    if (parked) {
      if (hold) {
        Child->RequestedDevicePowerState = PowerDeviceD0;
        Child->SsPendingDeviceRequest = PowerDeviceD0;
      }
      return STATUS_PENDING;
    }
  } else if (State == PowerDeviceD2) {
    ZOLVCDCBUS_SetIdleState(Function, ZOLVCDCBUS_IDLE_IN_D2);
  }
  ZOLVCDCBUS_SetChildDeviceState(Child, State);
  Child->RequestedDevicePowerState = State;
  Child->SsPendingDeviceRequest = (ULONG)State;
  return ZOLVCDCBUS_CompleteChildPowerIrp(Child, Irp, STATUS_SUCCESS);
}

static NTSTATUS ZOLVCDCBUS_ChildWaitWake(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVUSB_DEVICE_EXTENSION Child,
                                         PZOLVCDCBUS_FUNCTION Function, PIRP Irp);

NTSTATUS ZOLVCDCBUS_ChildDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION child = ZOLVUSB_DispatchExtension(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_ChildBusContext(child);
  PZOLVCDCBUS_FUNCTION function = (PZOLVCDCBUS_FUNCTION)child->ClientState;
  ZOLVUSB_LogIrp(&child->History, Irp, stack->Parameters.Power.State.SystemState, stack->Parameters.Power.Type,
                 ZOLVCDCBUS_LOG_CHILD_POWER);
  if (child->PnpState == ZOLVCDCBUS_CHILD_DELETED || ctx == NULL || function == NULL)
    return ZOLVCDCBUS_CompleteChildPowerIrp(child, Irp, STATUS_DELETE_PENDING);
  if (ZOLVCDCBUS_InD0(ctx->Extension)) ZOLVCDCBUS_CompleteParkedChildPowerIrps(ctx, STATUS_SUCCESS, 5);

  POWER_STATE_TYPE type = stack->Parameters.Power.Type;
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_POWER:
      if (type == DevicePowerState) child->RequestedDevicePowerState = stack->Parameters.Power.State.DeviceState;
      return ZOLVCDCBUS_CompleteChildPowerIrp(child, Irp, STATUS_SUCCESS);
    case IRP_MN_SET_POWER:
      if (type == DevicePowerState)
        return ZOLVCDCBUS_ChildSetDevicePower(ctx, child, function, Irp, stack->Parameters.Power.State.DeviceState);
      return ZOLVCDCBUS_CompleteChildPowerIrp(child, Irp, type == SystemPowerState ? STATUS_SUCCESS : Irp->IoStatus.Status);
    case IRP_MN_WAIT_WAKE:
      return ZOLVCDCBUS_ChildWaitWake(ctx, child, function, Irp);
    default:
      return ZOLVCDCBUS_CompleteChildPowerIrp(child, Irp, Irp->IoStatus.Status);
  }
}

// ---------------------------------------------------------------------------------------------
// The bus device's power hooks

VOID ZOLVCDCBUS_OnDevicePowerChanged(PDEVICE_OBJECT Fdo, DEVICE_POWER_STATE State) {
  PZOLVUSB_DEVICE_EXTENSION bus = ZOLVUSB_Extension(Fdo);
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(Fdo);
  if (bus == NULL || ctx == NULL) return;
  DEVICE_POWER_STATE previous = bus->DevicePowerState;
  bus->DevicePowerState = State;
  if (State != PowerDeviceD0) return;
  BOOLEAN hold = ZOLVCDCBUS_HoldsChildD0(bus);
  if (!bus->SsResumePending && previous == PowerDeviceD0) {
    if (hold) ZOLVCDCBUS_CompleteParkedChildPowerIrps(ctx, STATUS_SUCCESS, 6);
    if (ZOLVUSB_SsFlags(bus) != 0 && ctx->StartedChildCount != 0) ZOLVCDCBUS_CompleteChildIdleRequests(ctx);
  } else if (ctx->StartedChildCount != 0) {
    if (hold) ZOLVCDCBUS_CompleteParkedChildPowerIrps(ctx, STATUS_SUCCESS, 7);
    if (ZOLVUSB_SsFlags(bus) & ZOLVUSB_SS_POWER_UP_FLAG) ZOLVCDCBUS_CompleteChildIdleRequests(ctx);
  }
}

// The lower stack failed the bus device's return to D0: the parked child requests end with that
// failure, which the bus device's request keeps too.
NTSTATUS ZOLVCDCBUS_OnSetPowerComplete(PDEVICE_OBJECT Fdo, PIRP Irp, ULONG Argument1, ULONG Argument2) {
  if (Irp == NULL) return STATUS_INVALID_PARAMETER;
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(Fdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (ctx != NULL && stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState &&
      Argument1 == (ULONG)DevicePowerState) {
    ZOLVCDCBUS_CompleteParkedChildPowerIrps(ctx, Irp->IoStatus.Status, 8);
    if (ZOLVUSB_SsFlags(ctx->Extension) & ZOLVUSB_SS_POWER_UP_FLAG) ZOLVCDCBUS_CompleteChildIdleRequests(ctx);
  }
  return Irp->IoStatus.Status;
}

// ---------------------------------------------------------------------------------------------
// Wait-wake

static VOID ZOLVCDCBUS_OnBusWaitWakeComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                             POWER_STATE PowerState, PVOID Context, PIO_STATUS_BLOCK IoStatus);

VOID ZOLVCDCBUS_ArmBusWaitWake(PZOLVUSB_DEVICE_EXTENSION Bus) {
  if (Bus->PowerHeldCount > 1 || Bus->WaitWakeArmed != 0) return;
  NTSTATUS status = ZOLVUSB_ArmWaitWakeWith(Bus, ZOLVCDCBUS_OnBusWaitWakeComplete);
  ZOLVUSB_LogEvent(&Bus->History, 0, NULL, (ULONG64)(ULONG)status, ZOLVCDCBUS_LOG_ARM_BUS_WAKE);
}

// Under the system cancel spin lock, which it releases.
static VOID ZOLVCDCBUS_CancelChildWaitWake(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION child = ZOLVUSB_Extension(DeviceObject);
  PZOLVCDCBUS_FUNCTION function = (PZOLVCDCBUS_FUNCTION)child->ClientState;
  if (function == NULL ||
      InterlockedCompareExchangePointer((PVOID volatile *)&function->WaitWakeIrp, NULL, Irp) != Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    return;
  }
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_ChildBusContext(child);
  InterlockedExchange(&function->WaitWakeParked, 0);
  if (ctx != NULL) InterlockedDecrement(&ctx->WaitWakeChildCount);
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  Irp->IoStatus.Information = 0;
  ZOLVCDCBUS_CompleteChildPowerIrp(child, Irp, STATUS_CANCELLED);
  // The one request of the bus device serves every child: its completion ends the others'.
  if (ctx != NULL) ZOLVUSB_CancelWaitWake(ctx->Extension);
}

// The IRP is marked pending, made cancellable and counted before it is in its slot, all under
// the cancel spin lock, so the bus wake's completion can take it only once it is set up.
static NTSTATUS ZOLVCDCBUS_ChildWaitWake(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVUSB_DEVICE_EXTENSION Child,
                                         PZOLVCDCBUS_FUNCTION Function, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION bus = Context->Extension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (bus->WakeEnabled == 0) return ZOLVCDCBUS_CompleteChildPowerIrp(Child, Irp, STATUS_INVALID_PARAMETER);
  if (bus->DevicePowerState > bus->Capabilities.DeviceWake ||
      stack->Parameters.WaitWake.PowerState > bus->Capabilities.SystemWake) {
    return ZOLVCDCBUS_CompleteChildPowerIrp(Child, Irp, STATUS_INVALID_DEVICE_STATE);
  }
  if (InterlockedExchange(&Function->WaitWakeParked, 1) != 0)
    return ZOLVCDCBUS_CompleteChildPowerIrp(Child, Irp, STATUS_DEVICE_BUSY);
  ZOLVUSB_LogIrp(&Child->History, Irp, stack->Parameters.WaitWake.PowerState, 0, ZOLVCDCBUS_LOG_CHILD_WAIT_WAKE);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (Irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    InterlockedExchange(&Function->WaitWakeParked, 0);
    return ZOLVCDCBUS_CompleteChildPowerIrp(Child, Irp, STATUS_CANCELLED);
  }
  IoMarkIrpPending(Irp);
  (void)IoSetCancelRoutine(Irp, ZOLVCDCBUS_CancelChildWaitWake);
  InterlockedIncrement(&Context->WaitWakeChildCount);
  InterlockedExchangePointer((PVOID volatile *)&Function->WaitWakeIrp, Irp);
  IoReleaseCancelSpinLock(irql);
  ZOLVCDCBUS_ArmBusWaitWake(bus);
  return STATUS_PENDING;
}

// Takes a child's parked WAIT_WAKE out and completes it; FALSE when it had none.
static BOOLEAN ZOLVCDCBUS_CompleteChildWaitWake(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVCDCBUS_FUNCTION Function,
                                                NTSTATUS Status, ULONG_PTR Information) {
  PIRP irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Function->WaitWakeIrp, NULL);
  if (irp == NULL) return FALSE;
  InterlockedExchange(&Function->WaitWakeParked, 0);
  InterlockedDecrement(&Context->WaitWakeChildCount);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  (void)IoSetCancelRoutine(irp, NULL);
  IoReleaseCancelSpinLock(irql);
  irp->IoStatus.Information = Information;
  ZOLVCDCBUS_CompleteChildPowerIrp(ZOLVUSB_Extension(Function->ChildDevice), irp, irp->Cancel ? STATUS_CANCELLED : Status);
  return TRUE;
}

// The bus device's WAIT_WAKE has completed: a wake brings the bus device back to D0, every
// child's WAIT_WAKE completes with the result, and the bus's is armed again while children still
// wait and the bus device sleeps. <= DISPATCH_LEVEL.
static VOID ZOLVCDCBUS_OnBusWaitWakeComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                             POWER_STATE PowerState, PVOID Context, PIO_STATUS_BLOCK IoStatus) {
  PZOLVUSB_DEVICE_EXTENSION bus = (PZOLVUSB_DEVICE_EXTENSION)Context;
  LONG nesting = InterlockedIncrement(&bus->SsNestingCount) - 1;
  NTSTATUS status = IoStatus->Status;
  ZOLVUSB_LogPowerRequest(&bus->History, bus->DeviceObject, DeviceObject, SystemPowerState, MinorFunction,
                          PowerState.SystemState, (ULONG64)(ULONG)status, ZOLVCDCBUS_LOG_BUS_WAKE_DONE);
  if (!NT_SUCCESS(status)) InterlockedExchangePointer((PVOID volatile *)&bus->WaitWakeIrp, NULL);
  InterlockedExchange(&bus->WaitWakeArmed, 0);
  NTSTATUS result = (NT_SUCCESS(status) && bus->RequestedDevicePowerState == PowerDeviceD0) ? STATUS_CANCELLED : status;

  ULONG flags = ZOLVUSB_SsFlags(bus);
  if (!ZOLVCDCBUS_InD0(bus) && bus->SsPendingDeviceRequest != PowerDeviceD0 &&
      (NT_SUCCESS(status) || bus->DevicePowerState == bus->SuspendDeviceState) && nesting == 0 &&
      (flags == 0 || bus->SsState == 3)) {
    ZOLVUSB_RequestPowerUp(bus, ZOLVUSB_WakePowerUpDone, ZOLVCDCBUS_LOG_WAKE_POWER_UP);
  }
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_GetBusContext(bus->DeviceObject);
  if (ctx != NULL) {
    ZOLVCDCBUS_FOR_EACH_FUNCTION(ctx, f) {
      if (f->ChildDevice != NULL) ZOLVCDCBUS_CompleteChildWaitWake(ctx, f, result, IoStatus->Information);
    }
    if (!ZOLVCDCBUS_InD0(bus) && bus->SsPendingDeviceRequest != PowerDeviceD0 && bus->PowerHeldCount <= 1 &&
        bus->WakeEnabled != 0 && ctx->WaitWakeChildCount > 0) {
      ZOLVCDCBUS_ArmBusWaitWake(bus);
    }
  }
  InterlockedDecrement(&bus->SsNestingCount);
}

// A child going away: a held D0 ends with STATUS_DELETE_PENDING, a WAIT_WAKE with
// STATUS_CANCELLED, so neither is left for a path that can no longer find it.
VOID ZOLVCDCBUS_EndChildPowerRequests(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVCDCBUS_FUNCTION Function) {
  if (Function->ChildDevice == NULL) return;
  ZOLVCDCBUS_CompleteParkedChildPowerIrp(ZOLVUSB_Extension(Function->ChildDevice), Function, 9, STATUS_DELETE_PENDING);
  ZOLVCDCBUS_CompleteChildWaitWake(Context, Function, STATUS_CANCELLED, 0);
}
