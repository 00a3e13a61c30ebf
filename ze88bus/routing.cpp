// Request routing: the child PDOs' dispatch table and their internal device-control table, the
// bus FDO's device-control table, and the pass-downs. A child's requests that are not its own go
// to the bus FDO itself, whose framework wrapper counts them and applies its gate and selective
// suspend before the bus's handler passes them down.
#include "ze88bus/ze88bus.h"

typedef NTSTATUS (*ZOLVCDCBUS_IOCTL_HANDLER)(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                                             PBOOLEAN Complete);
typedef struct _ZOLVCDCBUS_IOCTL_ENTRY {
  ULONG Code;
  ZOLVCDCBUS_IOCTL_HANDLER Handler;
  PVOID Reserved;
} ZOLVCDCBUS_IOCTL_ENTRY;
typedef struct _ZOLVCDCBUS_IOCTL_TABLE {
  const ZOLVCDCBUS_IOCTL_ENTRY *Rows;
  ULONG Count;
} ZOLVCDCBUS_IOCTL_TABLE;

#define ZOLVCDCBUS_ACCESS_BITS 0xC000u

static NTSTATUS ZOLVCDCBUS_PassDown(PDEVICE_OBJECT Target, PIRP Irp) {
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(Target, Irp);
}

// The row of the code: a binary search with the access bits cleared, then the exact code.
static ZOLVCDCBUS_IOCTL_HANDLER ZOLVCDCBUS_LookUp(const ZOLVCDCBUS_IOCTL_TABLE *Table, ULONG Code,
                                                  ZOLVCDCBUS_IOCTL_HANDLER Default) {
  ULONG key = Code & ~ZOLVCDCBUS_ACCESS_BITS, low = 0, high = Table->Count;
  while (low < high) {
    ULONG mid = low + (high - low) / 2;
    ULONG row = Table->Rows[mid].Code & ~ZOLVCDCBUS_ACCESS_BITS;
    if (row == key) {
      const ZOLVCDCBUS_IOCTL_ENTRY *e = &Table->Rows[mid];
      return e->Code == Code && e->Handler != NULL ? e->Handler : Default;
    }
    if (row < key)
      low = mid + 1;
    else
      high = mid;
  }
  return Default;
}

