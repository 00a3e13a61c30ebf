// The I/O manager as drivers see it: driver, device and file objects; IRPs and their stack
// locations; completion and cancellation; symbolic links; work items; MDLs; the power and Plug
// and Play records the stack locations carry. Layouts are Windows x64's where drivers depend on
// them (IO_STACK_LOCATION is read as raw words at its x64 offsets).
#pragma once

#include <string.h>

#include "../devioctl.h"
#include "../ntdef.h"
#include "../ntstatus.h"
#include "ex.h"
#include "ke.h"

// Signed, unlike the USHORT used for some Size members below: DRIVER_OBJECT and FILE_OBJECT have a
// CSHORT Size, DEVICE_OBJECT and IRP a USHORT one.
typedef short CSHORT;
typedef char CCHAR;
typedef ULONG LCID;

#ifndef POINTER_ALIGNMENT
// Moves a field to the next 8-byte boundary, so that small parameters each start a new
// pointer-sized word. In Parameters.Read, Length is at 0 and Key at 8; without the attribute Key
// would land at 4 and code reading the location as words would miss it.
#define POINTER_ALIGNMENT __attribute__((aligned(8)))
#endif

// The records point at each other (a driver at its devices, a device at its driver and current
// IRP), so the pointer types must exist before any of the structures is complete.
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
struct _IRP;

typedef struct _DEVICE_OBJECT *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT *PFILE_OBJECT;
typedef struct _IRP *PIRP;

// ---------------------------------------------------------------------------------------------
// Object types (for ObReferenceObjectByPointer) and object-type codes

typedef struct _OBJECT_TYPE *POBJECT_TYPE;

// Codes for the Type member that begins driver, device and file objects and IRPs, which lets an
// object reached through a plain pointer be told apart by its first two bytes.
#define IO_TYPE_ADAPTER 1
#define IO_TYPE_CONTROLLER 2
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6

// ---------------------------------------------------------------------------------------------
// Major and minor function codes

#define IRP_MJ_CREATE 0x00
// Each major code is also an index into DRIVER_OBJECT.MajorFunction, so the numbers must stay
// dense and no higher than IRP_MJ_MAXIMUM_FUNCTION.
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// The same value as IRP_MJ_PNP, so one switch cannot have a case for both.
#define IRP_MJ_PNP_POWER IRP_MJ_PNP
// The highest valid code, not the number of codes: an array indexed by major code needs 0x1b + 1 =
// 28 entries.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// Minor codes mean something only together with their major code. The value 0x02 is
// IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP, IRP_MN_SET_POWER under IRP_MJ_POWER and
// IRP_MN_CHANGE_SINGLE_INSTANCE under IRP_MJ_SYSTEM_CONTROL, so test the major code first.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18
#define IRP_MN_DEVICE_ENUMERATED 0x19

// Minor codes of IRP_MJ_POWER; they start again at 0.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// Minor codes of IRP_MJ_SYSTEM_CONTROL, whose arguments travel in Parameters.WMI.
#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM 0x03
#define IRP_MN_ENABLE_EVENTS 0x04
#define IRP_MN_DISABLE_EVENTS 0x05
#define IRP_MN_ENABLE_COLLECTION 0x06
#define IRP_MN_DISABLE_COLLECTION 0x07
#define IRP_MN_REGINFO 0x08
#define IRP_MN_EXECUTE_METHOD 0x09
#define IRP_MN_REGINFO_EX 0x0b

// Priority boosts given to IoCompleteRequest.
#define IO_NO_INCREMENT 0
#define IO_CD_ROM_INCREMENT 1
#define IO_DISK_INCREMENT 1
#define IO_KEYBOARD_INCREMENT 6
#define IO_MAILSLOT_INCREMENT 2
#define IO_MOUSE_INCREMENT 6
#define IO_NAMED_PIPE_INCREMENT 2
#define IO_NETWORK_INCREMENT 2
#define IO_PARALLEL_INCREMENT 1
#define IO_SERIAL_INCREMENT 2
#define IO_SOUND_INCREMENT 8
#define IO_VIDEO_INCREMENT 1

// ---------------------------------------------------------------------------------------------
// Power records

