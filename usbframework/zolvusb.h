// The USB device framework every driver of the set stands on: the client descriptor a driver
// hands over from DriverEntry and AddDevice, the device extension of every framework device
// object, the request gate, registry parameters, counted strings and the formatter, timers, the
// event history and the small support routines. Kernel code: C-style, pool memory only.
#pragma once

#include <ntddk.h>
#include <usb.h>
#include <usbioctl.h>
#include <usbdlib.h>
#include <ze88wh.h>

// Pool tags, spelled as they appear in memory.
#define ZOLVUSB_MAKE_TAG(a, b, c, d) \
  ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | ((ULONG)(UCHAR)(d) << 24))
// The macro puts the first character in the lowest byte, so on a little-endian machine the four
// letters lie in memory in the order written. This tag is the number 0x7A687156: 'V' is 0x56, 'q'
// 0x71, 'h' 0x68 and 'z' 0x7A.
#define ZOLVUSB_POOL_TAG ZOLVUSB_MAKE_TAG('V', 'q', 'h', 'z')
#define ZOLVUSB_STRING_TAG ZOLVUSB_MAKE_TAG('V', 'q', 'h', 'p')
#define ZOLVUSB_HISTORY_TAG ZOLVUSB_MAKE_TAG('V', 'w', 'Q', 'L')

// IRP_MJ_PNP is 0x1B, that is 27, so 28 entries let a table be indexed by the major function code
// itself. The saved dispatch table, the extension's own table and the route table share this size.
#define ZOLVUSB_MAJOR_COUNT 28  // IRP_MJ_CREATE .. IRP_MJ_PNP

// The callback types below take pointers to these structures before the structures are laid out,
// so the names have to be declared here first.
typedef struct _ZOLVUSB_DEVICE_EXTENSION ZOLVUSB_DEVICE_EXTENSION, *PZOLVUSB_DEVICE_EXTENSION;
typedef struct _ZOLVUSB_DRIVER_CONTEXT ZOLVUSB_DRIVER_CONTEXT, *PZOLVUSB_DRIVER_CONTEXT;
typedef struct _ZOLVUSB_CLIENT_DESCRIPTOR ZOLVUSB_CLIENT_DESCRIPTOR, *PZOLVUSB_CLIENT_DESCRIPTOR;
// The const must be part of this typedef. Writing const in front of the plain pointer type would
// make the pointer constant and leave the descriptor itself writable.
typedef const ZOLVUSB_CLIENT_DESCRIPTOR *PCZOLVUSB_CLIENT_DESCRIPTOR;
typedef struct _ZOLVUSB_INTERFACE_DRIVER_ENTRY ZOLVUSB_INTERFACE_DRIVER_ENTRY;
typedef struct _ZOLVUSB_CONFIGURATION_TREE ZOLVUSB_CONFIGURATION_TREE, *PZOLVUSB_CONFIGURATION_TREE;
typedef struct _ZOLVUSB_DEVICE_INTERFACE_LIST ZOLVUSB_DEVICE_INTERFACE_LIST,
    *PZOLVUSB_DEVICE_INTERFACE_LIST;

// ---------------------------------------------------------------------------------------------
// System version code

typedef LONG ZOLVUSB_SYSTEM_VERSION_CODE;

// (1 << code) & mask, defined for every code (a shift outside 0..31 tests nothing).
FORCEINLINE BOOLEAN ZOLVUSB_VersionIn(ZOLVUSB_SYSTEM_VERSION_CODE Code, ULONG Mask) {
  // The range test has to come first, because a shift by a negative count or by 32 and more is
  // undefined for a 32-bit value. Code 4 with mask 0x1FF0 gives 0x10, which is in the mask, so
  // TRUE; code 1 gives 0x2, which is not, so FALSE.
  return (Code >= 0 && Code < 32 && ((1UL << Code) & Mask) != 0) ? TRUE : FALSE;
}
// In these masks bit n stands for code n. Bit 0 is set in none of them and no bit above 12 is set,
// so code 0 and codes from 13 up fail each of these tests.
#define ZOLVUSB_VERSION_LEGACY 0x2          // code 1
#define ZOLVUSB_VERSION_9X_FAMILY 0xE       // codes 1-3
#define ZOLVUSB_VERSION_NT_FAMILY 0x1FF0    // codes 4-12
// The NT family mask plus bits 2 and 3, so of the 9x family only code 1 is left out.
#define ZOLVUSB_VERSION_SYSTEM_CONTROL 0x1FFC  // codes 2-12
// A subset of the NT family: bits 4 and 5, 0x10 + 0x20.
#define ZOLVUSB_VERSION_INTERVAL_CLAMP 0x30  // codes 4-5

// ---------------------------------------------------------------------------------------------
// Registry parameters

typedef struct _ZOLVUSB_PARAMETER_DEFINITION {
  PCWSTR Name;
  ULONG64 Default;  // low 32 bits used
  PCSTR NameA;      // not read
} ZOLVUSB_PARAMETER_DEFINITION, *PZOLVUSB_PARAMETER_DEFINITION;
// Pointer to a constant row, so that a definition table can live in read-only data and still be
// handed to the reading routines.
typedef const ZOLVUSB_PARAMETER_DEFINITION *PCZOLVUSB_PARAMETER_DEFINITION;

// A registry DWORD may hold any 32-bit value, so no number is left over to mean "absent"; that is
// why presence has a flag of its own beside the value and the default.
typedef struct _ZOLVUSB_PARAMETER {
  ULONG Value;
  ULONG Default;
  BOOLEAN Present;
} ZOLVUSB_PARAMETER, *PZOLVUSB_PARAMETER;

// Rows of the framework parameter table.
enum {
  // Each name is the index of a row in both the definition table and the extension's Parameters
  // block. A row inserted in the middle moves the later ones (ZOLVUSB_PARAM_CONFIGURATION is 10
  // now), so the table has to be changed in the same place at the same time.
  ZOLVUSB_PARAM_MCPC_OPERATIONAL_LINK = 0,
  ZOLVUSB_PARAM_MCPC_OPERATIONAL_MODE,
  ZOLVUSB_PARAM_MINIMUM_INT_PIPE_INTERVAL,
  ZOLVUSB_PARAM_ENABLE_CR3329,
  ZOLVUSB_PARAM_ALLOW_REMOTE_WAKEUP,
  ZOLVUSB_PARAM_ENABLE_SELECTIVE_SUSPEND,
  ZOLVUSB_PARAM_SS_IDLE_DETECTION_INTERVAL,
  ZOLVUSB_PARAM_REMOVABLE_CHILDREN,
  ZOLVUSB_PARAM_ENABLE_CR3840,
  ZOLVUSB_PARAM_ENABLE_CR6394,
  ZOLVUSB_PARAM_CONFIGURATION,
  ZOLVUSB_PARAM_DEBUG_LEVEL,
  ZOLVUSB_PARAM_DEVICE_WATCHDOG_INTERVAL,
  ZOLVUSB_PARAM_INIT_ACTIVITY_BUGCHECK,
  // Must stay last: its value, 14, is the number of rows above it and gives the table its size.
  ZOLVUSB_PARAM_COUNT
};
// A const object at namespace scope is local to its source file in C++ unless it is declared
// extern. The stated bound makes the compiler reject a definition with too many rows, but one with
// too few is filled with zeros without an error, which leaves rows whose Name is null.
extern "C" const ZOLVUSB_PARAMETER_DEFINITION ZOLVUSB_FrameworkParameterTable[ZOLVUSB_PARAM_COUNT];

// ---------------------------------------------------------------------------------------------
// Timer objects

typedef struct _ZOLVUSB_TIMER ZOLVUSB_TIMER, *PZOLVUSB_TIMER;
// The callback receives its timer first, then the registered Argument and the two system arguments
// of a DPC. Context is not passed; a callback that needs it reads it from the timer.
typedef VOID (*ZOLVUSB_TIMER_CALLBACK)(PZOLVUSB_TIMER Timer, PVOID Argument, PVOID SystemArgument1,
                                       PVOID SystemArgument2);
// The kernel links the embedded KTIMER and KDPC into its own queues while they are set, so this
// structure has to lie in nonpaged memory and must not be freed or initialised again while the
// timer is set or its DPC is queued.
struct _ZOLVUSB_TIMER {
  KTIMER Timer;
  KDPC Dpc;
  BOOLEAN Periodic;
  volatile LONG PendingCount;
  // In milliseconds, while a KTIMER due time counts 100 ns units and is negative when relative: 5
  // ms is a due time of -50,000.
  ULONG PeriodMs;
  ZOLVUSB_TIMER_CALLBACK Callback;
  PVOID Argument;
  PVOID Context;
  BOOLEAN Disabled;
};

// Two stages: ZOLVUSB_WorkTimerDpcCallback has the type of the inner timer's callback and
// ZOLVUSB_WorkTimerWorkRoutine that of a system worker routine. Work done in the second stage runs
// at PASSIVE_LEVEL, where it may wait and touch paged memory, which a timer DPC may not.
typedef struct _ZOLVUSB_WORK_TIMER ZOLVUSB_WORK_TIMER, *PZOLVUSB_WORK_TIMER;
typedef VOID (*ZOLVUSB_WORK_TIMER_CALLBACK)(PZOLVUSB_WORK_TIMER WorkTimer, PVOID Context);
struct _ZOLVUSB_WORK_TIMER {
  ZOLVUSB_TIMER Inner;
  WORK_QUEUE_ITEM WorkItem;
  KEVENT IdleEvent;  // signalled while no work item is pending
  // A work item that is still on the system queue must not be queued again, since that would
  // corrupt the queue's links. A periodic timer can fire again before a slow worker has run, so
  // the pending work has to be counted.
  volatile LONG WorkPendingCount;
  BOOLEAN Periodic;
  ULONG PeriodMs;
  ZOLVUSB_WORK_TIMER_CALLBACK Callback;
  PVOID Context;
  // Like the inner timer's Context, this has no parameter in the callback type; the callback
  // reaches it through WorkTimer.
  PVOID Context2;
};

// ---------------------------------------------------------------------------------------------
// Event history

#define ZOLVUSB_HISTORY_SIZE 128
// The kind says which arm of a record's union is filled. Unused is 0, so a zero-filled ring reads
// as a ring of unused records.
enum { ZOLVUSB_HISTORY_UNUSED = 0, ZOLVUSB_HISTORY_POWER = 1, ZOLVUSB_HISTORY_IRP = 2, ZOLVUSB_HISTORY_EVENT = 3 };