// Runs the row's handler; a request it did not pass on is completed with its status.
static NTSTATUS ZOLVCDCBUS_RunIoctl(const ZOLVCDCBUS_IOCTL_TABLE *Table, ZOLVCDCBUS_IOCTL_HANDLER Default,
                                    PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_DispatchExtension(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  BOOLEAN complete = TRUE;
  NTSTATUS status = ZOLVCDCBUS_LookUp(Table, stack->Parameters.DeviceIoControl.IoControlCode, Default)(
      ext, Irp, stack, &complete);
  if (complete) {
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// Child handlers

NTSTATUS ZOLVCDCBUS_ChildPassIoctlToBus(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PIO_STACK_LOCATION Stack,
                                        PBOOLEAN Complete) {
  if (Child->PhysicalDeviceObject == NULL) return STATUS_INVALID_PARAMETER;
  *Complete = FALSE;
  return ZOLVCDCBUS_PassDown(Child->PhysicalDeviceObject, Irp);
}

static NTSTATUS ZOLVCDCBUS_RejectInvalidParameter(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PIO_STACK_LOCATION Stack,
                                                  PBOOLEAN Complete) {
  return STATUS_INVALID_PARAMETER;
}

static NTSTATUS ZOLVCDCBUS_ReturnSuccess(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PIO_STACK_LOCATION Stack,
                                         PBOOLEAN Complete) {
  return STATUS_SUCCESS;
}

// The private cycle request becomes the hub's: the whole composite device is re-enumerated.
static NTSTATUS ZOLVCDCBUS_ChildCyclePort(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PIO_STACK_LOCATION Stack,
                                          PBOOLEAN Complete) {
  if (Child->PhysicalDeviceObject == NULL) return STATUS_INVALID_PARAMETER;
  *Complete = FALSE;
  IoCopyCurrentIrpStackLocationToNext(Irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = 0x22001F;  // IOCTL_INTERNAL_USB_CYCLE_PORT
  return IoCallDriver(Child->PhysicalDeviceObject, Irp);
}

// The bus's whole configuration descriptor. The code is METHOD_NEITHER, so the output buffer
// is the IRP's UserBuffer (the caller's kernel buffer of an internal request).
static NTSTATUS ZOLVCDCBUS_ChildGetConfigurationDescriptor(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp,
                                                           PIO_STACK_LOCATION Stack, PBOOLEAN Complete) {
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_ChildBusContext(Child);
  ULONG length = Stack->Parameters.DeviceIoControl.OutputBufferLength;
  Irp->IoStatus.Information = 0;
  if (ctx == NULL) return STATUS_INVALID_PARAMETER;
  if (Irp->UserBuffer == NULL) return length != 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
  PZOLVUSB_CONFIGURATION_TREE tree = ctx->Extension->ConfigurationTree;
  if (tree == NULL || tree->CurrentConfiguration == NULL) return STATUS_DEVICE_NOT_READY;
  PUSB_CONFIGURATION_DESCRIPTOR config = tree->CurrentConfiguration->Descriptor;
  ULONG copied = 0;
  NTSTATUS status =
      ZOLVCDCBUS_CopyToBufferOrMdl(Irp->UserBuffer, NULL, length, &copied, config, config->wTotalLength);
  Irp->IoStatus.Information = copied;
  return status;
}

static const ZOLVCDCBUS_IOCTL_ENTRY ZOLVCDCBUS_ChildInternalRows[] = {
    {0x220003, ZOLVCDCBUS_ChildSubmitUrb, NULL},                    // SUBMIT_URB
    {0x220007, ZOLVCDCBUS_ReturnSuccess, NULL},                     // RESET_PORT
    {0x22000F, ZOLVCDCBUS_ChildPassIoctlToBus, NULL},               // GET_ROOTHUB_PDO
    {0x220013, ZOLVCDCBUS_ChildPassIoctlToBus, NULL},               // GET_PORT_STATUS
    {0x220017, ZOLVCDCBUS_RejectInvalidParameter, NULL},            // ENABLE_PORT
    {0x22001B, ZOLVCDCBUS_ChildPassIoctlToBus, NULL},               // GET_HUB_COUNT
    {0x22001F, ZOLVCDCBUS_RejectInvalidParameter, NULL},            // CYCLE_PORT
    {0x220020, ZOLVCDCBUS_ChildPassIoctlToBus, NULL},               // GET_HUB_NAME
    {0x220027, ZOLVCDCBUS_ChildSubmitIdleNotification, NULL},       // SUBMIT_IDLE_NOTIFICATION
    {0x220420, ZOLVCDCBUS_ChildPassIoctlToBus, NULL},               // GET_BUS_INFO
    {0x220424, ZOLVCDCBUS_ChildPassIoctlToBus, NULL},               // GET_CONTROLLER_NAME
    {0x220428, ZOLVCDCBUS_ChildPassIoctlToBus, NULL},               // GET_BUSGUID_INFO
    {0x22042C, ZOLVCDCBUS_ChildPassIoctlToBus, NULL},               // GET_PARENT_HUB_INFO
    {ZOLVCDCBUS_IOCTL(0xA01), ZOLVCDCBUS_ChildCyclePort, NULL},
    {ZOLVCDCBUS_IOCTL(0xA02), ZOLVCDCBUS_ChildGetConfigurationDescriptor, NULL},
    {ZOLVCDCBUS_IOCTL(0xA03), ZOLVCDCBUS_RejectInvalidParameter, NULL},
    {ZOLVCDCBUS_IOCTL(0xA04), ZOLVCDCBUS_RejectInvalidParameter, NULL},
    {ZOLVCDCBUS_IOCTL(0xA05), ZOLVCDCBUS_RejectInvalidParameter, NULL},
};
static const ZOLVCDCBUS_IOCTL_TABLE ZOLVCDCBUS_ChildInternalTable = {
    ZOLVCDCBUS_ChildInternalRows, sizeof(ZOLVCDCBUS_ChildInternalRows) / sizeof(ZOLVCDCBUS_ChildInternalRows[0])};

static NTSTATUS ZOLVCDCBUS_ChildDispatchInternalIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVCDCBUS_RunIoctl(&ZOLVCDCBUS_ChildInternalTable, ZOLVCDCBUS_ChildPassIoctlToBus, DeviceObject, Irp);
}

// Every device-control request of a child goes to the bus device. A refused one is completed
// and its status returned (a completed IRP is not touched again).
static NTSTATUS ZOLVCDCBUS_ChildDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  static const ZOLVCDCBUS_IOCTL_TABLE none = {NULL, 0};
  return ZOLVCDCBUS_RunIoctl(&none, ZOLVCDCBUS_ChildPassIoctlToBus, DeviceObject, Irp);
}

// An orphan (its bus device has gone) has nowhere to send a request.
NTSTATUS ZOLVCDCBUS_ChildPassToBus(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION child = ZOLVUSB_DispatchExtension(DeviceObject);
  if (child->PhysicalDeviceObject == NULL) return ZOLVCDCBUS_CompleteInvalidParameter(DeviceObject, Irp);
  return ZOLVCDCBUS_PassDown(child->PhysicalDeviceObject, Irp);
}

VOID ZOLVCDCBUS_SetChildDispatchTable(PZOLVUSB_DEVICE_EXTENSION Child) {
  for (ULONG i = 0; i < ZOLVUSB_MAJOR_COUNT; i++) Child->DispatchTable[i] = ZOLVCDCBUS_ChildPassToBus;
  Child->DispatchTable[IRP_MJ_CREATE] = ZOLVCDCBUS_CompleteInvalidParameter;
  Child->DispatchTable[IRP_MJ_DEVICE_CONTROL] = ZOLVCDCBUS_ChildDispatchDeviceControl;
  Child->DispatchTable[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ZOLVCDCBUS_ChildDispatchInternalIoctl;
  Child->DispatchTable[IRP_MJ_POWER] = ZOLVCDCBUS_ChildDispatchPower;
  Child->DispatchTable[IRP_MJ_PNP] = ZOLVCDCBUS_ChildDispatchPnp;
}

// ---------------------------------------------------------------------------------------------
// Bus device

static NTSTATUS ZOLVCDCBUS_FdoPassDeviceControl(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp,
                                                PIO_STACK_LOCATION Stack, PBOOLEAN Complete) {
  if (Extension->LowerDeviceObject == NULL) return STATUS_INVALID_PARAMETER;
  *Complete = FALSE;
  return ZOLVCDCBUS_PassDown(Extension->LowerDeviceObject, Irp);
}

static const ZOLVCDCBUS_IOCTL_ENTRY ZOLVCDCBUS_FdoRows[] = {
    {0x2203FC, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // HCD_GET_STATS_1
    {0x220400, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // DIAGNOSTIC_MODE_ON
    {0x220404, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // DIAGNOSTIC_MODE_OFF
    {0x220408, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // GET_ROOT_HUB_NAME / GET_NODE_INFORMATION
    {0x22040C, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // GET_NODE_CONNECTION_INFORMATION
    {0x220410, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // GET_DESCRIPTOR_FROM_NODE_CONNECTION
    {0x220414, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // GET_NODE_CONNECTION_NAME
    {0x220418, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // DIAG_IGNORE_HUBS_ON
    {0x22041C, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // DIAG_IGNORE_HUBS_OFF
    {0x220420, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // GET_NODE_CONNECTION_DRIVERKEY_NAME
    {0x220424, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // GET_HCD_DRIVERKEY_NAME
    {0x220428, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // HCD_GET_STATS_2
    {0x220430, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // HCD_DISABLE_PORT
    {0x220434, ZOLVCDCBUS_FdoPassDeviceControl, NULL},  // HCD_ENABLE_PORT
};
static const ZOLVCDCBUS_IOCTL_TABLE ZOLVCDCBUS_FdoTable = {ZOLVCDCBUS_FdoRows,
                                                           sizeof(ZOLVCDCBUS_FdoRows) / sizeof(ZOLVCDCBUS_FdoRows[0])};

// A request the table refuses is completed and its status returned.
NTSTATUS ZOLVCDCBUS_FdoDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVCDCBUS_RunIoctl(&ZOLVCDCBUS_FdoTable, ZOLVCDCBUS_FdoPassDeviceControl, DeviceObject, Irp);
}

NTSTATUS ZOLVCDCBUS_FdoPassInternalIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return ZOLVCDCBUS_FdoPassUrb(DeviceObject, Irp);
}