typedef enum _SYSTEM_POWER_STATE {
  // The values serve as indexes into DEVICE_CAPABILITIES.DeviceState and must also fit the 4-bit
  // fields of SYSTEM_POWER_STATE_CONTEXT, which hold at most 15.
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;

// Repeats PowerSystemMaximum as a plain number and sizes DeviceState. The two have to change
// together, or a valid system state could index past the array.
#define POWER_SYSTEM_MAXIMUM 7

// D0, the working state, is 1 and not 0, so a zeroed field reads as unspecified rather than as
// fully on. Higher numbers mean deeper sleep: a test for "less powered than D0" is a state greater
// than PowerDeviceD0.
typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

// Both members share the same four bytes and nothing in the union says which one applies. The
// value 4 is PowerSystemSleeping3 as a system state but PowerDeviceD3 as a device state, so
// consult the accompanying POWER_STATE_TYPE before reading.
typedef union _POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE {
  SystemPowerState = 0,
  DevicePowerState
} POWER_STATE_TYPE, *PPOWER_STATE_TYPE;

typedef enum _POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject,
  PowerActionDisplayOff
} POWER_ACTION, *PPOWER_ACTION;

// The bit fields add up to 32 (8 + 4 + 4 + 4 + 1 + 1 + 10), so ContextAsUlong covers them exactly.
// With a target and an effective state of 4 and a current state of 1, the word is 0x400 + 0x4000 +
// 0x10000 = 0x14400.
typedef struct _SYSTEM_POWER_STATE_CONTEXT {
  union {
    struct {
      ULONG Reserved1 : 8;
      ULONG TargetSystemState : 4;
      ULONG EffectiveSystemState : 4;
      ULONG CurrentSystemState : 4;
      ULONG IgnoreHibernationPath : 1;
      ULONG PseudoTransition : 1;
      ULONG Reserved2 : 10;
    };
    ULONG ContextAsUlong;
  };
} SYSTEM_POWER_STATE_CONTEXT, *PSYSTEM_POWER_STATE_CONTEXT;

// Counters for D1, D2 and D3, handed over by pointer in Parameters.PowerSequence; comparing two
// readings shows whether the device entered a state in between.
typedef struct _POWER_SEQUENCE {
  ULONG SequenceD1;
  ULONG SequenceD2;
  ULONG SequenceD3;
} POWER_SEQUENCE, *PPOWER_SEQUENCE;

// ---------------------------------------------------------------------------------------------
// Plug and Play records the stack locations carry

typedef enum _DEVICE_RELATION_TYPE {
  // BusRelations is 0, so a zeroed QueryDeviceRelations parameter reads as a request for the bus's
  // children.
  BusRelations,
  EjectionRelations,
  PowerRelations,
  RemovalRelations,
  TargetDeviceRelation,
  SingleBusRelations,
  TransportRelations
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

typedef enum _BUS_QUERY_ID_TYPE {
  BusQueryDeviceID = 0,
  BusQueryHardwareIDs = 1,
  BusQueryCompatibleIDs = 2,
  BusQueryInstanceID = 3,
  BusQueryDeviceSerialNumber = 4,
  BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE {
  DeviceTextDescription = 0,
  DeviceTextLocationInformation = 1
} DEVICE_TEXT_TYPE, *PDEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
  DeviceUsageTypeUndefined,
  DeviceUsageTypePaging,
  DeviceUsageTypeHibernation,
  DeviceUsageTypeDumpFile,
  DeviceUsageTypeBoot,
  DeviceUsageTypePostDisplay
} DEVICE_USAGE_NOTIFICATION_TYPE;

typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);

// The common head of the interfaces handed out for IRP_MN_QUERY_INTERFACE; a specific interface
// continues with its own members after these. Context is what both routines take as their
// argument, and each reference has to be balanced by a dereference.
typedef struct _INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

// The flags fill exactly one ULONG, which keeps Address at offset 8. The whole record is 2 + 2 + 4
// + 4 + 4 + 28 + 8 + 12 = 64 bytes, as asserted below.
typedef struct _DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  ULONG NoDisplayInUI : 1;
  ULONG Reserved1 : 1;
  ULONG WakeFromInterrupt : 1;
  ULONG SecureDevice : 1;
  ULONG ChildOfVgaEnabledBridge : 1;
  ULONG DecodeIoOnBoot : 1;
  // Makes the flags up to 32 bits. A new flag has to take its bit from here, otherwise the fields
  // spill into a second ULONG and move everything after them.
  ULONG Reserved : 9;
  ULONG Address;
  ULONG UINumber;
  // Indexed by SYSTEM_POWER_STATE: DeviceState[PowerSystemSleeping3], entry 4, is the device state
  // that goes with that system state. Entry 0 belongs to PowerSystemUnspecified.
  DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

// Declared by name only, so a driver including just this header can pass the pointer on but not
// look inside.
typedef struct _CM_RESOURCE_LIST *PCM_RESOURCE_LIST;

// ---------------------------------------------------------------------------------------------
// File information