// Check Kind before reading the union: the three arms overlap, so the same bytes mean a device
// object in one kind and a detail number in another.
typedef struct _ZOLVUSB_HISTORY_RECORD {
  ULONG Kind;
  // Tells the logging places apart. The wait-wake code passes 0x300 when it arms, 0x301 when it
  // cancels, 0x302 when the request is finished and 0x303 with the power-up it asks for after a
  // wake.
  ULONG Code;
  // A time of day in milliseconds reaches at most 86,399,999 and so fits a ULONG, but it starts
  // again with each day; across midnight a later record carries the smaller number.
  ULONG TimeOfDayMs;
  // Callers widen a status through ULONG first, so it is not sign-extended: STATUS_CANCELLED is
  // kept as 0x00000000C0000120 and not as 0xFFFFFFFFC0000120.
  ULONG64 Value;
  union {
    struct {
      PDEVICE_OBJECT DeviceObject;
      PDEVICE_OBJECT PhysicalDeviceObject;
      // Decides how PowerState below is to be read, since system and device states share their
      // numbers: 4 is S3 when this says system and D3 when it says device.
      ULONG PowerType;
      UCHAR MinorFunction;
      ULONG PowerState;
    } Power;
    struct {
      ULONG Detail;
      UCHAR MinorFunction;
      ULONG Parameter2;
      ULONG Parameter3;
      // The address serves to match records with each other. The IRP may have been freed or reused
      // long before the history is read, so do not follow it; the contents are in the ring's
      // copies.
      PIRP Irp;
    } Irp;
    struct {
      ULONG Detail;
      PIRP Irp;
    } Event;
  };
} ZOLVUSB_HISTORY_RECORD, *PZOLVUSB_HISTORY_RECORD;

// The ring: 128 records, then 128 IRP copies, then 128 stack-location copies.
typedef struct _ZOLVUSB_HISTORY_RING {
  ZOLVUSB_HISTORY_RECORD Records[ZOLVUSB_HISTORY_SIZE];
  // An IRP structure does not include its stack locations, which follow it in the same allocation.
  // Copying the structure alone would lose the request's parameters, hence the separate array of
  // stack locations.
  IRP Irps[ZOLVUSB_HISTORY_SIZE];
  IO_STACK_LOCATION Stacks[ZOLVUSB_HISTORY_SIZE];
} ZOLVUSB_HISTORY_RING, *PZOLVUSB_HISTORY_RING;

// Each device has its own history, with the bulky ring held by pointer so that the extension
// carries only the lock, the index and the address.
typedef struct _ZOLVUSB_HISTORY {
  // A spin lock, because events are logged from paths that run at DISPATCH_LEVEL, such as the
  // wait-wake cancel and completion, where a mutex could not be waited for.
  KSPIN_LOCK Lock;
  ULONG Index;
  PZOLVUSB_HISTORY_RING Ring;
} ZOLVUSB_HISTORY, *PZOLVUSB_HISTORY;

// ---------------------------------------------------------------------------------------------
// Client descriptor

typedef NTSTATUS (*ZOLVUSB_DRIVER_INIT)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// Among the descriptor's callback types, those named HOOK or HOOK2 return a status that the
// framework can act on, while those named NOTIFY return nothing and so cannot refuse or report a
// failure.
typedef NTSTATUS (*ZOLVUSB_CONTEXT_HOOK)(PZOLVUSB_DRIVER_CONTEXT DriverContext);
typedef VOID (*ZOLVUSB_CONTEXT_NOTIFY)(PZOLVUSB_DRIVER_CONTEXT DriverContext);
typedef NTSTATUS (*ZOLVUSB_DEVICE_HOOK)(PDEVICE_OBJECT DeviceObject);
typedef VOID (*ZOLVUSB_DEVICE_NOTIFY)(PDEVICE_OBJECT DeviceObject);
// The flag lets one entry report both that a stop or removal has become pending and that it no
// longer is.
typedef VOID (*ZOLVUSB_DEVICE_PENDING_NOTIFY)(PDEVICE_OBJECT DeviceObject, BOOLEAN Pending);
// The Complete output is separate from the returned status, so a hook has two answers to give.
// HOOK2 below is the same call without this output.
typedef NTSTATUS (*ZOLVUSB_EXTENSION_IRP_HOOK)(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp,
                                               PIO_STACK_LOCATION Stack, PBOOLEAN Complete);
typedef NTSTATUS (*ZOLVUSB_EXTENSION_IRP_HOOK2)(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp,
                                                PIO_STACK_LOCATION Stack);
typedef NTSTATUS (*ZOLVUSB_DEVICE_IRP_HOOK)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack);
typedef NTSTATUS (*ZOLVUSB_DECIDE_POWER_STATE)(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                                               DEVICE_POWER_STATE DeviceState);
typedef VOID (*ZOLVUSB_DEVICE_POWER_NOTIFY)(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState);
typedef NTSTATUS (*ZOLVUSB_CHOOSE_CONFIGURATION)(PZOLVUSB_DEVICE_EXTENSION Extension);
typedef VOID (*ZOLVUSB_SYSTEM_POWER_CHANGING)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef NTSTATUS (*ZOLVUSB_POWER_UP_FAILED)(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Argument1,
                                            ULONG Argument2);

// The two values frame the descriptor. An end value in the wrong place shows a descriptor laid out
// with another number of slots, which the first value alone would not. The interface-driver magics
// further down are each one less, so the two kinds of structure cannot be taken for each other.
#define ZOLVUSB_DESCRIPTOR_MAGIC 0x598464C1u
#define ZOLVUSB_DESCRIPTOR_END_MAGIC 0xB91811D1u

// After Magic, the members down to One are pointer-sized, so slot n lies at a fixed offset, and
// the numbers at the right are that n. Adding, removing or narrowing a member moves the slots
// after it, which breaks the assertions below and any client built with the old layout.
struct _ZOLVUSB_CLIENT_DESCRIPTOR {
  ULONG Magic;
  ZOLVUSB_DRIVER_INIT DriverInit;                      // 0
  PDRIVER_ADD_DEVICE AddDevice;                        // 1
  // Keeps the numbering: without the two reserved slots the later members would each move down by
  // two.
  PVOID Reserved2;                                     // 2
  PVOID Reserved3;                                     // 3
  ZOLVUSB_CONTEXT_HOOK DriverContextCreated;           // 4
  ZOLVUSB_CONTEXT_NOTIFY DriverContextDeleting;        // 5
  ZOLVUSB_DEVICE_HOOK DeviceAdded;                     // 6
  ZOLVUSB_DEVICE_NOTIFY DeviceDeleted;                 // 7
  ZOLVUSB_DEVICE_HOOK StartDevice;                     // 8
  ZOLVUSB_DEVICE_HOOK StopDevice;                      // 9
  ZOLVUSB_EXTENSION_IRP_HOOK QueryDeviceRelations;     // 10
  ZOLVUSB_DEVICE_NOTIFY DeviceRemoving;                // 11
  ZOLVUSB_DEVICE_HOOK CreateSymbolicLink;              // 12
  ZOLVUSB_DEVICE_NOTIFY DeleteSymbolicLinks;           // 13
  ZOLVUSB_DECIDE_POWER_STATE DecidePowerState;         // 14
  ZOLVUSB_DEVICE_POWER_NOTIFY PowerStateChosen;        // 15
  ZOLVUSB_DEVICE_POWER_NOTIFY DevicePowerChanged;      // 16
  ZOLVUSB_DEVICE_HOOK QueryRemove;                     // 17
  ZOLVUSB_DEVICE_PENDING_NOTIFY RemovePending;         // 18
  ZOLVUSB_DEVICE_HOOK QueryStop;                       // 19
  ZOLVUSB_DEVICE_PENDING_NOTIFY StopPending;           // 20
  ZOLVUSB_EXTENSION_IRP_HOOK2 QueryInterface;          // 21
  ZOLVUSB_DEVICE_NOTIFY SurpriseRemoval;               // 22
  ZOLVUSB_CHOOSE_CONFIGURATION ChooseConfiguration;    // 23
  ZOLVUSB_DEVICE_HOOK ConfigureDevice;                 // 24
  ZOLVUSB_DEVICE_IRP_HOOK QueryId;                     // 25
  ZOLVUSB_SYSTEM_POWER_CHANGING SystemPowerChanging;   // 26
  ZOLVUSB_DEVICE_IRP_HOOK QueryPnpDeviceState;         // 27
  ZOLVUSB_POWER_UP_FAILED PowerUpFailed;               // 28
  // A constant template. ZOLVUSB_ReplaceHashesWithNumber edits its argument in place, so it has to
  // be given a writable copy and not this string.
  PCWSTR DosNameTemplate;                              // 29
  PCWSTR DeviceNameTemplate;                           // 30
  // Held as ULONG_PTR so that the number fills a whole slot on 32-bit and 64-bit builds alike; the
  // same goes for the other numeric slots.
  ULONG_PTR DosNameTemplateSize;                       // 31
  ULONG_PTR DeviceNameTemplateSize;                    // 32
  // The table has no count; it ends at the row whose Driver is null, so that last row must not be
  // forgotten.
  const ZOLVUSB_INTERFACE_DRIVER_ENTRY *InterfaceDrivers;  // 33
  ULONG_PTR DeviceType;                                // 34
  // The handlers from here to slot 49 do not follow the order of the major function codes
  // (IRP_MJ_CLOSE is 2, its handler sits in slot 36), so this block cannot be indexed by a major
  // code as the dispatch tables can.
  PDRIVER_DISPATCH Create;                             // 35
  PDRIVER_DISPATCH Close;                              // 36
  PDRIVER_DISPATCH Cleanup;                            // 37
  PDRIVER_DISPATCH DeviceControl;                      // 38
  PDRIVER_DISPATCH InternalDeviceControl;              // 39
  PDRIVER_DISPATCH PnpLegacy;                          // 40
  PDRIVER_DISPATCH Read;                               // 41
  PDRIVER_DISPATCH Write;                              // 42
  PDRIVER_DISPATCH QueryInformation;                   // 43
  PDRIVER_DISPATCH SetInformation;                     // 44
  PDRIVER_DISPATCH PowerLegacy;                        // 45
  PDRIVER_DISPATCH Power;                              // 46
  PDRIVER_DISPATCH Pnp;                                // 47
  PDRIVER_DISPATCH SystemControl;                      // 48
  PDRIVER_DISPATCH FlushBuffers;                       // 49
  const struct _ZOLVUSB_DESCRIPTOR_EXTENSION *Extension;  // 50
  ULONG_PTR One;                                       // 51, not read
  // Directly behind slot 51: at offset 8 + 52 * 8 = 424 on x64.
  ULONG EndMagic;
};
// The first term covers Magic together with the padding that aligns slot 0. Slot 29 lies at 8 + 29
// * 8 = 240 on x64 and at 4 + 29 * 4 = 120 on x86.
#define ZOLVUSB_DESCRIPTOR_SLOT_OFFSET(n) (sizeof(PVOID) + (n) * sizeof(PVOID))
// The assertions pin the first slot, the start of the templates, both ends of the handler block
// and the last slot, so a member that shifts the layout stops the build instead of making the
// framework call through the wrong slot.
static_assert(offsetof(ZOLVUSB_CLIENT_DESCRIPTOR, DriverInit) == ZOLVUSB_DESCRIPTOR_SLOT_OFFSET(0), "slot 0");
static_assert(offsetof(ZOLVUSB_CLIENT_DESCRIPTOR, DosNameTemplate) == ZOLVUSB_DESCRIPTOR_SLOT_OFFSET(29), "slot 29");
static_assert(offsetof(ZOLVUSB_CLIENT_DESCRIPTOR, Create) == ZOLVUSB_DESCRIPTOR_SLOT_OFFSET(35), "slot 35");
static_assert(offsetof(ZOLVUSB_CLIENT_DESCRIPTOR, FlushBuffers) == ZOLVUSB_DESCRIPTOR_SLOT_OFFSET(49), "slot 49");
static_assert(offsetof(ZOLVUSB_CLIENT_DESCRIPTOR, One) == ZOLVUSB_DESCRIPTOR_SLOT_OFFSET(51), "slot 51");

