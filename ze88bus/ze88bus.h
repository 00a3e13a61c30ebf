// The composite bus driver: its records and routines. The bus FDO is a framework device whose
// client state is the bus context; when the device starts, the configuration's interfaces are
// grouped into functions (one child device each), shaped by the "Scenarios" registry subtree and
// given their identifiers. Kernel code: C-style, pool memory only.
#pragma once

#include "usbframework/zolvusb.h"

// ---------------------------------------------------------------------------------------------
// Records

typedef struct _ZOLVCDCBUS_BUS_CONTEXT ZOLVCDCBUS_BUS_CONTEXT, *PZOLVCDCBUS_BUS_CONTEXT;
typedef struct _ZOLVCDCBUS_FUNCTION ZOLVCDCBUS_FUNCTION, *PZOLVCDCBUS_FUNCTION;
typedef struct _ZOLVCDCBUS_INSTANCE_TAG ZOLVCDCBUS_INSTANCE_TAG, *PZOLVCDCBUS_INSTANCE_TAG;
typedef struct _ZOLVCDCBUS_INSTANCE_TAG_EXTENSION ZOLVCDCBUS_INSTANCE_TAG_EXTENSION,
    *PZOLVCDCBUS_INSTANCE_TAG_EXTENSION;

typedef ULONG ZOLVCDCBUS_FUNCTION_KIND;
#define ZOLVCDCBUS_KIND_PLAIN 0
#define ZOLVCDCBUS_KIND_COMMUNICATIONS 1
#define ZOLVCDCBUS_KIND_AUDIO_CONTROL 2

#define ZOLVCDCBUS_NO_MODE 256  // LINK or MODE of 256 or more: none
#define ZOLVCDCBUS_MODE_NONE 0xFF

// One group of interfaces that one child device exposes. The list head is a record of the same
// type without an interface node; its absorbed records are the top-level records.
struct _ZOLVCDCBUS_FUNCTION {
  ZOLVCDCBUS_FUNCTION_KIND Kind;
  PZOLVCDCBUS_FUNCTION Root;      // the list head, or the record that absorbed this one
  PZOLVCDCBUS_FUNCTION Absorbed;  // head of this record's ring of absorbed records
  PZOLVCDCBUS_FUNCTION Next;      // ring of the records of the same root
  PZOLVCDCBUS_FUNCTION Previous;
  PZOLVCDCBUS_FUNCTION AllNext;   // ring of every record of the list (freeing only)
  PZOLVCDCBUS_FUNCTION AllPrevious;
  UCHAR Disabled;
  UCHAR NoDisplayInUI;
  UCHAR CountedAsStarted;
  UCHAR CountedRunning;     // the child's start is in the started and not-running counts
  UCHAR FirstStartPending;  // the child's first start is still in the first-start count
  PZOLVUSB_INTERFACE_NODE Interface;
  PDEVICE_OBJECT ChildDevice;
  UNICODE_STRING DeviceId;
  UNICODE_STRING HardwareIds;
  UNICODE_STRING CompatibleIds;
  PWSTR HardwareIdTemplate;
  PWSTR HardwareIdListTemplate;
  PWSTR CompatibleIdListTemplate;
  PUSB_CONFIGURATION_DESCRIPTOR SavedConfiguration;
  UCHAR InterfaceClass;
  UCHAR InterfaceSubClass;
  UCHAR InterfaceProtocol;
  UCHAR StringIndex;
  PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR Association;  // into the normalised descriptor
  // Child power and idle: each parked IRP and each flag changes hands by interlocked exchange;
  // the idle lock guards the callback record and the idle state.
  PUSB_IDLE_CALLBACK_INFO IdleInfo;  // the child's, from its parked idle request
  PIRP volatile IdleIrp;
  volatile LONG IdleOwned;           // 1 from accepting an idle request to its completion
  KSPIN_LOCK IdleLock;
  volatile ULONG IdleState;          // ZOLVCDCBUS_IDLE_*
  PIRP volatile WaitWakeIrp;
  volatile LONG WaitWakeParked;      // 1 while the child has a WAIT_WAKE parked
  PIRP volatile ParkedPowerIrp;      // a D0 request held until the bus device is in D0
  UCHAR Mtp;
  ULONG Link;
  ULONG Mode;
  UCHAR PerModeRecord;
  UCHAR BaseRecord;
};