typedef enum _FILE_INFORMATION_CLASS {
  // Numbered from 1 by position, so order matters: FileBasicInformation is 4,
  // FileStandardInformation 5, FilePositionInformation 14 and FileEndOfFileInformation 20.
  FileDirectoryInformation = 1,
  FileFullDirectoryInformation,
  FileBothDirectoryInformation,
  FileBasicInformation,
  FileStandardInformation,
  FileInternalInformation,
  FileEaInformation,
  FileAccessInformation,
  FileNameInformation,
  FileRenameInformation,
  FileLinkInformation,
  FileNamesInformation,
  FileDispositionInformation,
  FilePositionInformation,
  FileFullEaInformation,
  FileModeInformation,
  FileAlignmentInformation,
  FileAllInformation,
  FileAllocationInformation,
  FileEndOfFileInformation,
  // Set explicitly because the list above stops at 20; the values between are not named here, so a
  // class below this bound can still be one the switch does not know.
  FileMaximumInformation = 76
} FILE_INFORMATION_CLASS, *PFILE_INFORMATION_CLASS;

typedef enum _FSINFOCLASS {
  FileFsVolumeInformation = 1,
  FileFsLabelInformation,
  FileFsSizeInformation,
  FileFsDeviceInformation,
  FileFsAttributeInformation,
  FileFsMaximumInformation = 16
} FS_INFORMATION_CLASS, *PFS_INFORMATION_CLASS;

// The members end at 36, and the 8-byte alignment of the times rounds the size up to 40. A length
// check against sizeof therefore asks for four bytes more than the fields use.
typedef struct _FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;

// The members end at 22 and the size is 24, so assigning each member leaves the last two bytes as
// they were. Zero the record first if it is copied out whole.
typedef struct _FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

typedef struct _FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;

// Create options (Parameters.Create.Options low 24 bits; the disposition is in the top 8).
#define FILE_DIRECTORY_FILE 0x00000001
// Independent bits that may be combined, unlike the dispositions below.
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040

// Dispositions are plain numbers, not bits: FILE_OPEN_IF is 3, which is also FILE_OPEN |
// FILE_CREATE, so compare with == after shifting. Options of 0x01000060 give 0x01000060 >> 24 = 1,
// FILE_OPEN, with the options FILE_SYNCHRONOUS_IO_NONALERT and FILE_NON_DIRECTORY_FILE.
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005

// Device characteristics (IoCreateDevice's DeviceCharacteristics).
#define FILE_REMOVABLE_MEDIA 0x00000001
// These reuse the numbers of the create options (0x00000002 is also FILE_WRITE_THROUGH); only the
// field they are stored in tells them apart.
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_FLOPPY_DISKETTE 0x00000004
#define FILE_WRITE_ONCE_MEDIA 0x00000008
#define FILE_REMOTE_DEVICE 0x00000010
#define FILE_DEVICE_IS_MOUNTED 0x00000020
#define FILE_VIRTUAL_VOLUME 0x00000040
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN 0x00000100

// ---------------------------------------------------------------------------------------------
// Status block and the routine types drivers supply