typedef struct _ZOLVUSB_INTERFACE_GUID_LIST {
  ULONG Count;
  // Points to an array of Count pointers, each to a GUID, and not to an array of GUIDs, so an
  // entry needs two steps to be read.
  const GUID *const *Guids;
} ZOLVUSB_INTERFACE_GUID_LIST, *PZOLVUSB_INTERFACE_GUID_LIST;

#define ZOLVUSB_EXTENSION_TAG 0xDEAFCAFEu
#define ZOLVUSB_EXTENSION_END_TAG 0xEFACFAEDu
// Optional data behind a single descriptor slot: it can be described without adding slots and
// moving the client descriptor's end. It carries its own pair of tags for the same reason as the
// descriptor.
typedef struct _ZOLVUSB_DESCRIPTOR_EXTENSION {
  ULONG Tag;
  const ZOLVUSB_INTERFACE_GUID_LIST *InterfaceGuids;
  const VOID *ExtensionOperations;  // bus build only; null
  ULONG EndTag;
} ZOLVUSB_DESCRIPTOR_EXTENSION, *PZOLVUSB_DESCRIPTOR_EXTENSION;

// ---------------------------------------------------------------------------------------------
// Driver context

struct _ZOLVUSB_DRIVER_CONTEXT {
  // One context serves the devices of a driver: the extensions point to it through DriverContext,
  // and it is kept by reference through ZOLVUSB_ReferenceDriverContext and
  // ZOLVUSB_ReleaseDriverContext.
  PDRIVER_OBJECT DriverObject;
  volatile LONG DeviceCount;
  // The power routines are reached through pointers kept here; ZOLVUSB_PassWaitWakeDown, for one,
  // sends the wait-wake IRP to the lower device through this member.
  ZOLVWH_PO_CALL_DRIVER PoCallDriver;
  ZOLVWH_PO_START_NEXT_POWER_IRP PoStartNextPowerIrp;
  ZOLVWH_PO_REQUEST_POWER_IRP PoRequestPowerIrp;
  ZOLVWH_PO_SET_POWER_STATE PoSetPowerState;
  // The code to hand to ZOLVUSB_VersionIn together with one of the version masks. Compare it
  // through the masks, since they also settle what happens for codes out of range.
  ZOLVUSB_SYSTEM_VERSION_CODE VersionCode;
  // Head of the list that links the extensions by their DeviceListEntry member. That member is not
  // at the start of the extension, so an entry has to be turned back with CONTAINING_RECORD.
  LIST_ENTRY DeviceList;
  PDRIVER_DISPATCH SavedDispatch[ZOLVUSB_MAJOR_COUNT];
};

// ---------------------------------------------------------------------------------------------
// Device extension

typedef ULONG ZOLVUSB_REQUEST_GATE;
// Holding is 0, so a zero-filled extension starts with requests held and not accepted; the gate
// has to be opened explicitly.
#define ZOLVUSB_GATE_HOLD 0
#define ZOLVUSB_GATE_ACCEPT 1
#define ZOLVUSB_GATE_REJECT 2

typedef ULONG ZOLVUSB_PNP_STATE;
// Also 0, the state a newly created, zero-filled extension is in.
#define ZOLVUSB_PNP_ADDED 0
#define ZOLVUSB_PNP_STARTED 1
#define ZOLVUSB_PNP_STOP_PENDING 2
#define ZOLVUSB_PNP_STOPPED 3
#define ZOLVUSB_PNP_REMOVE_PENDING 4
#define ZOLVUSB_PNP_SURPRISE_REMOVED 5
#define ZOLVUSB_PNP_REMOVING 6
#define ZOLVUSB_PNP_REMOVED 7

// Bit n stands for major function n: create is 0, read 3 and write 4, so 0x01 + 0x08 + 0x10 =
// 0x19. The 28 major codes fit in the 32 bits of the mask.
#define ZOLVUSB_DEFAULT_HOLD_MASK 0x19  // IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_WRITE

// The 32-byte capability record of version code 1.
typedef struct _ZOLVUSB_CAPABILITIES_LEGACY {
  USHORT Size;
  USHORT Version;
  ULONG Flags;
  ULONG Reserved[6];
} ZOLVUSB_CAPABILITIES_LEGACY, *PZOLVUSB_CAPABILITIES_LEGACY;
// 2 + 2 + 4 + 6 * 4 = 32 bytes. The record is exchanged with the system, so its size is part of
// the interface; the next line pins the system's own structure in the same way.
static_assert(sizeof(ZOLVUSB_CAPABILITIES_LEGACY) == 32, "legacy capability record");
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES");

// Despite its name this type returns nothing, unlike the HOOK types of the client descriptor.
typedef VOID (*ZOLVUSB_DISCONNECT_HOOK)(PZOLVUSB_DEVICE_EXTENSION Extension);
// ZOLVUSB_IsIdle has this type. The extension holds the test as a pointer, so another test can be
// put in its place.
typedef BOOLEAN (*ZOLVUSB_IDLE_TEST)(PZOLVUSB_DEVICE_EXTENSION Extension);

typedef ULONG ZOLVUSB_SUSPEND_STATE;

// The record an idle or resume work hook receives: the device object, referenced while queued.
typedef struct _ZOLVUSB_SS_WORK_RECORD {
  PDEVICE_OBJECT DeviceObject;
  WORK_QUEUE_ITEM Item;
} ZOLVUSB_SS_WORK_RECORD, *PZOLVUSB_SS_WORK_RECORD;

// The state of one device, from AddDevice to deletion. It is the device object's extension, so it
// lies in nonpaged memory, as its events, spin locks and timers require, and goes away with the
// device object. Buffers it points to are not freed with it and have to be released beforehand.
struct _ZOLVUSB_DEVICE_EXTENSION {
  // Identity.
  PDRIVER_OBJECT DriverObject;
  PZOLVUSB_DRIVER_CONTEXT DriverContext;
  // Power requests are addressed to this object, and the power manager then sends the IRP to the
  // top of the stack. That is why a wait-wake requested by arming comes back to this driver as an
  // arrival. LowerDeviceObject, by contrast, is where an IRP already received is passed on.
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDEVICE_OBJECT LowerDeviceObject;
  PDEVICE_OBJECT DeviceObject;
  ULONG InstanceNumber;
  volatile LONG OpenHandleCount;      // kept by the client's CREATE and CLOSE handlers
  volatile LONG ExclusiveEntryCount;
  PVOID ClientState;                  // the driver's own per-device record
  PCZOLVUSB_CLIENT_DESCRIPTOR Descriptor;
  PZOLVUSB_PARAMETER Parameters;      // framework parameter table, ZOLVUSB_PARAM_COUNT rows
  const ZOLVUSB_INTERFACE_DRIVER_ENTRY *InterfaceDriverEntry;
  PVOID InterfaceDriver;
  PVOID InterfaceDriverContext;

  // Capabilities.
  ZOLVUSB_CAPABILITIES_LEGACY CapabilitiesLegacy;
  // Its wake limits govern wait-wake. With DeviceWake at D2 (3), a request is taken in D2 but
  // refused in D3 (4) with STATUS_INVALID_DEVICE_STATE. With DeviceWake unspecified (0), D0 to D3
  // are all above the limit and the request is refused. Arming asks for exactly SystemWake, so its
  // own request passes the system half of the test.
  DEVICE_CAPABILITIES Capabilities;

  // Power (states counted as in the system: S0 = 1, D0 = 1).
  SYSTEM_POWER_STATE SystemPowerState;
  SYSTEM_POWER_STATE PreviousSystemPowerState;
  // The D-state used for selective suspend. ZOLVUSB_WaitWakeDone compares the pending device
  // request with it to recognise a sleep that selective suspend brought about.
  DEVICE_POWER_STATE SuspendDeviceState;
  // The state the wait-wake paths decide by: an arrival is refused when it is deeper than
  // DeviceWake allows, and a finished wake needs no power-up when it is D0 already.
  DEVICE_POWER_STATE DevicePowerState;
  DEVICE_POWER_STATE RequestedDevicePowerState;
  DEVICE_POWER_STATE PreviousDevicePowerState;

  // Plug and Play state.
  ZOLVUSB_PNP_STATE PnpState;
  // A query for stop or removal can be cancelled, and the pending state alone does not say where
  // to go back to: from ZOLVUSB_PNP_STOP_PENDING the device may have to return to
  // ZOLVUSB_PNP_STARTED.
  ZOLVUSB_PNP_STATE PreviousPnpState;

  // Event history.
  ZOLVUSB_HISTORY History;

  // A kernel mutex belongs to a thread: the thread that took it must release it, and it cannot be
  // waited for at DISPATCH_LEVEL. It is no substitute for PowerLock, which is a spin lock.
  KMUTEX PowerMutex;
  // The work item of a finished D0 request when the pool has none left: the lower stack is
  // already at D0 and held requests wait on the rest. A device has one power request at a time.
  WORK_QUEUE_ITEM PowerUpReserveItem;
  PIRP PowerUpReserveIrp;
  // The same signature as ZOLVUSB_POWER_WORK_ROUTINE, written out because that type is declared
  // only further down.
  VOID (*PowerUpReserveRoutine)(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage);
  // There is a single reserve item, so it has to be claimed before use and released after it;
  // queuing it a second time while it is still queued would corrupt the system's work queue.
  volatile LONG PowerUpReserveBusy;

  // Port check.
  ZOLVUSB_WORK_TIMER PortCheckTimer;
  ZOLVUSB_DISCONNECT_HOOK DisconnectHook;
  BOOLEAN DisconnectHookCalled;

  // USB configuration.
  PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
  UCHAR FakeMissingInterfaces;
  ULONG MinimumInterruptInterval;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  PZOLVUSB_CONFIGURATION_TREE ConfigurationTree;
  ULONG AllowRemoteWakeup;
  // Nonzero lets an arriving wait-wake request pass; at 0 it is refused with
  // STATUS_INVALID_PARAMETER. Arming again after a wake asks for exactly 1, so any other nonzero
  // value accepts requests but is not re-armed.
  ULONG WakeEnabled;