// The mode state of one subclass-0x88 interface, hung on its interface node (freed with the
// configuration tree).
typedef struct _ZOLVCDCBUS_MODE_RECORD {
  KSPIN_LOCK Lock;
  PZOLVCDCBUS_FUNCTION Owner;
  ULONG LockState;
  PZOLVUSB_INTERFACE_NODE Interface;
  UCHAR CurrentLink;
  UCHAR CurrentMode;
  UCHAR SelectedLink;
  UCHAR SelectedMode;
  UCHAR Link0Count;
  UCHAR Link1Count;
  UCHAR Valid;
  UCHAR ChildPerMode;         // in effect
  UCHAR ChildPerModeAtBuild;  // as the policy set it up
  UCHAR OwnValueIsOne;        // the interface's own EnableChildPerTAMode is 1
  PUCHAR Link0Descriptor;     // subtype 0x11
  PUCHAR Link1Descriptor;     // subtype 0x12
} ZOLVCDCBUS_MODE_RECORD, *PZOLVCDCBUS_MODE_RECORD;

// The serialised control queue of a bus device: one IRP in flight at a time, the others pending
// in order behind it. While pending, an IRP's DriverContext[0] holds the queue and
// DriverContext[1] the submitter's owner tag.
typedef struct _ZOLVCDCBUS_REQUEST_QUEUE ZOLVCDCBUS_REQUEST_QUEUE, *PZOLVCDCBUS_REQUEST_QUEUE;
typedef NTSTATUS (*ZOLVCDCBUS_QUEUE_START)(PZOLVCDCBUS_REQUEST_QUEUE Queue, PDEVICE_OBJECT Owner, PIRP Irp,
                                           PIO_STACK_LOCATION Stack, BOOLEAN FromDispatchLoop);
// Called under the queue lock when an IRP becomes current (with it) and when it leaves (null).
typedef VOID (*ZOLVCDCBUS_QUEUE_NOTIFY)(PZOLVCDCBUS_REQUEST_QUEUE Queue, PIRP Irp);
typedef BOOLEAN (*ZOLVCDCBUS_QUEUE_PREDICATE)(PZOLVCDCBUS_REQUEST_QUEUE Queue, PIRP Irp, PVOID OwnerTag);
// A start routine's answer that ends the dispatch loop and leaves the queue dispatching.
#define ZOLVCDCBUS_QUEUE_STOP_DISPATCHING ((NTSTATUS)0x696D0001L)
struct _ZOLVCDCBUS_REQUEST_QUEUE {
  PDEVICE_OBJECT Owner;  // handed to the start routine
  KSPIN_LOCK Lock;       // guards the fields below
  LIST_ENTRY Pending;    // through each IRP's Tail.Overlay.ListEntry
  PIRP Current;
  LONG CurrentReferences;  // 1 while in flight; a cancel by owner adds one while it works
  volatile LONG HeldCount;  // pending and current
  ZOLVCDCBUS_QUEUE_START StartRoutine;
  ZOLVCDCBUS_QUEUE_NOTIFY NotifyRoutine;
  BOOLEAN Dispatching;  // a thread runs (or is about to run) the dispatch loop
};

// USBD status values the bus answers its children's URBs with (not every kit's usb.h has them).
#ifndef USBD_STATUS_NO_MEMORY
#define USBD_STATUS_NO_MEMORY ((USBD_STATUS)0x80000100L)
#endif
#ifndef USBD_STATUS_INVALID_PARAMETER
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#endif
#ifndef USBD_STATUS_REQUEST_FAILED
#define USBD_STATUS_REQUEST_FAILED ((USBD_STATUS)0x80000500L)
#endif

// One row of the children's URB filter, indexed by URB function.
typedef ULONG ZOLVCDCBUS_URB_FILTER_FLAGS;
#define ZOLVCDCBUS_URB_SERIALISE 1  // through the bus control queue
#define ZOLVCDCBUS_URB_PASSIVE 2    // when queued, sent at PASSIVE_LEVEL
#define ZOLVCDCBUS_URB_NO_LINK 4    // no link field: no chain check, not allowed inside a chain
typedef NTSTATUS (*ZOLVCDCBUS_URB_HANDLER)(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete);
typedef struct _ZOLVCDCBUS_URB_FILTER_ENTRY {
  ULONG MinimumLength;
  ZOLVCDCBUS_URB_FILTER_FLAGS Flags;
  ZOLVCDCBUS_URB_HANDLER Handler;
} ZOLVCDCBUS_URB_FILTER_ENTRY, *PZOLVCDCBUS_URB_FILTER_ENTRY;
#define ZOLVCDCBUS_URB_FUNCTION_COUNT 42