typedef struct _IO_STATUS_BLOCK {
  // Status fills the lower half of an 8-byte slot. Setting it leaves the upper half of Pointer
  // unchanged, so read back the member that was written.
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  // For transfers this is the byte count; for a buffered request it also bounds how much is copied
  // back to the caller, so set it to 0 on failure and never above the output length.
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef VOID (*PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// These are function types, not pointers, so a driver can declare its routine with DRIVER_DISPATCH
// MyRoutine; and have the compiler check the definition against it. The P-prefixed names are the
// pointers stored in the objects.
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE *PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE *PDRIVER_ADD_DEVICE;
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH *PDRIVER_DISPATCH;
typedef VOID DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO *PDRIVER_STARTIO;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD *PDRIVER_UNLOAD;
typedef VOID DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL *PDRIVER_CANCEL;
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this driver, which then owns the
// IRP again and must complete or free it. Other results let completion continue upward.
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE *PIO_COMPLETION_ROUTINE;

// ---------------------------------------------------------------------------------------------
// Driver object

typedef struct _DRIVER_EXTENSION {
  PDRIVER_OBJECT DriverObject;
  // Set by the driver's initialization routine; called once for each physical device the driver is
  // to serve, with that device as its second argument.
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  // An unload loop that deletes the devices must take NextDevice, or reread this head, around each
  // IoDeleteDevice, because the deleted object's own link cannot be used afterwards.
  PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first, linked by NextDevice
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_STARTIO DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  // Indexed directly by IO_STACK_LOCATION.MajorFunction, with 28 slots for codes 0x00 to 0x1b.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT;

// ---------------------------------------------------------------------------------------------
// Device object

#define DO_VERIFY_VOLUME 0x00000002
// Decides where read and write requests carry their data: in AssociatedIrp.SystemBuffer with this
// flag, through MdlAddress with DO_DIRECT_IO, and in UserBuffer with neither. A filter has to take
// over the setting of the device it attaches to, since the IRP is built from the flags of the top
// device.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
// A device made in an add-device routine keeps this bit until the driver clears it, which it does
// last, after attaching and setting the other flags.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
// Concerns the IRQL at which power IRPs arrive: with it they come at PASSIVE_LEVEL, so the power
// path may be pageable. It must not be combined with DO_POWER_INRUSH.
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

typedef struct _DEVOBJ_EXTENSION {
  CSHORT Type;
  USHORT Size;
  PDEVICE_OBJECT DeviceObject;
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

// A device sits on two independent chains. NextDevice links devices of one driver, whatever stack
// they are in; AttachedDevice leads up one stack through devices that usually belong to different
// drivers. Following the wrong one reaches unrelated devices.
typedef struct _DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;  // open file objects on this device
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;      // next device of the same driver
  PDEVICE_OBJECT AttachedDevice;  // the device attached above this one
  PIRP CurrentIrp;
  PVOID Timer;
  ULONG Flags;
  ULONG Characteristics;
  PVOID Vpb;
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  // The number of stack locations an IRP sent to this device needs, one for each device from here
  // down. Attaching sets the upper device to the lower one's value plus 1, so a stack of three
  // devices over a bottom of 1 has 1, 2, 3. IoAllocateIrp takes this value from the device the IRP
  // will be sent to.
  CCHAR StackSize;
  union {
    LIST_ENTRY ListEntry;
  } Queue;
  ULONG AlignmentRequirement;
  ULONG ActiveThreadCount;
  PVOID SecurityDescriptor;
  USHORT SectorSize;
  USHORT Spare1;
  PDEVOBJ_EXTENSION DeviceObjectExtension;
  PVOID Reserved;
} DEVICE_OBJECT;

// ---------------------------------------------------------------------------------------------
// File object

#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_ALERTABLE_IO 0x00000004
#define FO_HANDLE_CREATED 0x00040000
#define FO_CLEANUP_COMPLETE 0x00004000

typedef struct _FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID Vpb;
  // FsContext and FsContext2 are for the driver that handles the open, typically to keep its
  // per-open state until the close request.
  PVOID FsContext;
  PVOID FsContext2;
  PVOID SectionObjectPointer;
  PVOID PrivateCacheMap;
  NTSTATUS FinalStatus;
  // The file object an open was made relative to, if any; FileName is then relative to that one.
  // It is meaningful during the create request only.
  struct _FILE_OBJECT *RelatedFileObject;
  BOOLEAN LockOperation;
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  BOOLEAN SharedRead;
  BOOLEAN SharedWrite;
  BOOLEAN SharedDelete;
  ULONG Flags;
  UNICODE_STRING FileName;  // the part of the opened path after the device's name
  LARGE_INTEGER CurrentByteOffset;
  ULONG Waiters;
  ULONG Busy;
  PVOID LastLock;
} FILE_OBJECT;

// ---------------------------------------------------------------------------------------------
// MDL

typedef struct _MDL {
  // Describes one buffer; Next chains several for a single IRP. The page frame numbers follow this
  // header in memory, which is why the size comes from MmSizeOfMdl and not from sizeof(MDL).
  struct _MDL *Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PEPROCESS Process;
  PVOID MappedSystemVa;
  // The page-aligned part of the buffer's address, with the rest in ByteOffset. A buffer at
  // 0x12345 has StartVa 0x12000 and ByteOffset 0x345, and MmGetMdlVirtualAddress adds them up
  // again. It is an address in Process, not one to use from arbitrary threads.
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
} MDL, *PMDL;

// Together with MDL_SOURCE_IS_NONPAGED_POOL, this says that MappedSystemVa is valid;
// MmGetSystemAddressForMdlSafe tests exactly these two bits.
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_LOCKED_PAGE_TABLES 0x0100
#define MDL_IO_SPACE 0x0800
#define MDL_NETWORK_HEADER 0x1000
#define MDL_MAPPING_CAN_FAIL 0x2000

#ifndef PAGE_SIZE
// Keep this a signed int constant: PAGE_ALIGN depends on it.
#define PAGE_SIZE 0x1000
#endif
// ~(PAGE_SIZE - 1) is the int -0x1000, which sign-extends to 0xFFFFFFFFFFFFF000 when combined with
// the 64-bit address. With an unsigned 32-bit PAGE_SIZE the mask would zero-extend and cut off the
// upper half of the address.
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(PAGE_SIZE - 1)))
// The complement of PAGE_ALIGN: for 0x12345 this gives 0x345 and PAGE_ALIGN gives 0x12000.
#define BYTE_OFFSET(Va) ((ULONG)((LONG_PTR)(Va) & (PAGE_SIZE - 1)))

typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

typedef enum _MEMORY_CACHING_TYPE {
  MmNonCached = 0,
  MmCached = 1,
  MmWriteCombined = 2
} MEMORY_CACHING_TYPE;

// Passed as the ULONG Priority of MmMapLockedPagesSpecifyCache; it ranks how readily a mapping
// request may fail when system address space is short.
typedef enum _MM_PAGE_PRIORITY {
  LowPagePriority = 0,
  NormalPagePriority = 16,
  HighPagePriority = 32
} MM_PAGE_PRIORITY;

#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
// Reuses an existing system address when either flag is set and otherwise maps the pages now. The
// FALSE argument asks for NULL rather than a bug check on failure, so the result must be tested.
// The Mdl argument is evaluated twice, so it must have no side effects.
#define MmGetSystemAddressForMdlSafe(Mdl, Priority)                                  \
  (((Mdl)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))        \
       ? ((Mdl)->MappedSystemVa)                                                     \
       : MmMapLockedPagesSpecifyCache((Mdl), KernelMode, MmCached, NULL, FALSE, (Priority)))

// ---------------------------------------------------------------------------------------------
// IRP and its stack locations

// Stack location Control bits.
#define SL_PENDING_RETURNED 0x01
// Control also holds the three invoke bits, which select the outcomes for which this location's
// completion routine is called. They are independent, so all three together are 0x20 | 0x40 | 0x80
// = 0xE0.
#define SL_ERROR_RETURNED 0x02
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// Stack location Flags bits (create).
#define SL_FORCE_ACCESS_CHECK 0x01
// These belong to the Flags byte and share numbers with Control bits: 0x02 is SL_ERROR_RETURNED
// there.
#define SL_OPEN_PAGING_FILE 0x02
#define SL_OPEN_TARGET_DIRECTORY 0x04
#define SL_CASE_SENSITIVE 0x80

// IRP Flags.
#define IRP_NOCACHE 0x00000001
// Some values have two names, 0x00000002 here and 0x00000040 below. Which meaning applies follows
// from the kind of request, so the bit alone does not tell.
#define IRP_PAGING_IO 0x00000002
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400
#define IRP_DEFER_IO_COMPLETION 0x00000800