  // Flags.
  UCHAR KeepWakeDeviceState;
  UCHAR NotStarted;
  UCHAR Gone;
  UCHAR DeleteDeferred;

  WORK_QUEUE_ITEM ClientWorkItem;  // owned by the client (deferred deletion)

  // Names; the extension owns each buffer.
  UNICODE_STRING DeviceName;
  UNICODE_STRING DosLinkName;
  UNICODE_STRING ClientInterfaceLink;
  UNICODE_STRING ClientSecondLink;

  PZOLVUSB_DEVICE_INTERFACE_LIST DeviceInterfaces;

  // In the same units as the time-out constants below: one second is 10,000,000.
  LONGLONG UsbCallTimeout;  // 100 ns units, 0: none

  // Request accounting and gate.
  ULONG ValidTag;
  // Counted through ZOLVUSB_IoIncrement and ZOLVUSB_IoDecrement. The two must balance on each
  // path, including failures, or a removal waits forever or goes ahead under a request still
  // running.
  volatile LONG RequestCount;
  // ZOLVUSB_WaitWakeDone arms again only while this is at most 1, so a device on which more power
  // references are held is left unarmed.
  volatile LONG PowerHeldCount;
  KEVENT SurpriseRemovedEvent;
  KEVENT RemovedEvent;
  KEVENT IdleEvent;
  PWORK_QUEUE_ITEM RemovalWorkItem;
  volatile LONG RemovalQueuedCount;
  ZOLVUSB_REQUEST_GATE RequestGate;
  // Same bit layout as ZOLVUSB_DEFAULT_HOLD_MASK: the bit for a request is 1 shifted left by its
  // major function code.
  ULONG HoldMask;
  ULONG HoldMaskOverride;
  LIST_ENTRY HeldList;
  KSPIN_LOCK PowerLock;
  UCHAR PowerHookRanWithHandleOpen;

  ULONG RemovableChildren;

  // Selective suspend and wait-wake.
  ULONG SsRuntimeFlags;
  ULONG SsConfiguredMode;
  ULONG SsIdleIntervalMs;
  ZOLVUSB_IDLE_TEST SsIsIdle;
  // Worker routines take one PVOID. What they receive here is a ZOLVUSB_SS_WORK_RECORD, not the
  // extension, so a replacement routine has to get the device object out of that record.
  PWORKER_THREAD_ROUTINE SsIdleWorkRoutine;
  PWORKER_THREAD_ROUTINE SsResumeWorkRoutine;
  KEVENT SsIdleWorkDoneEvent;
  KEVENT SsResumeDoneEvent;
  KEVENT SsSuspendPowerEvent;
  KEVENT SsIdleRequestDoneEvent;
  // ZOLVUSB_WaitWakeDone treats 0 as the value that lets it power up the device or arm again even
  // though runtime flags are set.
  ZOLVUSB_SUSPEND_STATE SsState;
  BOOLEAN SsResumePending;
  volatile LONG SsActivityCount;
  ZOLVUSB_TIMER IdleTimer;
  // The idle request: its callback record and IRP (taken out by interlocked exchange), whether
  // one is pending, the two-owner count of the IRP and the idle spin lock.
  PUSB_IDLE_CALLBACK_INFO SsIdleInfo;
  // The volatile applies to the pointer and not to the IRP. Whoever exchanges it for null and gets
  // a non-null value has taken the request; the others find null and must leave it alone.
  PIRP volatile SsIdleIrp;
  volatile LONG SsIdlePending;
  // The idle IRP can be in use by its canceller and its completion at once. Counting both owners
  // keeps it from being freed while one of them still works on it.
  volatile LONG SsIdleOwners;
  KSPIN_LOCK SsIdleLock;
  // The numbers are device power states, where D0 is 1 and D1 to D3 are 2 to 4, so one field tells
  // a power-up from a suspend. After a wake, 1 means that a return to D0 is already under way and
  // no second one is requested.
  volatile ULONG SsPendingDeviceRequest;  // 0 none, 1 a D0 request, else the suspend D-state
  volatile LONG SsResumeNeeded;
  volatile LONG SsNestingCount;

  // Wait-wake: the request (written by PoRequestPowerIrp and by its arrival) and the flags of the
  // protocol between arming, arrival, completion and cancel; all changed by interlocked exchange.
  PIRP volatile WaitWakeIrp;
  // Used only when the cancel has taken the IRP. The cancel and the completion each exchange in 1:
  // the one that reads 0 leaves, the one that reads 1 finishes. If the cancel is first, the
  // completion lets the IRP complete with STATUS_CANCELLED; if the completion is first, it returns
  // STATUS_MORE_PROCESSING_REQUIRED and the cancel completes the IRP.
  volatile LONG WaitWakeCompletionDone;
  // Set before the power manager is asked, so that of two callers arming at once one gets
  // STATUS_DEVICE_BUSY. It is cleared when the request cannot be made and by ZOLVUSB_WaitWakeDone
  // when it is finished.
  volatile LONG WaitWakeArmed;
  // Settles which comes first, arrival or cancel. An arrival that reads 0 passes the request down;
  // one that reads 1 knows a cancel was there before it. A cancel sets it even when nothing is
  // armed, so without the reset at arming the next request would be refused at once.
  volatile LONG WaitWakeArrivedOrCancelled;
  // Set when the request completes with success, which for wait-wake means the device signalled a
  // wake. It stays set until the next arming or start clears it, so it can still be read after the
  // request is gone.
  volatile LONG WaitWakeWoke;

  // Copies of single registry values.
  ULONG EnableCR3329;
  ULONG EnableCR6394;
  ULONG EnableCUSBDTimeout;
  ULONG EnableCUSBDTimeoutDbg;

  // The link in the driver context's DeviceList; it has to be unlinked before the extension is
  // freed.
  LIST_ENTRY DeviceListEntry;
  ULONG UseInstanceNumberForSymLink;
  // Per device and indexed by major function code, separate from the driver-wide SavedDispatch of
  // the driver context.
  PDRIVER_DISPATCH DispatchTable[ZOLVUSB_MAJOR_COUNT];

  // Teardown bookkeeping: what AddDevice got as far as building.
  BOOLEAN PortCheckTimerReady;
  BOOLEAN ClientDeviceAdded;  // DeviceAdded was called, so DeviceRemoving/DeviceDeleted apply
};

// Passes a null device object on as a null extension, so a caller that may have no device can test
// the result once.
FORCEINLINE PZOLVUSB_DEVICE_EXTENSION ZOLVUSB_Extension(PDEVICE_OBJECT DeviceObject) {
  return DeviceObject ? (PZOLVUSB_DEVICE_EXTENSION)DeviceObject->DeviceExtension : NULL;
}
// For routines the system calls with a device object (dispatch routines, work items): it is
// never NULL there, and a NULL test would leave the optimiser a path through a null extension on
// which it reports the first interlocked update as a write into a region of size 0.
FORCEINLINE PZOLVUSB_DEVICE_EXTENSION ZOLVUSB_DispatchExtension(PDEVICE_OBJECT DeviceObject) {
  return (PZOLVUSB_DEVICE_EXTENSION)DeviceObject->DeviceExtension;
}


// ---------------------------------------------------------------------------------------------
// USB calls

// Completion of an asynchronous USB call: FromCompletion is TRUE when the report comes from the
// request's completion routine, FALSE when the submission failed before the request went down.
typedef VOID (*ZOLVUSB_URB_CALLBACK)(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context,
                                     PIO_STATUS_BLOCK IoStatus, BOOLEAN FromCompletion);

// Usually shared between a waiting caller and a completion, so it has to stay valid until the call
// is finished, even if the caller gives up early. STATUS_PENDING counts as success for NT_SUCCESS,
// so test for it by comparison before judging the result.
typedef struct _ZOLVUSB_WAIT_BLOCK {
  IO_STATUS_BLOCK Result;  // Status STATUS_PENDING until the call is finished
  KEVENT Event;            // notification event
  PDEVICE_OBJECT DeviceObject;
} ZOLVUSB_WAIT_BLOCK, *PZOLVUSB_WAIT_BLOCK;

#define ZOLVUSB_CALL_OWN_WAIT 0
#define ZOLVUSB_CALL_CALLER_WAIT 1
#define ZOLVUSB_CALL_CALLBACK 2

typedef struct _ZOLVUSB_CALL_CONTEXT {
  ULONG Zero;
  LONG Mode;
  PDEVICE_OBJECT DeviceObject;
  PURB Urb;
  ZOLVUSB_URB_CALLBACK Callback;
  // Read according to Mode: the wait block when somebody waits for the call, the callback's own
  // context when the call reports through Callback.
  PVOID WaitBlockOrContext;
  BOOLEAN CallbackFlag;  // never set
  IO_STATUS_BLOCK Result;
} ZOLVUSB_CALL_CONTEXT, *PZOLVUSB_CALL_CONTEXT;

// With a time-out, the IRP's completion and the timer's DPC may both use this record, in either
// order and on different processors. The count says who is last, and only the last may free it.
typedef struct _ZOLVUSB_URB_REQUEST {
  volatile LONG ReferenceCount;  // 1 for the IRP, 2 while the time-out timer is armed
  PDEVICE_OBJECT DeviceObject;
  PURB Urb;
  ZOLVUSB_URB_CALLBACK Callback;
  PVOID Context;
  KTIMER Timer;
  KDPC Dpc;
  PIRP Irp;
  BOOLEAN CountsRequest;  // holds a request reference of the device (not the port status query)
} ZOLVUSB_URB_REQUEST, *PZOLVUSB_URB_REQUEST;

// Carries the five arguments of ZOLVUSB_SubmitUrbAsyncTimed, so that a submission can be put off
// to a worker thread and made there by ZOLVUSB_SubmitUrbWorkItem.
typedef struct _ZOLVUSB_URB_WORK_ITEM {
  WORK_QUEUE_ITEM WorkItem;
  PDEVICE_OBJECT DeviceObject;
  PURB Urb;
  ZOLVUSB_URB_CALLBACK Callback;
  PVOID Context;
  LONGLONG Timeout;
} ZOLVUSB_URB_WORK_ITEM, *PZOLVUSB_URB_WORK_ITEM;

typedef struct _ZOLVUSB_STALL_WORK_ITEM {
  WORK_QUEUE_ITEM WorkItem;
  PDEVICE_OBJECT DeviceObject;
  PUSBD_PIPE_INFORMATION Pipe;  // always null
  PZOLVUSB_CALL_CONTEXT Call;
} ZOLVUSB_STALL_WORK_ITEM, *PZOLVUSB_STALL_WORK_ITEM;