struct _ZOLVCDCBUS_INSTANCE_TAG {
  PZOLVCDCBUS_INSTANCE_TAG Next;
  PZOLVCDCBUS_INSTANCE_TAG Previous;
  PZOLVCDCBUS_INSTANCE_TAG_EXTENSION Extension;
  UNICODE_STRING DriverKeyName;  // buffer owned
  PZOLVCDCBUS_BUS_CONTEXT FirstContext;
};

struct _ZOLVCDCBUS_INSTANCE_TAG_EXTENSION {
  PZOLVCDCBUS_INSTANCE_TAG Head;
  PDRIVER_OBJECT DriverObject;
  KMUTEX Mutex;
};

// Child PnP states.
#define ZOLVCDCBUS_CHILD_NOT_STARTED 0
#define ZOLVCDCBUS_CHILD_STARTED 1
#define ZOLVCDCBUS_CHILD_STOP_PENDING 2
#define ZOLVCDCBUS_CHILD_STOPPED 3
#define ZOLVCDCBUS_CHILD_REMOVE_PENDING 4
#define ZOLVCDCBUS_CHILD_SURPRISE_REMOVED 5
#define ZOLVCDCBUS_CHILD_DELETED 6

// Idle states of a child in composite selective suspend.
#define ZOLVCDCBUS_IDLE_PARKED 1         // its idle request is parked
#define ZOLVCDCBUS_IDLE_CALLED 2         // its idle callback was called
#define ZOLVCDCBUS_IDLE_IN_D2 3          // it entered D2
#define ZOLVCDCBUS_IDLE_FAILED 4         // after its callback it was not in its idle D-state
#define ZOLVCDCBUS_IDLE_SAVED_STATUS 5   // to be completed with the bus device's idle status
#define ZOLVCDCBUS_IDLE_FINISHED 6

// Power-policy states of composite selective suspend.
#define ZOLVCDCBUS_POLICY_RUNNING 1
#define ZOLVCDCBUS_POLICY_STOPPED 3
#define ZOLVCDCBUS_POLICY_QUERY_REMOVED 4
#define ZOLVCDCBUS_POLICY_GONE 5
#define ZOLVCDCBUS_POLICY_REMOVED 6

struct _ZOLVCDCBUS_BUS_CONTEXT {
  PDEVICE_OBJECT Fdo;
  PZOLVUSB_DEVICE_EXTENSION Extension;
  PWSTR ParentInstanceId;         // owned
  PZOLVCDCBUS_FUNCTION Functions;  // list head, owned
  ULONG EnableWHCM;
  ULONG TestMode;
  ULONG IdDescriptorHashPolicy;
  ULONG MultipleInstancePolicy;
  ULONG EnableChildPerTAMode;
  LONG EnumerationStatus;
  volatile LONG ChildCount;
  volatile LONG WaitWakeChildCount;
  volatile LONG IdleChildCount;
  volatile LONG IdleFailedChildCount;
  volatile ULONG PowerPolicyState;
  LONG SavedIdleStatus;
  ULONG IdleBackOff;
  volatile LONG ParkedSetPowerCount;
  ZOLVCDCBUS_REQUEST_QUEUE Queue;
  PZOLVCDCBUS_FUNCTION QueueOwner;
  volatile LONG StartedChildCount;
  volatile LONG NotRunningCount;
  volatile LONG FirstStartCount;
  const VOID *ExtensionOperations;  // null in this driver: no extension operation is called
  KEVENT Event;
  PZOLVCDCBUS_INSTANCE_TAG InstanceTag;
  PZOLVCDCBUS_BUS_CONTEXT InstanceNext;
  PZOLVCDCBUS_BUS_CONTEXT InstancePrevious;
  HANDLE NewValuesKey;       // open only while the device-added hook runs
  HANDLE OriginalValuesKey;
};

// One token of the identifier templates: its name and its value (owned by the table).
typedef struct _ZOLVCDCBUS_TEMPLATE_TOKEN {
  UNICODE_STRING Name;
  UNICODE_STRING Value;
} ZOLVCDCBUS_TEMPLATE_TOKEN, *PZOLVCDCBUS_TEMPLATE_TOKEN;