typedef struct _IO_SECURITY_CONTEXT {
  PVOID SecurityQos;
  PVOID AccessState;
  ACCESS_MASK DesiredAccess;
  ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

// One driver's share of an IRP. The size is 4 bytes of codes and flags, 4 of padding, a 32-byte
// union and four pointers: 4 + 4 + 32 + 32 = 0x48. The union carries no tag; MajorFunction, and
// for some majors MinorFunction, decides which member is valid. No member may exceed 32 bytes, or
// DeviceObject and everything after it would move.
typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      PIO_SECURITY_CONTEXT SecurityContext;
      ULONG Options;
      // Starts the third word of Create; ShareAccess follows in the same word at +2, and EaLength
      // is pushed to the fourth.
      USHORT POINTER_ALIGNMENT FileAttributes;
      USHORT ShareAccess;
      ULONG POINTER_ALIGNMENT EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG POINTER_ALIGNMENT Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    // Field for field the same layout as Read, so a shared read and write path can take Length and
    // ByteOffset from either.
    struct {
      ULONG Length;
      ULONG POINTER_ALIGNMENT Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS POINTER_ALIGNMENT FileInformationClass;
    } QueryFile;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS POINTER_ALIGNMENT FileInformationClass;
      PFILE_OBJECT FileObject;
      // FileInformationClass selects the member. DeleteHandle, being 8 bytes wide, fills the last
      // of the four words.
      union {
        struct {
          BOOLEAN ReplaceIfExists;
          BOOLEAN AdvanceOnly;
        };
        ULONG ClusterCount;
        HANDLE DeleteHandle;
      };
    } SetFile;
    struct {
      ULONG Length;
      FS_INFORMATION_CLASS POINTER_ALIGNMENT FsInformationClass;
    } QueryVolume;
    // From the start of the stack location, the output length is at 0x08, the input length at
    // 0x10, the code at 0x18 and Type3InputBuffer at 0x20.
    struct {
      ULONG OutputBufferLength;
      ULONG POINTER_ALIGNMENT InputBufferLength;
      ULONG POINTER_ALIGNMENT IoControlCode;
      // For METHOD_NEITHER requests this is the caller's own input address, valid only in the
      // caller's context and to be probed before use. Buffered requests have their input in
      // AssociatedIrp.SystemBuffer instead.
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      ULONG SecurityInformation;
      ULONG POINTER_ALIGNMENT Length;
    } QuerySecurity;
    struct {
      DEVICE_RELATION_TYPE Type;
    } QueryDeviceRelations;
    struct {
      const GUID *InterfaceType;
      USHORT Size;
      USHORT Version;
      PINTERFACE Interface;
      PVOID InterfaceSpecificData;
    } QueryInterface;
    struct {
      PDEVICE_CAPABILITIES Capabilities;
    } DeviceCapabilities;
    struct {
      PVOID IoResourceRequirementList;
    } FilterResourceRequirements;
    struct {
      ULONG WhichSpace;
      PVOID Buffer;
      ULONG Offset;
      // Without the alignment Length would share a word with Offset, at 20 rather than 24.
      ULONG POINTER_ALIGNMENT Length;
    } ReadWriteConfig;
    struct {
      BOOLEAN Lock;
    } SetLock;
    struct {
      BUS_QUERY_ID_TYPE IdType;
    } QueryId;
    struct {
      DEVICE_TEXT_TYPE DeviceTextType;
      LCID POINTER_ALIGNMENT LocaleId;
    } QueryDeviceText;
    struct {
      BOOLEAN InPath;
      BOOLEAN Reserved[3];
      DEVICE_USAGE_NOTIFICATION_TYPE POINTER_ALIGNMENT Type;
    } UsageNotification;
    struct {
      SYSTEM_POWER_STATE PowerState;
    } WaitWake;
    struct {
      PPOWER_SEQUENCE PowerSequence;
    } PowerSequence;
    // Type tells which member of State to read. The attributes give each field its own word, so
    // Type, State and ShutdownType are at 0x10, 0x18 and 0x20 of the location.
    struct {
      union {
        ULONG SystemContext;
        SYSTEM_POWER_STATE_CONTEXT SystemPowerStateContext;
      };
      POWER_STATE_TYPE POINTER_ALIGNMENT Type;
      POWER_STATE POINTER_ALIGNMENT State;
      POWER_ACTION POINTER_ALIGNMENT ShutdownType;
    } Power;
    // The same assignment twice: as the bus sees it, and translated to system addresses and
    // vectors. Drivers map and connect from the translated list.
    struct {
      PCM_RESOURCE_LIST AllocatedResources;
      PCM_RESOURCE_LIST AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      ULONG_PTR ProviderId;
      PVOID DataPath;
      ULONG BufferSize;
      PVOID Buffer;
    } WMI;
    // A view of the union as four raw words. Over DeviceIoControl, Argument2 covers
    // InputBufferLength plus four padding bytes, so only its low 32 bits are meaningful there.
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  // Filled in by IofCallDriver with the device the IRP is sent to.
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  // Set by the driver above, through IoSetCompletionRoutine on its next location, and not by the
  // driver that owns this location. Its place behind the parameters, device and file object lets
  // IoCopyCurrentIrpStackLocationToNext stop its copy right here.
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// The fixed head of a request; StackCount stack locations follow it in the same allocation, as
// IoSizeOfIrp computes. Drivers share the head, while each has a stack location of its own.
typedef struct _IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  // Flags tell which member is in use: IRP_ASSOCIATED_IRP for MasterIrp, IRP_BUFFERED_IO for
  // SystemBuffer. IrpCount is the master's count of associated IRPs still outstanding.
  union {
    struct _IRP *MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  // Counts down as the IRP travels: it starts at StackCount + 1, before the first location, and
  // reaches 1 at the last one. It has to move together with CurrentStackLocation, which is the
  // same position as a pointer.
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  // The IRQL saved when the cancel spin lock was taken for the cancel routine, which passes it
  // back when it releases that lock.
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  union {
    struct {
      PIO_APC_ROUTINE UserApcRoutine;
      PVOID UserApcContext;
    } AsynchronousParameters;
    LARGE_INTEGER AllocationSize;
  } Overlay;
  PDRIVER_CANCEL CancelRoutine;  // changed only by interlocked exchange (IoSetCancelRoutine)
  PVOID UserBuffer;
  union {
    struct {
      union {
        struct {
          // Scratch space for the driver that currently holds the IRP. Its contents do not survive
          // passing the IRP on.
          PVOID DriverContext[4];
        };
      };
      PETHREAD Thread;
      PCHAR AuxiliaryBuffer;
      struct {
        // Lets the driver holding the IRP put it on a queue of its own; CONTAINING_RECORD with
        // Tail.Overlay.ListEntry leads from the entry back to the IRP. An IRP can be on one such
        // list at a time.
        LIST_ENTRY ListEntry;
        union {
          struct _IO_STACK_LOCATION *CurrentStackLocation;
          ULONG PacketType;
        };
      };
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
    PVOID CompletionKey;
  } Tail;
} IRP;

#ifdef __cplusplus
// IRPs index their locations as an array, so a wrong size would misplace every location but the
// first.
static_assert(sizeof(IO_STACK_LOCATION) == 0x48, "IO_STACK_LOCATION is 0x48 bytes on x64");
static_assert(offsetof(IO_STACK_LOCATION, Parameters) == 8, "Parameters at offset 8");
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == 0x28, "DeviceObject at 0x28");
static_assert(offsetof(IO_STACK_LOCATION, CompletionRoutine) == 0x38, "CompletionRoutine at 0x38");
// "Word 2" counts 8-byte words from the start of the location: 2 * 8 = 0x10.
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.Key) == 0x10, "Read.Key at word 2");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.ByteOffset) == 0x18, "Read.ByteOffset");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 0x10,
              "InputBufferLength");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 0x18,
              "IoControlCode");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 0x20,
              "Type3InputBuffer");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.Type) == 0x10, "Power.Type");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.State) == 0x18, "Power.State");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.ShutdownType) == 0x20, "ShutdownType");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryDeviceText.LocaleId) == 0x10, "LocaleId");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument4) == 0x20, "Argument4");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryFile.FileInformationClass) == 0x10,
              "FileInformationClass");
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES is 64 bytes");
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24, "FILE_STANDARD_INFORMATION is 24 bytes");
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8, "FILE_POSITION_INFORMATION is 8 bytes");
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40, "FILE_BASIC_INFORMATION is 40 bytes");
static_assert(sizeof(POWER_STATE) == 4, "POWER_STATE is 4 bytes");
static_assert(sizeof(IO_STATUS_BLOCK) == 16, "IO_STATUS_BLOCK is 16 bytes");
#endif