// Positive and in 100 ns units: 8,000,000 * 100 ns = 0.8 s. The kernel takes a positive due time
// as an absolute date, so the sign has to be turned for a relative wait.
#define ZOLVUSB_TIMED_CALL_TIMEOUT 8000000LL   // 0.8 s
#define ZOLVUSB_MINIMUM_CALL_TIMEOUT 500000LL  // 50 ms

// ---------------------------------------------------------------------------------------------
// Configuration tree

typedef struct _ZOLVUSB_RING_LINKS {
  // The common head of the configuration, interface, alternate-setting and endpoint nodes: Next,
  // Previous and the owner, in this order. The ring routines work on plain PVOID nodes, so a
  // member placed in front of these in any node type would make them link through the wrong
  // fields.
  PVOID Next;
  PVOID Previous;
  PVOID Parent;
} ZOLVUSB_RING_LINKS, *PZOLVUSB_RING_LINKS;

typedef struct _ZOLVUSB_CONFIGURATION_NODE ZOLVUSB_CONFIGURATION_NODE, *PZOLVUSB_CONFIGURATION_NODE;
typedef struct _ZOLVUSB_INTERFACE_NODE ZOLVUSB_INTERFACE_NODE, *PZOLVUSB_INTERFACE_NODE;
typedef struct _ZOLVUSB_ALTERNATE_SETTING_NODE ZOLVUSB_ALTERNATE_SETTING_NODE, *PZOLVUSB_ALTERNATE_SETTING_NODE;
typedef struct _ZOLVUSB_ENDPOINT_NODE ZOLVUSB_ENDPOINT_NODE, *PZOLVUSB_ENDPOINT_NODE;

// Root of four levels: configurations, their interfaces, the alternate settings of each and their
// endpoints. Each level is a ring whose head is the first node; a walk ends when it is back at the
// head, not at a null Next.
struct _ZOLVUSB_CONFIGURATION_TREE {
  PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;  // the extension's copy
  ULONG NumberOfConfigurations;
  PZOLVUSB_CONFIGURATION_NODE CurrentConfiguration;
  PZOLVUSB_CONFIGURATION_NODE Configurations;  // ring, index order
  PDEVICE_OBJECT DeviceObject;
};

struct _ZOLVUSB_CONFIGURATION_NODE {
  PZOLVUSB_CONFIGURATION_NODE Next;
  PZOLVUSB_CONFIGURATION_NODE Previous;
  PZOLVUSB_CONFIGURATION_TREE Tree;
  // The interface and endpoint descriptors of the nodes below point into this buffer, so it must
  // outlive them and must not be reallocated once they are built.
  PUSB_CONFIGURATION_DESCRIPTOR Descriptor;  // normalised, owned
  ULONG ConfigurationValue;
  ULONG NumberOfInterfaces;
  PZOLVUSB_INTERFACE_NODE BoundInterface;
  PVOID ClientBuffer;  // owned
  PZOLVUSB_INTERFACE_NODE Interfaces;  // ring
};

struct _ZOLVUSB_INTERFACE_NODE {
  PZOLVUSB_INTERFACE_NODE Next;
  PZOLVUSB_INTERFACE_NODE Previous;
  PZOLVUSB_CONFIGURATION_NODE Configuration;
  ULONG InterfaceNumber;
  // Kept apart from InterfaceNumber because interface numbers may have gaps: interfaces numbered 0
  // and 2 stand at positions 0 and 1.
  ULONG Position;
  ULONG NumberOfSettings;
  BOOLEAN Placeholder;
  PZOLVUSB_ALTERNATE_SETTING_NODE CurrentSetting;
  PZOLVUSB_ALTERNATE_SETTING_NODE Settings;  // ring, ascending bAlternateSetting
  PVOID ClientPointer;  // owned; never set by the framework
};

struct _ZOLVUSB_ALTERNATE_SETTING_NODE {
  PZOLVUSB_ALTERNATE_SETTING_NODE Next;
  PZOLVUSB_ALTERNATE_SETTING_NODE Previous;
  PZOLVUSB_INTERFACE_NODE Interface;
  // A structure of variable length, with one pipe entry per endpoint at its end, so a copy has to
  // be made by its Length member and not by sizeof.
  PUSBD_INTERFACE_INFORMATION InterfaceInformation;  // owned copy of the last selection
  // Not owned: it points into the configuration node's Descriptor and must not be freed with this
  // node.
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;     // into the normalised descriptor
  ULONG AlternateSetting;
  ULONG NumberOfEndpoints;
  PZOLVUSB_ENDPOINT_NODE Endpoints;  // ring, descriptor order
};

struct _ZOLVUSB_ENDPOINT_NODE {
  PZOLVUSB_ENDPOINT_NODE Next;
  PZOLVUSB_ENDPOINT_NODE Previous;
  PZOLVUSB_ALTERNATE_SETTING_NODE Setting;
  PUSB_ENDPOINT_DESCRIPTOR EndpointDescriptor;  // into the normalised descriptor
  ULONG Index;
  PUSBD_PIPE_INFORMATION PipeInformation;  // owned
  ULONG RequestedTransferSize;
  volatile LONG BusyCount;  // transfers in flight on the pipe (kept by a bus driver that shares it)
};

// Placeholder interfaces the normaliser inserts carry this class triple.
#define ZOLVUSB_PLACEHOLDER_CLASS 0x46
#define ZOLVUSB_PLACEHOLDER_SUBCLASS 0x41
#define ZOLVUSB_PLACEHOLDER_PROTOCOL 0x4B

// ---------------------------------------------------------------------------------------------
// Interface drivers and binding

typedef struct _ZOLVUSB_INTERFACE_INFO {
  ULONG InterfaceClass;
  PUSBD_INTERFACE_INFORMATION InterfaceInformation;
  PUSBD_PIPE_INFORMATION InPipe;
  PUSBD_PIPE_INFORMATION OutPipe;
} ZOLVUSB_INTERFACE_INFO, *PZOLVUSB_INTERFACE_INFO;