#define ZOLVCDCBUS_TOKEN_ROWS 10
typedef struct _ZOLVCDCBUS_TOKEN_TABLE {
  PZOLVCDCBUS_TEMPLATE_TOKEN Rows;
  ULONG Count;
  ZOLVCDCBUS_TEMPLATE_TOKEN Storage[ZOLVCDCBUS_TOKEN_ROWS];
} ZOLVCDCBUS_TOKEN_TABLE, *PZOLVCDCBUS_TOKEN_TABLE;

// Private IOCTL of the bus device (METHOD_NEITHER).
#define ZOLVCDCBUS_IOCTL(n) CTL_CODE(FILE_DEVICE_UNKNOWN, (n), METHOD_NEITHER, FILE_ANY_ACCESS)

extern "C" {

extern const GUID GUID_ZE88_BUS_INTERFACE_0;
extern const GUID GUID_ZE88_PRODUCT;
extern const GUID GUID_ZE88_BUS_INTERFACE_2;
extern const ZOLVUSB_CLIENT_DESCRIPTOR ZOLVCDCBUS_Descriptor;
extern const ZOLVUSB_INTERFACE_DRIVER ZOLVCDCBUS_GenericInterfaceDriver;

// Driver entry and the bus FDO's hooks.
NTSTATUS ZOLVCDCBUS_DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS ZOLVCDCBUS_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS ZOLVCDCBUS_OnDeviceAdded(PDEVICE_OBJECT Fdo);
NTSTATUS ZOLVCDCBUS_OnStartDevice(PDEVICE_OBJECT Fdo);
NTSTATUS ZOLVCDCBUS_OnStopDevice(PDEVICE_OBJECT Fdo);
NTSTATUS ZOLVCDCBUS_OnQueryRemove(PDEVICE_OBJECT Fdo);
VOID ZOLVCDCBUS_OnSurpriseRemoval(PDEVICE_OBJECT Fdo);
VOID ZOLVCDCBUS_OnRemoveDevice(PDEVICE_OBJECT Fdo);
NTSTATUS ZOLVCDCBUS_OnQueryInterface(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack);
NTSTATUS ZOLVCDCBUS_CompleteInvalidParameter(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The bus context of a bus FDO, or null (also the view tools and tests read the model through).
PZOLVCDCBUS_BUS_CONTEXT ZOLVCDCBUS_GetBusContext(PDEVICE_OBJECT Fdo);
VOID ZOLVCDCBUS_SetPowerPolicyState(PZOLVCDCBUS_BUS_CONTEXT Context, ULONG State, BOOLEAN WhenConfigured);

// Children (least behaviour until child devices exist).
NTSTATUS ZOLVCDCBUS_OnQueryBusRelations(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, PIO_STACK_LOCATION Stack,
                                        PBOOLEAN Complete);
VOID ZOLVCDCBUS_ReleaseChildPdos(PDEVICE_OBJECT Fdo);
BOOLEAN ZOLVCDCBUS_MayCreateChildren(PZOLVCDCBUS_BUS_CONTEXT Context);
NTSTATUS ZOLVCDCBUS_CreateChildPdos(PZOLVCDCBUS_BUS_CONTEXT Context);
NTSTATUS ZOLVCDCBUS_CreateChildPdo(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVCDCBUS_FUNCTION Function);
NTSTATUS ZOLVCDCBUS_DeleteChildPdo(PDEVICE_OBJECT Pdo);
NTSTATUS ZOLVCDCBUS_ChildDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVCDCBUS_ChildQueryCapabilities(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PIO_STACK_LOCATION Stack);
NTSTATUS ZOLVCDCBUS_ChildQueryDeviceText(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, DEVICE_TEXT_TYPE Type,
                                         LCID LocaleId);
NTSTATUS ZOLVCDCBUS_ChildQueryTargetRelation(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PIO_STACK_LOCATION Stack);
// The bus context of a child PDO, or null for an orphan (its bus device has gone).
PZOLVCDCBUS_BUS_CONTEXT ZOLVCDCBUS_ChildBusContext(PZOLVUSB_DEVICE_EXTENSION Child);
// Walks every top-level function of the bus.
#define ZOLVCDCBUS_FOR_EACH_FUNCTION(Context, f)                                                            \
  for (PZOLVCDCBUS_FUNCTION first_ = (Context)->Functions != NULL ? (Context)->Functions->Absorbed : NULL, \
                            f = first_;                                                                    \
       f != NULL; f = (f->Next == first_ ? NULL : f->Next))
// Child request routing.
VOID ZOLVCDCBUS_SetChildDispatchTable(PZOLVUSB_DEVICE_EXTENSION Child);
NTSTATUS ZOLVCDCBUS_ChildPassToBus(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// A child's internal request passed on to the bus device as it is.
NTSTATUS ZOLVCDCBUS_ChildPassIoctlToBus(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PIO_STACK_LOCATION Stack,
                                        PBOOLEAN Complete);
NTSTATUS ZOLVCDCBUS_ChildDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Request routing of the bus FDO.
NTSTATUS ZOLVCDCBUS_FdoDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVCDCBUS_FdoPassInternalIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Control queue.
VOID ZOLVCDCBUS_InitializeRequestQueue(PZOLVCDCBUS_REQUEST_QUEUE Queue, PDEVICE_OBJECT Owner,
                                       ZOLVCDCBUS_QUEUE_START Start, ZOLVCDCBUS_QUEUE_NOTIFY Notify);
NTSTATUS ZOLVCDCBUS_QueueStartOrPend(PZOLVCDCBUS_REQUEST_QUEUE Queue, PIRP Irp);
NTSTATUS ZOLVCDCBUS_QueueCompleteCurrent(PZOLVCDCBUS_REQUEST_QUEUE Queue, PIRP Irp, NTSTATUS Status);
VOID ZOLVCDCBUS_CancelQueuedIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID ZOLVCDCBUS_CancelQueuedIrpsOfOwner(PZOLVCDCBUS_REQUEST_QUEUE Queue, ZOLVCDCBUS_QUEUE_PREDICATE Predicate,
                                        PVOID OwnerTag);
BOOLEAN ZOLVCDCBUS_IsIrpOfFunction(PZOLVCDCBUS_REQUEST_QUEUE Queue, PIRP Irp, PVOID OwnerTag);
NTSTATUS ZOLVCDCBUS_SendQueuedIrp(PZOLVCDCBUS_REQUEST_QUEUE Queue, PDEVICE_OBJECT Owner, PIRP Irp,
                                  PIO_STACK_LOCATION Stack, BOOLEAN FromDispatchLoop);
VOID ZOLVCDCBUS_NoteQueueOwner(PZOLVCDCBUS_REQUEST_QUEUE Queue, PIRP Irp);
NTSTATUS ZOLVCDCBUS_OnQueuedIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// The URB filter of the children (filter.cpp) and its row handlers: the per-child configuration
// view (view.cpp) and the mode lock (modelock.cpp). A row handler returns
// STATUS_MORE_PROCESSING_REQUIRED when it does not answer the request and the filter goes on.
NTSTATUS ZOLVCDCBUS_ChildSubmitUrb(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PIO_STACK_LOCATION Stack,
                                   PBOOLEAN Complete);
BOOLEAN ZOLVCDCBUS_CheckLinkedUrb(PURB Urb, PUSHORT Function, const ZOLVCDCBUS_URB_FILTER_ENTRY **Row);
// The filter row of a URB function below 42, or null.
const ZOLVCDCBUS_URB_FILTER_ENTRY *ZOLVCDCBUS_UrbFilterRow(ULONG Function);
NTSTATUS ZOLVCDCBUS_UrbAbortPipe(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete);
NTSTATUS ZOLVCDCBUS_UrbClassInterface(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete);
NTSTATUS ZOLVCDCBUS_UrbSetDescriptorToDevice(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb,
                                             PBOOLEAN Complete);
NTSTATUS ZOLVCDCBUS_UrbSelectConfiguration(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete);
NTSTATUS ZOLVCDCBUS_UrbSelectInterface(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete);
NTSTATUS ZOLVCDCBUS_UrbGetDescriptorFromDevice(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb,
                                               PBOOLEAN Complete);
NTSTATUS ZOLVCDCBUS_UrbGetConfiguration(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete);
NTSTATUS ZOLVCDCBUS_UrbVendorInterface(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete);
// The mode-lock step of a child's SELECT_CONFIGURATION with a descriptor: STATUS_SUCCESS lets the
// selection proceed, STATUS_DEVICE_BUSY refuses it.
NTSTATUS ZOLVCDCBUS_ModeLockSelectConfiguration(PZOLVUSB_DEVICE_EXTENSION Child);
// The per-child configuration view: the child's configuration descriptor (pool, the caller
// frees it) and the selection of one interface entry on a child's behalf (Function null: any
// interface of the composite device).
PUSB_CONFIGURATION_DESCRIPTOR ZOLVCDCBUS_BuildChildConfigDescriptor(NTSTATUS *Status, PZOLVCDCBUS_FUNCTION Function);
ULONG ZOLVCDCBUS_GetConfigHeaderLength(PUSB_CONFIGURATION_DESCRIPTOR Configuration);
ULONG ZOLVCDCBUS_GetInterfaceBlockLength(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                         PUSB_INTERFACE_DESCRIPTOR Interface);
ULONG ZOLVCDCBUS_GetFunctionDescriptorLength(PZOLVCDCBUS_FUNCTION Function);
NTSTATUS ZOLVCDCBUS_SelectInterfaceForChild(PDEVICE_OBJECT Fdo, PZOLVCDCBUS_FUNCTION Function, PURB ChildUrb,
                                            PUSBD_INTERFACE_INFORMATION Entry);
// The bus device's internal requests passed down, transfers counted on their endpoints.
NTSTATUS ZOLVCDCBUS_FdoPassUrb(PDEVICE_OBJECT Fdo, PIRP Irp);
// Child power and wait-wake.
VOID ZOLVCDCBUS_OnDevicePowerChanged(PDEVICE_OBJECT Fdo, DEVICE_POWER_STATE State);
NTSTATUS ZOLVCDCBUS_OnSetPowerComplete(PDEVICE_OBJECT Fdo, PIRP Irp, ULONG Argument1, ULONG Argument2);
VOID ZOLVCDCBUS_ParkChildPowerIrp(PZOLVUSB_DEVICE_EXTENSION Child, PZOLVCDCBUS_FUNCTION Function, PIRP Irp);
VOID ZOLVCDCBUS_CompleteParkedChildPowerIrps(PZOLVCDCBUS_BUS_CONTEXT Context, NTSTATUS Status, ULONG Code);
VOID ZOLVCDCBUS_CompleteParkedChildPowerIrp(PZOLVUSB_DEVICE_EXTENSION Child, PZOLVCDCBUS_FUNCTION Function,
                                            ULONG Code, NTSTATUS Status);
VOID ZOLVCDCBUS_RequestBusD0(PZOLVUSB_DEVICE_EXTENSION Bus);
VOID ZOLVCDCBUS_OnBusD0Complete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                PVOID Context, PIO_STATUS_BLOCK IoStatus);
// Arms the bus device's wait-wake for its children, unless armed or a power request is inside.
VOID ZOLVCDCBUS_ArmBusWaitWake(PZOLVUSB_DEVICE_EXTENSION Bus);
// A child that goes (deleted or orphaned) gives back its parked power requests.
VOID ZOLVCDCBUS_EndChildPowerRequests(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVCDCBUS_FUNCTION Function);
// Composite selective suspend.
BOOLEAN ZOLVCDCBUS_CanBusIdle(PZOLVUSB_DEVICE_EXTENSION Extension);
VOID ZOLVCDCBUS_RunIdleWork(PVOID Record);
NTSTATUS ZOLVCDCBUS_ChildSubmitIdleNotification(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PIO_STACK_LOCATION Stack,
                                                PBOOLEAN Complete);
NTSTATUS ZOLVCDCBUS_SubmitIdleRequestEx(PZOLVUSB_DEVICE_EXTENSION Bus, PIO_COMPLETION_ROUTINE Completion,
                                        USB_IDLE_CALLBACK Callback);
VOID ZOLVCDCBUS_CompleteChildIdleRequests(PZOLVCDCBUS_BUS_CONTEXT Context);
VOID ZOLVCDCBUS_SetIdleState(PZOLVCDCBUS_FUNCTION Function, ULONG State);
// The bus's generic interface driver.
NTSTATUS ZOLVCDCBUS_GenericBindInterface(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                         PVOID *Context);
NTSTATUS ZOLVCDCBUS_GenericFindPipes(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVCDCBUS_GenericQueryInfo(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_INFO Info);

// Function model.
PZOLVCDCBUS_FUNCTION ZOLVCDCBUS_BuildFunctionList(NTSTATUS *Status, PZOLVUSB_CONFIGURATION_NODE Configuration,
                                                  PZOLVCDCBUS_BUS_CONTEXT Context);
NTSTATUS ZOLVCDCBUS_ExpandModeFunction(PZOLVUSB_CONFIGURATION_NODE Configuration, PZOLVUSB_INTERFACE_NODE *Interface,
                                       PZOLVCDCBUS_FUNCTION Head, PZOLVCDCBUS_FUNCTION Base, ULONG ChildPerMode);
NTSTATUS ZOLVCDCBUS_SelectCurrentMode(PZOLVCDCBUS_MODE_RECORD Mode);
VOID ZOLVCDCBUS_MergeFunction(PZOLVCDCBUS_FUNCTION A, PZOLVCDCBUS_FUNCTION B);
VOID ZOLVCDCBUS_FreeFunctionList(PZOLVCDCBUS_FUNCTION Head);
PZOLVUSB_INTERFACE_NODE ZOLVCDCBUS_FindInterfaceByNumber(PDEVICE_OBJECT DeviceObject,
                                                         PZOLVUSB_CONFIGURATION_NODE Configuration, ULONG Number);
PZOLVCDCBUS_FUNCTION ZOLVCDCBUS_FindSibling(PZOLVCDCBUS_FUNCTION First, ULONG InterfaceNumber);
PZOLVCDCBUS_MODE_RECORD ZOLVCDCBUS_ModeRecordOf(PZOLVCDCBUS_FUNCTION Function);
ULONG ZOLVCDCBUS_InterfaceNumberOf(PZOLVCDCBUS_FUNCTION Function);
PUSB_INTERFACE_DESCRIPTOR ZOLVCDCBUS_InterfaceDescriptorOf(PZOLVCDCBUS_FUNCTION Function);

// Registry readers and the scenario pass.
NTSTATUS ZOLVCDCBUS_QueryDriverKeyDword(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR Name, PULONG Value);
NTSTATUS ZOLVCDCBUS_QueryDriverKeyBinary(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR Name, PVOID Buffer,
                                         PULONG Length);
NTSTATUS ZOLVCDCBUS_QueryDriverKeyString(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR Name, PWSTR *Out);
NTSTATUS ZOLVCDCBUS_QueryRegistryNumber(PDEVICE_OBJECT DeviceObject, PVOID Unused, PCWSTR KeyPath, PCWSTR ValueName,
                                        PULONG Value);
NTSTATUS ZOLVCDCBUS_OpenAbsoluteKey(PCWSTR Path, PHANDLE Key);  // KEY_READ
NTSTATUS ZOLVCDCBUS_ReadScenarioNumber(PDEVICE_OBJECT Pdo, PULONG Scenario);
NTSTATUS ZOLVCDCBUS_ApplyScenarioToFunctions(PDEVICE_OBJECT Fdo, PZOLVCDCBUS_FUNCTION First,
                                             PZOLVCDCBUS_BUS_CONTEXT Context);
NTSTATUS ZOLVCDCBUS_ReadFunctionDescription(PDEVICE_OBJECT Fdo, PZOLVCDCBUS_FUNCTION Function, PWSTR *Out,
                                            ULONG LocaleId);
typedef LONG (*ZOLVCDCBUS_SINK)(PVOID Sink, PCWSTR Chars, ULONG Count);
NTSTATUS ZOLVCDCBUS_ExpandTemplateTokens(ZOLVCDCBUS_SINK SinkRoutine, PVOID Sink, PZOLVCDCBUS_TOKEN_TABLE Table,
                                         PCWSTR Template);
NTSTATUS ZOLVCDCBUS_ExpandIdTemplate(PUNICODE_STRING Out, PZOLVCDCBUS_TOKEN_TABLE Table, PCWSTR Template);

// Identifiers and the instance hash.
NTSTATUS ZOLVCDCBUS_BuildTokenTable(PZOLVCDCBUS_TOKEN_TABLE Table, PZOLVUSB_DEVICE_EXTENSION Extension,
                                    PZOLVCDCBUS_FUNCTION Function);
VOID ZOLVCDCBUS_FreeTokenTable(PZOLVCDCBUS_TOKEN_TABLE Table);
NTSTATUS ZOLVCDCBUS_BuildFunctionIds(PDEVICE_OBJECT Fdo, PZOLVCDCBUS_FUNCTION Function);
NTSTATUS ZOLVCDCBUS_FormatInstanceId(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVCDCBUS_FUNCTION Function, PWSTR *Out);
NTSTATUS ZOLVCDCBUS_ChildQueryId(PZOLVCDCBUS_BUS_CONTEXT Context, PZOLVCDCBUS_FUNCTION Function, PIRP Irp,
                                 BUS_QUERY_ID_TYPE IdType);
BOOLEAN ZOLVCDCBUS_ShouldHashInstanceId(PZOLVCDCBUS_BUS_CONTEXT Context, PCWSTR ParentInstanceId);
BOOLEAN ZOLVCDCBUS_IsEqualStringNoCase(PCWSTR A, PCWSTR B);
NTSTATUS ZOLVCDCBUS_CopyIdString(PIRP Irp, PCUNICODE_STRING String);
USHORT ZOLVCDCBUS_UpdateCrc16(const UCHAR *Bytes, ULONG Count, USHORT Crc);
USHORT ZOLVCDCBUS_DescriptorHash(PZOLVUSB_DEVICE_EXTENSION Extension, PZOLVCDCBUS_FUNCTION Function);
NTSTATUS ZOLVCDCBUS_QueryDeviceInstanceId(PDEVICE_OBJECT DeviceObject, PWSTR *Out);

// Device start commands.
NTSTATUS ZOLVCDCBUS_StartStepCR6293(PDEVICE_OBJECT Fdo);
NTSTATUS ZOLVCDCBUS_StartStepDeviceStartCommand(PZOLVUSB_DEVICE_EXTENSION Extension);
NTSTATUS ZOLVCDCBUS_RunCR6293Scenario(PZOLVUSB_DEVICE_EXTENSION Extension, ULONG Scenario);
NTSTATUS ZOLVCDCBUS_SendCR6293Query(PZOLVUSB_DEVICE_EXTENSION Extension, ULONG Value, ULONG Index, ULONG DelayMs,
                                    ULONG Tries);
NTSTATUS ZOLVCDCBUS_SendSetupPacket(PDEVICE_OBJECT Fdo, const UCHAR *Packet, ULONG Size);
NTSTATUS ZOLVCDCBUS_BuildUrbFromSetupPacket(PURB Urb, const UCHAR *Packet, PVOID Buffer, ULONG Length);
NTSTATUS ZOLVCDCBUS_CopyToBufferOrMdl(PVOID Buffer, PMDL Mdl, ULONG BufferLength, PULONG Copied, const VOID *Source,
                                      ULONG SourceLength);

// System-setting fixes and their records.
NTSTATUS ZOLVCDCBUS_ApplyTcpWindowSizeFix(PDEVICE_OBJECT Fdo);
NTSTATUS ZOLVCDCBUS_ApplyTcpWindowSizeOverride(PDEVICE_OBJECT Fdo);
NTSTATUS ZOLVCDCBUS_ApplyMediaCenterFix(PDEVICE_OBJECT Fdo);
NTSTATUS ZOLVCDCBUS_DisableUserTelephonyNotifications(PDEVICE_OBJECT Fdo);
NTSTATUS ZOLVCDCBUS_OpenSystemUpdatesKeys(PDEVICE_OBJECT Fdo);
NTSTATUS ZOLVCDCBUS_CloseSystemUpdatesKeys(PZOLVCDCBUS_BUS_CONTEXT Context);
NTSTATUS ZOLVCDCBUS_WriteRecordedSystemValue(PDEVICE_OBJECT Fdo, PCWSTR KeyPath, PCWSTR ValueName, ULONG Type,
                                             ULONG NewValue);

// Instance tags.
PZOLVCDCBUS_INSTANCE_TAG_EXTENSION ZOLVCDCBUS_LockInstanceTagList(PZOLVCDCBUS_BUS_CONTEXT Context);
NTSTATUS ZOLVCDCBUS_JoinInstanceTag(PZOLVCDCBUS_BUS_CONTEXT Context);
VOID ZOLVCDCBUS_LeaveInstanceTag(PZOLVCDCBUS_BUS_CONTEXT Context);
BOOLEAN ZOLVCDCBUS_IsAloneInInstanceTag(PZOLVCDCBUS_BUS_CONTEXT Context);

// Small helpers shared by the files.
PVOID ZOLVCDCBUS_AllocateZeroed(SIZE_T Size);
ZOLVUSB_SYSTEM_VERSION_CODE ZOLVCDCBUS_VersionCode(PZOLVUSB_DEVICE_EXTENSION Extension);

}  // extern "C"