// ---------------------------------------------------------------------------------------------
// Work items of the I/O manager (each holds a reference on its device object while queued)

typedef struct _IO_WORKITEM *PIO_WORKITEM;
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE *PIO_WORKITEM_ROUTINE;
// Unlike the plain routine, this one receives the work item itself, so it can free or uninitialize
// it without finding it through Context.
typedef VOID IO_WORKITEM_ROUTINE_EX(PVOID IoObject, PVOID Context, PIO_WORKITEM IoWorkItem);
typedef IO_WORKITEM_ROUTINE_EX *PIO_WORKITEM_ROUTINE_EX;

// ---------------------------------------------------------------------------------------------
// Routines

ZE88_BEGIN_C

extern POBJECT_TYPE *IoDeviceObjectType;
// A pointer to the type pointer: callers pass *IoDriverObjectType to ObReferenceObjectByPointer.
extern POBJECT_TYPE *IoDriverObjectType;
extern POBJECT_TYPE *IoFileObjectType;

// Objects and names.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT *DeviceObject);
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Attaches above whatever is on top of TargetDevice's stack and returns that device, which may not
// be TargetDevice. Keep the result: it is where IRPs are forwarded and what IoDetachDevice takes.
// NULL means nothing was attached.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
// Takes the lower device, the one returned by the attach, not the caller's own device.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice);
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
// The returned device carries a reference that the caller drops with ObDereferenceObject;
// IoGetAttachedDevice takes none.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                         PUNICODE_STRING DeviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// ClientIdentificationAddress is the key under which IoGetDriverObjectExtension finds the memory
// again, so use the address of something unique to the driver. A second allocation with the same
// key on one driver object fails.
NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress,
                                         ULONG DriverObjectExtensionSize,
                                         PVOID *DriverObjectExtension);
PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress);

LONG_PTR FASTCALL ObfReferenceObject(PVOID Object);
LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object);
NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

// IRPs.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
// PacketSize must cover the IRP and its locations: IoSizeOfIrp(StackSize).
VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
VOID IoFreeIrp(PIRP Irp);
VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
// Steps to the next stack location and calls that driver's dispatch routine. The IRP may already
// be completed and freed when this returns, so the caller must not touch it unless its completion
// routine kept it.
NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCallDriver(DeviceObject, Irp) IofCallDriver(DeviceObject, Irp)
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest(Irp, PriorityBoost)
BOOLEAN IoCancelIrp(PIRP Irp);
// Returns a status, unlike the inline IoSetCompletionRoutine; on failure the routine is not set
// and the IRP must not be sent as though it were.
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                  PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel);
// The I/O manager frees this IRP on completion, so the caller does not call IoFreeIrp after
// sending it. Event and IoStatusBlock are written at completion and must stay valid until then: on
// STATUS_PENDING, wait before leaving the function that holds them.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock);