typedef NTSTATUS (*ZOLVUSB_IFD_RESERVED)(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS (*ZOLVUSB_IFD_PROBE)(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                      PVOID *Context);
typedef NTSTATUS (*ZOLVUSB_IFD_START)(PDEVICE_OBJECT DeviceObject);
typedef VOID (*ZOLVUSB_IFD_RELEASE)(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS (*ZOLVUSB_IFD_QUERY)(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_INFO Info);

#define ZOLVUSB_INTERFACE_DRIVER_MAGIC 0x598464C0u
#define ZOLVUSB_INTERFACE_DRIVER_END_MAGIC 0xB91811D0u

typedef struct _ZOLVUSB_INTERFACE_DRIVER {
  ULONG Magic;
  // Has no value for "any", unlike the two members below.
  ULONG InterfaceClass;
  // Signed and wider than the descriptor's byte so that "any" has a value of its own: -1 is the
  // wildcard, while 0xFF, the vendor-specific code, is 255 and still has to match exactly.
  SHORT InterfaceSubClass;  // negative: any
  SHORT InterfaceProtocol;  // negative: any
  ZOLVUSB_IFD_RESERVED Reserved;
  ZOLVUSB_IFD_PROBE Probe;
  ZOLVUSB_IFD_START Start;
  ZOLVUSB_IFD_RELEASE Release;
  ZOLVUSB_IFD_QUERY Query;
  // Takes up the room between Query and EndMagic, so EndMagic is found at the same place whether
  // or not a driver has further operations.
  PVOID Further[5];  // the CDC library's own operations; never called here
  ULONG EndMagic;
} ZOLVUSB_INTERFACE_DRIVER, *PZOLVUSB_INTERFACE_DRIVER;
typedef const ZOLVUSB_INTERFACE_DRIVER *PCZOLVUSB_INTERFACE_DRIVER;

typedef NTSTATUS (*ZOLVUSB_ROW_MATCH)(PZOLVUSB_DEVICE_EXTENSION Extension, const ZOLVUSB_INTERFACE_DRIVER_ENTRY *Row,
                                      PZOLVUSB_ALTERNATE_SETTING_NODE Setting);
typedef NTSTATUS (*ZOLVUSB_ROW_ATTACH)(PZOLVUSB_DEVICE_EXTENSION Extension, const ZOLVUSB_INTERFACE_DRIVER_ENTRY *Row,
                                       PZOLVUSB_ALTERNATE_SETTING_NODE Setting);
typedef VOID (*ZOLVUSB_ROW_DETACH)(PZOLVUSB_DEVICE_EXTENSION Extension);

// One row of the client's table, pairing an interface driver with the client's record and hooks.
// The match, attach and detach hooks are handed the extension, and the first two also the row
// itself, so one hook can serve several rows.
struct _ZOLVUSB_INTERFACE_DRIVER_ENTRY {
  PCZOLVUSB_INTERFACE_DRIVER Driver;  // null ends the table
  const VOID *ClientRecord;
  ZOLVUSB_ROW_MATCH Match;
  ZOLVUSB_ROW_ATTACH Attach;
  ZOLVUSB_ROW_DETACH Detach;
  PVOID Reserved[5];
};

typedef struct _ZOLVUSB_GENERIC_CONTEXT {
  PDEVICE_OBJECT DeviceObject;
  PZOLVUSB_INTERFACE_NODE Interface;
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION InterfaceInformation;
  PUSBD_PIPE_INFORMATION InPipe;
  PUSBD_PIPE_INFORMATION OutPipe;
} ZOLVUSB_GENERIC_CONTEXT, *PZOLVUSB_GENERIC_CONTEXT;

// ---------------------------------------------------------------------------------------------
// Device-interface registration

typedef struct _ZOLVUSB_DEVICE_INTERFACE_ENTRY {
  // Doubles as the state of the entry: while it is null there is nothing to disable for this
  // entry.
  const GUID *Guid;  // set once registered and enabled
  UNICODE_STRING LinkName;
} ZOLVUSB_DEVICE_INTERFACE_ENTRY, *PZOLVUSB_DEVICE_INTERFACE_ENTRY;

// Allocated with room for Count entries behind the header, of which one is already declared. On
// x64 an entry is 24 bytes, so three entries take 8 + 3 * 24 = 80 bytes; sizeof alone covers one.
struct _ZOLVUSB_DEVICE_INTERFACE_LIST {
  ULONG Count;
  ZOLVUSB_DEVICE_INTERFACE_ENTRY Entries[1];
};

// ---------------------------------------------------------------------------------------------
// Routines

extern "C" {

// Driver entry and routing.
NTSTATUS ZOLVUSB_DriverEntry(PCZOLVUSB_CLIENT_DESCRIPTOR Descriptor, PDRIVER_OBJECT DriverObject,
                             PUNICODE_STRING RegistryPath);
// Takes the descriptor in addition to the two arguments the system gives an AddDevice routine, so
// a client's own AddDevice is a small wrapper that adds its descriptor.
NTSTATUS ZOLVUSB_AddDevice(PCZOLVUSB_CLIENT_DESCRIPTOR Descriptor, PDRIVER_OBJECT DriverObject,
                           PDEVICE_OBJECT PhysicalDeviceObject);
VOID ZOLVUSB_DriverUnload(PDRIVER_OBJECT DriverObject);
NTSTATUS ZOLVUSB_DefaultDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_RouteAny(PDEVICE_OBJECT DeviceObject, PIRP Irp);
extern const PDRIVER_DISPATCH ZOLVUSB_RouteTable[ZOLVUSB_MAJOR_COUNT];

// Device objects, names and capabilities.
NTSTATUS ZOLVUSB_CreateDeviceObject(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                    PDEVICE_OBJECT *DeviceObject, PZOLVUSB_DRIVER_CONTEXT DriverContext,
                                    PCZOLVUSB_CLIENT_DESCRIPTOR Descriptor);
// Works on Name in place, so it needs a writable copy of a template.
ULONG ZOLVUSB_ReplaceHashesWithNumber(PWSTR Name, ULONG Number);
NTSTATUS ZOLVUSB_QueryCapabilities(PDEVICE_OBJECT DeviceObject, PDEVICE_CAPABILITIES Capabilities);
NTSTATUS ZOLVUSB_QueryCapabilitiesLegacy(PDEVICE_OBJECT DeviceObject,
                                         PZOLVUSB_CAPABILITIES_LEGACY Capabilities);
DEVICE_POWER_STATE ZOLVUSB_SuspendStateFromCapabilities(const DEVICE_CAPABILITIES *Capabilities);
NTSTATUS ZOLVUSB_DeleteDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVUSB_StopDeviceFinal(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVUSB_FinishRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID ZOLVUSB_DeleteDeviceNames(PZOLVUSB_DEVICE_EXTENSION Extension);
VOID ZOLVUSB_CheckPortConnected(PZOLVUSB_DEVICE_EXTENSION Extension);
VOID ZOLVUSB_PortCheckTimerCallback(PZOLVUSB_WORK_TIMER WorkTimer, PVOID Context);

// Request dispatch, gate and accounting.
LONG ZOLVUSB_IoIncrement(PZOLVUSB_DEVICE_EXTENSION Extension);
// Balances one ZOLVUSB_IoIncrement. After the last reference is given back a removal may go ahead,
// so the caller must not touch the extension again.
LONG ZOLVUSB_IoDecrement(PZOLVUSB_DEVICE_EXTENSION Extension);
VOID ZOLVUSB_WaitForRemove(PZOLVUSB_DEVICE_EXTENSION Extension);
VOID ZOLVUSB_RemoveWorkItemRoutine(PVOID Extension);
// Redispatch travels with the held IRP, because the routine that lets it go later has to know
// which handler to give it back to.
NTSTATUS ZOLVUSB_HoldIrp(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, PDRIVER_DISPATCH Redispatch);
VOID ZOLVUSB_SetRequestGate(PZOLVUSB_DEVICE_EXTENSION Extension, ZOLVUSB_REQUEST_GATE Gate);
// Back in D0: the gate opens as far as the Plug and Play state allows.
VOID ZOLVUSB_SetPowerUpGate(PZOLVUSB_DEVICE_EXTENSION Extension);
VOID ZOLVUSB_ReleaseHeldIrps(PDEVICE_OBJECT DeviceObject);
// A cancel routine is entered with the system's cancel spin lock held and has to release it with
// the IRP's CancelIrql before completing the request.
VOID ZOLVUSB_HeldIrpCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_ForwardIrpSynchronously(PDEVICE_OBJECT LowerDeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_CallDriverAndWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_SyncIrpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS ZOLVUSB_DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchPnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchPowerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DispatchFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Registry parameters and counted strings.
NTSTATUS ZOLVUSB_ReadDeviceParameters(PZOLVUSB_PARAMETER *Block, PCZOLVUSB_PARAMETER_DEFINITION Table,
                                      ULONG RowCount, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS ZOLVUSB_ReadParameterTable(PZOLVUSB_PARAMETER *Block, PCZOLVUSB_PARAMETER_DEFINITION Table,
                                    ULONG RowCount, HANDLE Key);
NTSTATUS ZOLVUSB_ReadDwordValue(HANDLE Key, PCWSTR ValueName, PULONG Value);
NTSTATUS ZOLVUSB_ReadDeviceDword(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, PCWSTR ValueName,
                                 PULONG Value);
NTSTATUS ZOLVUSB_WriteDeviceDword(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, PCWSTR ValueName,
                                  const ULONG *Value);
NTSTATUS ZOLVUSB_ReadDeviceString(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, PCWSTR ValueName,
                                  PWSTR *String);
VOID ZOLVUSB_FreeCountedString(PUNICODE_STRING String);
NTSTATUS ZOLVUSB_DuplicateCountedString(PUNICODE_STRING String, PCWSTR Text);
NTSTATUS ZOLVUSB_ConcatCountedStrings3(PUNICODE_STRING String, PCWSTR A, PCWSTR B, PCWSTR C);
ULONG ZOLVUSB_TextLength(PCWSTR Text, ULONG Limit);

// Formatted print engine.
typedef LONG (*ZOLVUSB_FORMAT_SINK)(PVOID SinkContext, PCWSTR Chars, ULONG Count);
// The sink function can return only a LONG, so the status of a failed append is kept here, where
// the caller of the formatter finds it afterwards.
typedef struct _ZOLVUSB_STRING_SINK {
  PUNICODE_STRING String;
  NTSTATUS Status;
  BOOLEAN Growable;
} ZOLVUSB_STRING_SINK, *PZOLVUSB_STRING_SINK;
// Arguments is a bare array of 8-byte slots with no count. How many are read follows from Format
// alone, so a format asking for more values than were passed reads past the array.
LONG ZOLVUSB_FormatCore(ZOLVUSB_FORMAT_SINK Sink, PVOID SinkContext, PCWSTR Format, const ULONG64 *Arguments);
NTSTATUS ZOLVUSB_FormatCountedStringArgs(PUNICODE_STRING String, BOOLEAN Growable, PCWSTR Format,
                                         const ULONG64 *Arguments);
LONG ZOLVUSB_FormatSinkUnicodeString(PVOID SinkContext, PCWSTR Chars, ULONG Count);
PWCHAR ZOLVUSB_FormatDigits(PWCHAR End, ULONG64 Value, ULONG Base);
LONG ZOLVUSB_FormatFill(ZOLVUSB_FORMAT_SINK Sink, PVOID SinkContext, ULONG Count, WCHAR Character);

// Event history.
VOID ZOLVUSB_GetTimeOfDayMs(PULONG TimeOfDayMs);
VOID ZOLVUSB_LogPowerRequest(PZOLVUSB_HISTORY History, PDEVICE_OBJECT DeviceObject,
                             PDEVICE_OBJECT PhysicalDeviceObject, ULONG PowerType, UCHAR MinorFunction,
                             ULONG PowerState, ULONG64 Value, ULONG Code);
VOID ZOLVUSB_LogIrp(PZOLVUSB_HISTORY History, PIRP Irp, ULONG Detail, ULONG64 Value, ULONG Code);
// Detail comes before the IRP here but after it in ZOLVUSB_LogIrp. A literal 0 converts to either
// type, so the compiler does not catch every mix-up.
VOID ZOLVUSB_LogEvent(PZOLVUSB_HISTORY History, ULONG Detail, PIRP Irp, ULONG64 Value, ULONG Code);

// Timer objects.
VOID ZOLVUSB_InitTimer(PZOLVUSB_TIMER Timer, ZOLVUSB_TIMER_CALLBACK Callback, PVOID Argument, PVOID Context);
VOID ZOLVUSB_StartTimer(PZOLVUSB_TIMER Timer, BOOLEAN Periodic, ULONG PeriodMs);
// Has the form of a DPC routine with the timer as its deferred context, so it runs at
// DISPATCH_LEVEL.
VOID ZOLVUSB_TimerDpc(PKDPC Dpc, PVOID Timer, PVOID SystemArgument1, PVOID SystemArgument2);
VOID ZOLVUSB_StopTimer(PZOLVUSB_TIMER Timer);
NTSTATUS ZOLVUSB_InitWorkTimer(PZOLVUSB_WORK_TIMER WorkTimer, ZOLVUSB_WORK_TIMER_CALLBACK Callback,
                               PVOID Context, PVOID Context2);
VOID ZOLVUSB_StartWorkTimer(PZOLVUSB_WORK_TIMER WorkTimer, BOOLEAN Periodic, ULONG PeriodMs);
VOID ZOLVUSB_WorkTimerDpcCallback(PZOLVUSB_TIMER Timer, PVOID Argument, PVOID SystemArgument1,
                                  PVOID SystemArgument2);
VOID ZOLVUSB_WorkTimerWorkRoutine(PVOID WorkTimer);
VOID ZOLVUSB_StopWorkTimer(PZOLVUSB_WORK_TIMER WorkTimer);

// Client support routines.
typedef struct _ZOLVUSB_DEFERRED_SEND ZOLVUSB_DEFERRED_SEND, *PZOLVUSB_DEFERRED_SEND;
typedef VOID (*ZOLVUSB_DEFERRED_SEND_RELEASE)(PZOLVUSB_DEFERRED_SEND Record);
struct _ZOLVUSB_DEFERRED_SEND {
  WORK_QUEUE_ITEM WorkItem;  // routine ZOLVUSB_SendDeferredIrp, parameter the record
  PDEVICE_OBJECT DeviceObject;
  PIRP Irp;                  // next stack location already set up by the client
  // Lets a client embed the record in memory that did not come from the pool on its own, where
  // ExFreePool would be wrong.
  ZOLVUSB_DEFERRED_SEND_RELEASE Release;  // null: the record is freed with ExFreePool
};
VOID ZOLVUSB_SendDeferredIrp(PVOID Record);
typedef BOOLEAN (*ZOLVUSB_LOCKED_ROUTINE)(PVOID Argument);
// Routine runs with the lock held and so at DISPATCH_LEVEL: it must not wait, touch paged memory
// or take the same lock again.
BOOLEAN ZOLVUSB_CallUnderSpinLock(PKSPIN_LOCK SpinLock, ZOLVUSB_LOCKED_ROUTINE Routine, PVOID Argument);
NTSTATUS ZOLVUSB_WaitIfPassive(PVOID Object, PLARGE_INTEGER Timeout, ULONG TraceTag);
BOOLEAN ZOLVUSB_CancelIrpLocked(PIRP Irp, PKIRQL SavedIrql);
ULONG ZOLVUSB_CopyOut(PVOID Destination, ULONG DestinationLength, ULONG Offset, const VOID *Source,
                      ULONG Count);
typedef struct _ZOLVUSB_STREAM_OBJECT {
  PDEVICE_OBJECT DeviceObject;  // owner
  PIRP Irp;                     // the object's own IRP, lower stack size + 1 locations
  USBD_PIPE_HANDLE PipeHandle;
  KEVENT Event;
  volatile LONG TransfersOutstanding;
  KEVENT TransfersDoneEvent;
} ZOLVUSB_STREAM_OBJECT, *PZOLVUSB_STREAM_OBJECT;
NTSTATUS ZOLVUSB_DestroyStreamObject(PDEVICE_OBJECT DeviceObject, PZOLVUSB_STREAM_OBJECT StreamObject);
NTSTATUS ZOLVUSB_StreamAbortCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);


// USB calls.
NTSTATUS ZOLVUSB_SubmitUrbAsyncTimed(PDEVICE_OBJECT DeviceObject, PURB Urb, ZOLVUSB_URB_CALLBACK Callback,
                                     PVOID Context, LONGLONG Timeout);
VOID ZOLVUSB_SubmitUrbWorkItem(PVOID Record);
NTSTATUS ZOLVUSB_AsyncUrbCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID ZOLVUSB_AsyncUrbTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
// Has the type ZOLVUSB_URB_CALLBACK, as does ZOLVUSB_AsyncCallCompletion, so both can be passed to
// ZOLVUSB_SubmitUrbAsyncTimed as the callback.
VOID ZOLVUSB_SyncCallCompletion(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                                BOOLEAN FromCompletion);
NTSTATUS ZOLVUSB_CallUSBD(PDEVICE_OBJECT DeviceObject, PURB Urb);
NTSTATUS ZOLVUSB_CallUSBD_UnStall(PDEVICE_OBJECT DeviceObject, PURB Urb);
NTSTATUS ZOLVUSB_CallUSBD_UnStall_Async(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Ignored,
                                        PZOLVUSB_WAIT_BLOCK WaitBlock);
NTSTATUS ZOLVUSB_CallUSBD_UnStall_Async_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb, ZOLVUSB_URB_CALLBACK Callback,
                                              PVOID ContextOrWaitBlock);
VOID ZOLVUSB_AsyncCallCompletion(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                                 BOOLEAN FromCompletion);
NTSTATUS ZOLVUSB_FinishCall(PZOLVUSB_CALL_CONTEXT Call);
VOID ZOLVUSB_StallRecoveryWorkItem(PVOID Record);
NTSTATUS ZOLVUSB_GetPortStatusAsync(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PULONG PortStatus,
                                    ZOLVUSB_URB_CALLBACK Callback, PZOLVUSB_WAIT_BLOCK WaitBlock);
NTSTATUS ZOLVUSB_GetPortStatusCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// The hub's port status bits for the device (USBD_PORT_ENABLED, USBD_PORT_CONNECTED) in
// *PortStatus, 0 on failure; the query's final status. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_GetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus);
NTSTATUS ZOLVUSB_WaitForRequestCompletion(PZOLVUSB_WAIT_BLOCK WaitBlock, ULONG DebugArgument, PCSTR TraceTag);
NTSTATUS ZOLVUSB_UnstallPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe);
VOID ZOLVUSB_InitializeWaitBlock(PZOLVUSB_WAIT_BLOCK WaitBlock, PDEVICE_OBJECT DeviceObject);

// Configuration tree and descriptors.
PZOLVUSB_CONFIGURATION_TREE ZOLVUSB_BuildConfigurationTree(PDEVICE_OBJECT DeviceObject,
                                                          PZOLVUSB_DEVICE_EXTENSION Extension, NTSTATUS *Status);
NTSTATUS ZOLVUSB_GetDeviceDescriptor(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVUSB_GetConfigurationDescriptor(PDEVICE_OBJECT DeviceObject, ULONG Index,
                                            PUSB_CONFIGURATION_DESCRIPTOR *Descriptor);
NTSTATUS ZOLVUSB_NormalizeConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Output,
                                                  PZOLVUSB_DEVICE_EXTENSION Extension,
                                                  PUSB_CONFIGURATION_DESCRIPTOR Raw, BOOLEAN FakeMissingInterfaces);
// Transferred is what really arrived, which can be less than the total length the descriptor
// claims for itself; parsing has to be bounded by it.
NTSTATUS ZOLVUSB_NormalizeConfigurationBytes(PUSB_CONFIGURATION_DESCRIPTOR *Output,
                                             PZOLVUSB_DEVICE_EXTENSION Extension, const UCHAR *Raw,
                                             ULONG Transferred, BOOLEAN FakeMissingInterfaces);
// Both the buffer and the length are passed by address because appending can replace the buffer.
// Read *Buffer again after each call and keep no pointer into the old one.
NTSTATUS ZOLVUSB_AppendDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Buffer, PULONG Length, const VOID *Descriptor);
PZOLVUSB_CONFIGURATION_NODE ZOLVUSB_BuildConfigurationNode(PDEVICE_OBJECT DeviceObject,
                                                           PZOLVUSB_DEVICE_EXTENSION Extension, ULONG Index,
                                                           PZOLVUSB_CONFIGURATION_TREE Tree, NTSTATUS *Status);
PZOLVUSB_CONFIGURATION_NODE ZOLVUSB_BuildConfigurationNodeFrom(PDEVICE_OBJECT DeviceObject,
                                                               PZOLVUSB_DEVICE_EXTENSION Extension,
                                                               PUSB_CONFIGURATION_DESCRIPTOR Normalised,
                                                               PZOLVUSB_CONFIGURATION_TREE Tree, NTSTATUS *Status);
PZOLVUSB_INTERFACE_NODE ZOLVUSB_BuildInterfaceNode(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber,
                                                   ULONG Position, PZOLVUSB_CONFIGURATION_NODE Configuration,
                                                   NTSTATUS *Status);
PZOLVUSB_ALTERNATE_SETTING_NODE ZOLVUSB_BuildAlternateSettingNode(PDEVICE_OBJECT DeviceObject,
                                                                  PZOLVUSB_INTERFACE_NODE Interface,
                                                                  PUSB_INTERFACE_DESCRIPTOR Descriptor,
                                                                  NTSTATUS *Status);
VOID ZOLVUSB_FreeConfigurationNode(PDEVICE_OBJECT DeviceObject, PZOLVUSB_CONFIGURATION_NODE Node);
VOID ZOLVUSB_FreeInterfaceNode(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_NODE Node);
VOID ZOLVUSB_FreeAlternateSettingNode(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Node);
// Head is the address of the ring's head pointer, since unlinking the first node changes the head.
// Nodes of all four kinds go through here by their common leading links.
PVOID ZOLVUSB_RingUnlinkFirst(PVOID *Head);
VOID ZOLVUSB_RingAppend(PVOID *Head, PVOID Node);
PUSB_COMMON_DESCRIPTOR ZOLVUSB_FindNextDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PVOID Position,
                                                 LONG DescriptorType);
PUSB_INTERFACE_DESCRIPTOR ZOLVUSB_FindInterfaceDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                          PVOID Position, LONG InterfaceNumber,
                                                          LONG AlternateSetting);