// Work items.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                     WORK_QUEUE_TYPE QueueType, PVOID Context);
VOID IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine,
                       WORK_QUEUE_TYPE QueueType, PVOID Context);
// For items in the caller's own memory: allocate this many bytes, initialize, and uninitialize
// before releasing them. Such items do not go to IoFreeWorkItem.
ULONG IoSizeofWorkItem(void);
VOID IoInitializeWorkItem(PVOID IoObject, PIO_WORKITEM IoWorkItem);
VOID IoUninitializeWorkItem(PIO_WORKITEM IoWorkItem);

// MDLs.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp);
VOID IoFreeMdl(PMDL Mdl);
// For nonpaged memory only. It needs no locking and sets MDL_SOURCE_IS_NONPAGED_POOL, so
// MmGetSystemAddressForMdlSafe then returns the original address without mapping.
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Returns nothing, so no failure comes back as a status. Pages locked here must be released with
// MmUnlockPages before IoFreeMdl.
VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                         LOCK_OPERATION Operation);
VOID MmUnlockPages(PMDL MemoryDescriptorList);
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority);
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length);

ZE88_END_C

// ---------------------------------------------------------------------------------------------
// Stack-location helpers, inline as in the kit

#define IoSizeOfIrp(StackSize) \
  ((USHORT)(sizeof(IRP) + ((StackSize) * (sizeof(IO_STACK_LOCATION)))))

FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation;
}

// Locations are used from the highest address down, so the next lower driver's is one element
// before the current one. Nothing checks the bound: at CurrentLocation 1 this points into the
// IRP's head.
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

// For the owner of an allocated IRP that wants a location for itself; the IRP must have been
// allocated with one extra. Index and pointer move together.
FORCEINLINE VOID IoSetNextIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
}

// Undoes in advance the step IofCallDriver takes, so the next driver gets this same location:
// CurrentLocation goes from 2 to 3 here and back to 2 in the call. Do not set a completion routine
// afterwards, because the "next" location is now this driver's own and the routine of the driver
// above would be overwritten.
FORCEINLINE VOID IoSkipCurrentIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation++;
  Irp->Tail.Overlay.CurrentStackLocation++;
}

// Copies everything but the completion routine and its context; the next driver's routine is
// the caller's to set.
FORCEINLINE VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
  PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
  PIO_STACK_LOCATION nextIrpSp = IoGetNextIrpStackLocation(Irp);
  // The offset is 0x38, so 56 of the 72 bytes are copied: codes, parameters, device and file
  // object.
  memcpy(nextIrpSp, irpSp, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
  // The copy brought along this driver's pending and invoke bits. Left in place, the invoke bits
  // could trigger whatever old routine the next location still holds.
  nextIrpSp->Control = 0;
}

FORCEINLINE VOID IoMarkIrpPending(PIRP Irp) {
  // An OR, because the same byte holds the invoke bits that the driver above set for its
  // completion routine. A dispatch routine that marks the IRP returns STATUS_PENDING, and marks it
  // before another thread can complete it.
  IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

// Writes into the next location, so call it after IoCopyCurrentIrpStackLocationToNext, which would
// otherwise clear Control and with it the invoke bits. The bottom driver has no next location and
// must not use it.
FORCEINLINE VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                        PVOID Context, BOOLEAN InvokeOnSuccess,
                                        BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
  PIO_STACK_LOCATION irpSp = IoGetNextIrpStackLocation(Irp);
  irpSp->CompletionRoutine = CompletionRoutine;
  irpSp->Context = Context;
  // Starts from zero, which is why the success case can assign while the other two add their bits.
  // Success and error without cancel gives 0x40 | 0x80 = 0xC0.
  irpSp->Control = 0;
  if (InvokeOnSuccess) irpSp->Control = SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) irpSp->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) irpSp->Control |= SL_INVOKE_ON_CANCEL;
}

// An interlocked exchange: whoever takes a non-NULL routine back owns the IRP's cancellation.
FORCEINLINE PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  // Full ordering matters to a driver that queues an IRP: it sets its routine and then reads
  // Cancel, while the canceller sets Cancel and then takes the routine. With both in one total
  // order, at least one side sees the other. A NULL from taking the routine back means the cancel
  // routine is running or about to, and the IRP is left to it.
  return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}