PUSB_COMMON_DESCRIPTOR ZOLVUSB_FindDescriptorInInterface(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                        PVOID Position, LONG DescriptorType, LONG Subtype);
NTSTATUS ZOLVUSB_GetStringDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId, PVOID Buffer,
                                     ULONG BufferLength, PULONG Transferred);
PVOID ZOLVUSB_ReadStringDescriptor(NTSTATUS *Status, PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId);

// Configuration selection and interface-driver binding.
NTSTATUS ZOLVUSB_SelectDefaultConfiguration(PDEVICE_OBJECT DeviceObject);
// The default selection without the ChooseConfiguration hook: the "Configuration" parameter's
// index, then configurations 1 to n in turn. For a hook that wants the framework's own walk.
NTSTATUS ZOLVUSB_SelectConfigurationInTurn(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVUSB_SelectConfigurationByIndex(PDEVICE_OBJECT DeviceObject, LONG Index);
const ZOLVUSB_INTERFACE_DRIVER_ENTRY *ZOLVUSB_MatchInterfaceDriver(PDEVICE_OBJECT DeviceObject,
                                                                   PZOLVUSB_ALTERNATE_SETTING_NODE Setting);
NTSTATUS ZOLVUSB_SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR Descriptor);
NTSTATUS ZOLVUSB_SelectAlternateSetting(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber, ULONG AlternateSetting);
// The size is a USHORT because that is the width of the length field in a URB header, which limits
// how large a configuration request can be.
PURB ZOLVUSB_BuildSelectConfigurationUrb(PZOLVUSB_CONFIGURATION_NODE Configuration, PUSHORT Size);
VOID ZOLVUSB_FillInterfaceInformation(PUSBD_INTERFACE_INFORMATION Information,
                                      PZOLVUSB_ALTERNATE_SETTING_NODE Setting);
NTSTATUS ZOLVUSB_StoreSelectedInterface(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_NODE Interface,
                                        PUSBD_INTERFACE_INFORMATION Returned);
VOID ZOLVUSB_PatchLegacyInterfaceInfo(PDEVICE_OBJECT DeviceObject, USBD_CONFIGURATION_HANDLE Handle,
                                      PUSB_CONFIGURATION_DESCRIPTOR Descriptor);
NTSTATUS ZOLVUSB_InterfaceDriverNotSupported(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVUSB_GenericProbe(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting, PVOID *Context);
NTSTATUS ZOLVUSB_GenericStart(PDEVICE_OBJECT DeviceObject);
VOID ZOLVUSB_GenericRelease(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVUSB_GenericQueryInfo(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_INFO Info);
extern const ZOLVUSB_INTERFACE_DRIVER ZOLVUSB_GenericInterfaceDriver;

// Plug and Play.
NTSTATUS ZOLVUSB_QueryCapabilitiesCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS ZOLVUSB_LegacyPnpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS ZOLVUSB_LegacyPowerUpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Routines of later stages, present here with the least behaviour the stages above need.
NTSTATUS ZOLVUSB_DefaultPnpHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DefaultPnpHandlerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DefaultQueryInformationHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DefaultSetInformationHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DefaultPowerHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DefaultPowerHandlerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_DefaultSystemControlHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS ZOLVUSB_StartDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVUSB_StopDevice(PDEVICE_OBJECT DeviceObject);
VOID ZOLVUSB_FreeConfigurationTree(PDEVICE_OBJECT DeviceObject, PZOLVUSB_CONFIGURATION_TREE Tree);
NTSTATUS ZOLVUSB_RegisterDeviceInterfaces(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVUSB_DisableDeviceInterfaces(PDEVICE_OBJECT DeviceObject);
VOID ZOLVUSB_FreeDeviceInterfaces(PZOLVUSB_DEVICE_EXTENSION Extension);
VOID ZOLVUSB_ReferenceDriverContext(PZOLVUSB_DRIVER_CONTEXT Context);
VOID ZOLVUSB_ReleaseDriverContext(PZOLVUSB_DRIVER_CONTEXT Context, PCZOLVUSB_CLIENT_DESCRIPTOR Descriptor);
VOID ZOLVUSB_ResumeOnActivity(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension,
                              PZOLVUSB_DRIVER_CONTEXT DriverContext, PBOOLEAN Woke);
// Woke is the value ZOLVUSB_ResumeOnActivity gave for the same activity. Carry it over unchanged,
// so that the end of the activity matches its beginning.
VOID ZOLVUSB_EndActivity(PZOLVUSB_DEVICE_EXTENSION Extension, PZOLVUSB_DRIVER_CONTEXT DriverContext,
                         BOOLEAN Woke);
VOID ZOLVUSB_RearmIdle(PZOLVUSB_DEVICE_EXTENSION Extension, PZOLVUSB_DRIVER_CONTEXT DriverContext,
                       BOOLEAN Woke, PIRP Irp);
VOID ZOLVUSB_CompleteResumeIfPending(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension);
VOID ZOLVUSB_IdleTimerCallback(PZOLVUSB_TIMER Timer, PVOID Argument, PVOID SystemArgument1,
                               PVOID SystemArgument2);
BOOLEAN ZOLVUSB_IsIdle(PZOLVUSB_DEVICE_EXTENSION Extension);
VOID ZOLVUSB_IdleWorkItemRoutine(PVOID Record);
VOID ZOLVUSB_ResumeWorkItemRoutine(PVOID Record);

// Device and system power.
// The legacy state decision; Type and State as the request carries them.
NTSTATUS ZOLVUSB_DecidePowerState(PDEVICE_OBJECT DeviceObject, PIRP Irp, POWER_STATE_TYPE Type, POWER_STATE State);
NTSTATUS ZOLVUSB_RequestDevicePowerForSystemIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, SYSTEM_POWER_STATE State);
typedef VOID (*ZOLVUSB_POWER_WORK_ROUTINE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage);
NTSTATUS ZOLVUSB_QueuePowerWorkItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage,
                                    ZOLVUSB_POWER_WORK_ROUTINE Routine);
VOID ZOLVUSB_FinishPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Stage, NTSTATUS Status);
VOID ZOLVUSB_CompletePowerIrp(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp, NTSTATUS Status);
// Called once for each wait-wake request that arrives: by the refusal, or by the completion
// routine when the request went down. A path that missed it would leave the power wrapper's count
// standing.
VOID ZOLVUSB_ReleasePowerReferences(PZOLVUSB_DEVICE_EXTENSION Extension);

// Wait-wake.
NTSTATUS ZOLVUSB_ArmWaitWake(PZOLVUSB_DEVICE_EXTENSION Extension);
// Arming clears WaitWakeArmed only when the request could not be made. For a request that was
// made, Done has to clear it, as ZOLVUSB_WaitWakeDone does; otherwise each later arming returns
// STATUS_DEVICE_BUSY.
NTSTATUS ZOLVUSB_ArmWaitWakeWith(PZOLVUSB_DEVICE_EXTENSION Extension, PREQUEST_POWER_COMPLETE Done);
// Not while a request is in flight: if WaitWakeCompletionDone were cleared between the cancel's
// exchange and the completion's, both would read 0, each would leave the IRP to the other and it
// would never complete.
VOID ZOLVUSB_ResetWaitWake(PZOLVUSB_DEVICE_EXTENSION Extension);
// Raises the arrival flag first and takes the IRP pointer second. The arrival does the reverse,
// storing the pointer and then testing the flag, so at least one of them sees the other and no
// request slips past a cancel. Finding no pointer is not a failure; the flag still stops a request
// that is on its way.
VOID ZOLVUSB_CancelWaitWake(PZOLVUSB_DEVICE_EXTENSION Extension);
// Returns STATUS_PENDING when the IRP went down and the refusal's status when it was completed
// here. The wake limits are tested before the pointer is stored. When a cancel came first, whoever
// exchanges the pointer out decides: the arrival refuses with STATUS_CANCELLED, or it passes the
// IRP down for the cancel to finish with the completion.
NTSTATUS ZOLVUSB_WaitWakeArrived(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// WaitWakeArmed is cleared before arming again, or that call would find the device busy. Example:
// asleep in D2 with SuspendDeviceState and the pending request both 3 and SsState 0, a wake
// requests power-up. The pending request is then read again: at 1 the device is returning to D0
// and is not re-armed, at 3 it still sleeps and may be.
VOID ZOLVUSB_WaitWakeDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                          PIO_STATUS_BLOCK IoStatus);

// Selective suspend (runtime flag bits).
#define ZOLVUSB_SS_WOKE_FLAG 0x10
#define ZOLVUSB_SS_ARMED_FLAG 0x80
#define ZOLVUSB_SS_STOP_PNP_FLAG 0x100
#define ZOLVUSB_SS_STOP_GONE_FLAG 0x200
#define ZOLVUSB_SS_POWER_UP_FLAG 0x400
#define ZOLVUSB_SS_SYSTEM_POWER_FLAG 0x800
// Bits 4, 5 and 7 to 11: the named flags from 0x10 to 0x800 plus 0x20. Bit 0x40 and the mode bits
// are not part of it.
#define ZOLVUSB_SS_BUSY_FLAGS 0xFB0
// 0x10 + 0x20 + 0x100 + 0x200, a subset of the busy flags.
#define ZOLVUSB_SS_STOP_FLAGS 0x330
// The low four bits hold a mode number and not single flags; the flags above start at 0x10, so the
// two do not overlap.
#define ZOLVUSB_SS_MODE_MASK 0xF
VOID ZOLVUSB_StartIdleTimer(PZOLVUSB_DEVICE_EXTENSION Extension);
NTSTATUS ZOLVUSB_SubmitIdleRequest(PZOLVUSB_DEVICE_EXTENSION Extension);
// Takes the caller's own completion routine and idle callback, as ZOLVUSB_ArmWaitWakeWith does for
// wait-wake.
NTSTATUS ZOLVUSB_SubmitIdleRequestEx(PZOLVUSB_DEVICE_EXTENSION Extension, PIO_COMPLETION_ROUTINE Completion,
                                     USB_IDLE_CALLBACK Callback);
VOID ZOLVUSB_EndIdleRequest(PZOLVUSB_DEVICE_EXTENSION Extension, PIRP Irp);
VOID ZOLVUSB_EndIdleTest(PZOLVUSB_DEVICE_EXTENSION Extension, ULONG Flags);
// Done has the power manager's completion type and LogCode marks the request in the history.
// ZOLVUSB_WaitWakeDone does not use the result but reads SsPendingDeviceRequest again to see
// whether a D0 request is under way.
BOOLEAN ZOLVUSB_RequestPowerUp(PZOLVUSB_DEVICE_EXTENSION Extension, PREQUEST_POWER_COMPLETE Done, ULONG LogCode);
VOID ZOLVUSB_IdleCallback(PVOID Context);
VOID ZOLVUSB_CancelIdleAndPowerUp(PZOLVUSB_DEVICE_EXTENSION Extension);
VOID ZOLVUSB_StopSelectiveSuspend(PZOLVUSB_DEVICE_EXTENSION Extension, PZOLVUSB_DRIVER_CONTEXT DriverContext,
                                  ULONG Reason);
VOID ZOLVUSB_StartSelectiveSuspend(PZOLVUSB_DEVICE_EXTENSION Extension);
VOID ZOLVUSB_CompleteResume(PDEVICE_OBJECT DeviceObject, PZOLVUSB_DEVICE_EXTENSION Extension,
                            PZOLVUSB_DRIVER_CONTEXT DriverContext);
VOID ZOLVUSB_QueueResumeWorkItem(PZOLVUSB_DEVICE_EXTENSION Extension);
VOID ZOLVUSB_IdlePowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                             PVOID Context, PIO_STATUS_BLOCK IoStatus);
VOID ZOLVUSB_WakePowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                             PVOID Context, PIO_STATUS_BLOCK IoStatus);
// Runtime flags change only through these, so no update of another path is lost.
FORCEINLINE ULONG ZOLVUSB_SsFlags(PZOLVUSB_DEVICE_EXTENSION Extension) {
  // OR with 0 changes nothing but makes the read an interlocked one, ordered with the updates
  // other processors make through the two functions below.
  return (ULONG)InterlockedOr((LONG volatile *)&Extension->SsRuntimeFlags, 0);
}
FORCEINLINE ULONG ZOLVUSB_SsSetFlags(PZOLVUSB_DEVICE_EXTENSION Extension, ULONG Bits) {
  // Returns the flags as they were before, so a caller can tell whether it was the one to set a
  // bit: with 0x10 stored, setting 0x80 returns 0x10 and leaves 0x90.
  return (ULONG)InterlockedOr((LONG volatile *)&Extension->SsRuntimeFlags, (LONG)Bits);
}
FORCEINLINE ULONG ZOLVUSB_SsClearFlags(PZOLVUSB_DEVICE_EXTENSION Extension, ULONG Bits) {
  // Also returns the old flags: with 0x90 stored, clearing 0x80 returns 0x90 and leaves 0x10. Bits
  // names what to clear, not what to keep.
  return (ULONG)InterlockedAnd((LONG volatile *)&Extension->SsRuntimeFlags, ~(LONG)Bits);
}

}  // extern "C"

// The bus driver's form of the port status query: TRUE when the query succeeded and the port
// reports the device connected. PASSIVE_LEVEL.
BOOLEAN ZOLVUSB_GetPortStatus(PZOLVUSB_DEVICE_EXTENSION Extension);

// ZOLVUSB_FormatCountedString(String, Growable, Format, arguments...): each argument takes one
// 8-byte slot, as the variable arguments of a Windows x64 call would.
FORCEINLINE ULONG64 ZOLVUSB_FormatSlot(const volatile void *Pointer) { return (ULONG64)(ULONG_PTR)Pointer; }
// Templates cannot have C linkage, so they stand after the extern "C" block. Widening follows the
// argument's own type: a LONG of -1 fills the slot with ones, while a ULONG of 0xFFFFFFFF leaves
// the upper half zero.
template <class T>
FORCEINLINE ULONG64 ZOLVUSB_FormatSlot(T Value) { return (ULONG64)Value; }
template <class... A>
FORCEINLINE NTSTATUS ZOLVUSB_FormatCountedString(PUNICODE_STRING String, BOOLEAN Growable, PCWSTR Format,
                                                 A... Arguments) {
  // The extra 0 keeps the array legal when there are no arguments, since C++ has no array of
  // length zero; two arguments make three slots. The array lives on this stack frame, so the
  // formatter must be done with it when it returns.
  const ULONG64 slots[sizeof...(A) + 1] = {ZOLVUSB_FormatSlot(Arguments)..., 0};
  return ZOLVUSB_FormatCountedStringArgs(String, Growable, Format, slots);
}
