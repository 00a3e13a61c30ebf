// The CDC function library: the interface driver for USB communication-class interfaces. A bound
// interface becomes a CDC function object (its functional descriptors checked, its subordinate
// interfaces selected); the object keeps one interrupt read on the notification pipe, reassembles
// and dispatches notifications to the client's callbacks and to notification waiters, and sends
// the class, vendor and MCPC mode requests of the function. Kernel code: C-style, pool memory only.
#pragma once

#include "usbframework/zolvusb.h"

typedef struct _ZOLVCDC_FUNCTION ZOLVCDC_FUNCTION, *PZOLVCDC_FUNCTION;
typedef struct _ZOLVCDC_NOTIFICATION_WAITER ZOLVCDC_NOTIFICATION_WAITER, *PZOLVCDC_NOTIFICATION_WAITER;
typedef struct _ZOLVCDC_WAITED_REQUEST ZOLVCDC_WAITED_REQUEST, *PZOLVCDC_WAITED_REQUEST;

// ---------------------------------------------------------------------------------------------
// Protocol values

#define ZOLVCDC_CS_INTERFACE 0x24
#define ZOLVCDC_MCPC_DESCRIPTOR_TYPE 0x44

#define ZOLVCDC_SUBTYPE_HEADER 0x00
#define ZOLVCDC_SUBTYPE_ACM 0x02
#define ZOLVCDC_SUBTYPE_UNION 0x06
#define ZOLVCDC_SUBTYPE_ETHERNET 0x0F
#define ZOLVCDC_SUBTYPE_WHCM 0x11
#define ZOLVCDC_SUBTYPE_MDLM 0x12
#define ZOLVCDC_SUBTYPE_MDLM_DETAIL 0x13
#define ZOLVCDC_SUBTYPE_DMM 0x14
#define ZOLVCDC_SUBTYPE_OBEX 0x15

#define ZOLVCDC_SUBCLASS_ACM 0x02
#define ZOLVCDC_SUBCLASS_ECM 0x06
#define ZOLVCDC_SUBCLASS_WHCM 0x08
#define ZOLVCDC_SUBCLASS_DMM 0x09
#define ZOLVCDC_SUBCLASS_MDLM 0x0A
#define ZOLVCDC_SUBCLASS_OBEX 0x0B
#define ZOLVCDC_SUBCLASS_ECM_VARIANT 0x86
#define ZOLVCDC_SUBCLASS_MCPC 0x88

// Notifications: an 8-byte header and at most 120 data bytes.
#define ZOLVCDC_NOTIFICATION_HEADER 8
#define ZOLVCDC_REASSEMBLY_SIZE 128
#define ZOLVCDC_REQUEST_DATA_SIZE 256
#define ZOLVCDC_WAITER_SLOTS 512
#define ZOLVCDC_MAX_SUBORDINATES 8

#define ZOLVCDC_NETWORK_CONNECTION 0x00
#define ZOLVCDC_RESPONSE_AVAILABLE 0x01
#define ZOLVCDC_AUX_JACK_HOOK_STATE 0x08
#define ZOLVCDC_RING_DETECT 0x09
#define ZOLVCDC_SERIAL_STATE 0x20
#define ZOLVCDC_CALL_STATE_CHANGE 0x28
#define ZOLVCDC_LINE_STATE_CHANGE 0x29
#define ZOLVCDC_CONNECTION_SPEED_CHANGE 0x2A
#define ZOLVCDC_MCPC_ANSWER 0x31

// MCPC vendor requests (host-to-device, vendor, interface) and their answer's request type.
#define ZOLVCDC_MCPC_MODE_SELECT 0x60
#define ZOLVCDC_MCPC_LINK_ACTIVATE 0x62
#define ZOLVCDC_MCPC_LINK_RELEASE 0x63
#define ZOLVCDC_MCPC_ANSWER_TYPE 0xC1

// 1 s, in 100-ns units, relative.
#define ZOLVCDC_WAITER_TIMEOUT (-10000000LL)

// ---------------------------------------------------------------------------------------------
// Notification callbacks, constant data of the client. Slots 1-8 and 17 take the device object,
// 9-16 the function object; wIndex, wValue and wLength are the notification header's fields.
// Results are not looked at.

typedef ULONG (*ZOLVCDC_NOTIFY_VALUE)(PDEVICE_OBJECT DeviceObject, USHORT Index, USHORT Value);
typedef ULONG (*ZOLVCDC_NOTIFY_INDEX)(PDEVICE_OBJECT DeviceObject, USHORT Index);
typedef ULONG (*ZOLVCDC_NOTIFY_DATA)(PDEVICE_OBJECT DeviceObject, USHORT Index, USHORT Length, PUCHAR Data);
typedef ULONG (*ZOLVCDC_OBJECT_NOTIFY_VALUE)(PZOLVCDC_FUNCTION Function, USHORT Index, USHORT Value);
typedef ULONG (*ZOLVCDC_OBJECT_NOTIFY_INDEX)(PZOLVCDC_FUNCTION Function, USHORT Index);
typedef ULONG (*ZOLVCDC_OBJECT_NOTIFY_DATA)(PZOLVCDC_FUNCTION Function, USHORT Index, USHORT Length, PUCHAR Data);
typedef ULONG (*ZOLVCDC_NOTIFY_OTHER)(PDEVICE_OBJECT DeviceObject, PUCHAR Notification, PBOOLEAN Handled);

#define ZOLVCDC_CALLBACKS_MAGIC 0x498464C0u
#define ZOLVCDC_CALLBACKS_END_MAGIC 0xA91811D0u

typedef struct _ZOLVCDC_NOTIFICATION_CALLBACKS {
  ULONG Magic;
  ZOLVCDC_NOTIFY_VALUE NetworkConnection;          // 1 (wIndex, wValue)
  ZOLVCDC_NOTIFY_INDEX ResponseAvailable;          // 2 (wIndex)
  ZOLVCDC_NOTIFY_VALUE AuxJackHookState;           // 3 (wIndex, wValue)
  ZOLVCDC_NOTIFY_INDEX RingDetect;                 // 4 (wIndex)
  ZOLVCDC_NOTIFY_VALUE SerialState;                // 5 (wIndex, the first two data bytes)
  ZOLVCDC_NOTIFY_DATA CallStateChange;             // 6 (wIndex, wLength, data)
  ZOLVCDC_NOTIFY_DATA LineStateChange;             // 7
  ZOLVCDC_NOTIFY_DATA ConnectionSpeedChange;       // 8
  ZOLVCDC_OBJECT_NOTIFY_VALUE ObjectNetworkConnection;    // 9
  ZOLVCDC_OBJECT_NOTIFY_INDEX ObjectResponseAvailable;    // 10
  ZOLVCDC_OBJECT_NOTIFY_VALUE ObjectAuxJackHookState;     // 11
  ZOLVCDC_OBJECT_NOTIFY_INDEX ObjectRingDetect;           // 12
  ZOLVCDC_OBJECT_NOTIFY_VALUE ObjectSerialState;          // 13
  ZOLVCDC_OBJECT_NOTIFY_DATA ObjectCallStateChange;       // 14
  ZOLVCDC_OBJECT_NOTIFY_DATA ObjectLineStateChange;       // 15
  ZOLVCDC_OBJECT_NOTIFY_DATA ObjectConnectionSpeedChange; // 16
  ZOLVCDC_NOTIFY_OTHER Other;                      // 17 (whole notification, BOOLEAN preset FALSE)
  ULONG EndMagic;
} ZOLVCDC_NOTIFICATION_CALLBACKS, *PZOLVCDC_NOTIFICATION_CALLBACKS;
typedef const ZOLVCDC_NOTIFICATION_CALLBACKS *PCZOLVCDC_NOTIFICATION_CALLBACKS;

// ---------------------------------------------------------------------------------------------
// Notification waiters

typedef VOID (*ZOLVCDC_WAITER_ROUTINE)(PZOLVCDC_FUNCTION Function, PZOLVCDC_NOTIFICATION_WAITER Waiter);

// A waiter for one notification code, embedded in its owner (a waited request), finished exactly
// once: by the notification, its 1 s time-out, its owner's failure, or a stop.
struct _ZOLVCDC_NOTIFICATION_WAITER {
  PDEVICE_OBJECT DeviceObject;
  ZOLVCDC_WAITER_ROUTINE volatile Armed;  // non-null exactly while registered and not completed
  UCHAR RequestType;                      // vendor (& 0x60 == 0x40) selects the upper slots
  UCHAR Code;
  ZOLVCDC_WAITER_ROUTINE Completion;      // required
  PZOLVCDC_WAITED_REQUEST Owner;          // holds one reference while the timer is armed; or null
  PVOID Data;                             // optional copy of the notification (header and data)
  ULONG Capacity;
  NTSTATUS Status;                        // STATUS_PENDING while registered
  ULONG_PTR Length;                       // bytes of the received notification
  BOOLEAN Completed;
  KTIMER Timer;
  KDPC Dpc;
  PZOLVCDC_FUNCTION Function;
  PVOID CallerContext;
};

// ---------------------------------------------------------------------------------------------
// Waited requests (MCPC)

// Caller event record, on the waiting caller's stack.
typedef struct _ZOLVCDC_REQUEST_EVENT {
  KEVENT Event;  // notification event
  NTSTATUS Status;
} ZOLVCDC_REQUEST_EVENT, *PZOLVCDC_REQUEST_EVENT;

typedef VOID (*ZOLVCDC_FINAL_ROUTINE)(PZOLVCDC_FUNCTION Function, PZOLVCDC_REQUEST_EVENT Event, NTSTATUS Status);

#define ZOLVCDC_REQUEST_DATA_INLINE 16

// One MCPC request: finished when both the USB request and the answer's waiter are done.
struct _ZOLVCDC_WAITED_REQUEST {
  volatile LONG ReferenceCount;  // 2 at creation, +1 timer, +1 USB request
  PDEVICE_OBJECT DeviceObject;
  volatile NTSTATUS RequestStatus;
  USHORT Value;
  ZOLVCDC_NOTIFICATION_WAITER Waiter;
  PZOLVCDC_REQUEST_EVENT CallerEvent;
  ZOLVCDC_FINAL_ROUTINE Final;
  PZOLVCDC_FUNCTION Function;
  // The request's data travel in the record itself, so that they live exactly as long as the
  // request, whatever the caller's buffer does.
  UCHAR Data[ZOLVCDC_REQUEST_DATA_INLINE];
};

// ---------------------------------------------------------------------------------------------
// The function object

typedef NTSTATUS (*ZOLVCDC_READ_ROUTINE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PZOLVCDC_FUNCTION Function);

#define ZOLVCDC_REASSEMBLY_IDLE 0
#define ZOLVCDC_REASSEMBLY_COLLECTING 1
#define ZOLVCDC_REASSEMBLY_COMPLETE 2

// One per bound communication interface; non-paged pool, zero-filled. The short form (DMM,
// OBEX, the diagnostic builds) ends before the Ethernet fields.
struct _ZOLVCDC_FUNCTION {
  PDEVICE_OBJECT DeviceObject;
  PVOID CallerContext;
  PUSB_COMMON_DESCRIPTOR FunctionalDescriptor;  // ACM, WHCM or MCPC 0x11 descriptor; else null
  UCHAR AcmCapabilities;
  PZOLVUSB_INTERFACE_NODE CommunicationInterface;
  ULONG SubordinateCount;
  PZOLVUSB_INTERFACE_NODE Subordinates[ZOLVCDC_MAX_SUBORDINATES];  // Union order; [0] is the data interface
  BOOLEAN Ecm;

  // Notification pipe.
  KSPIN_LOCK Lock;
  PCZOLVCDC_NOTIFICATION_CALLBACKS Callbacks;
  PURB InterruptUrb;
  PURB ResetUrb;
  PIRP Irp;
  ZOLVCDC_READ_ROUTINE ReadRoutine;
  PUCHAR PacketBuffer;
  PUSBD_PIPE_INFORMATION InterruptPipe;
  volatile BOOLEAN Stopping;
  PZOLVCDC_NOTIFICATION_WAITER Waiters[ZOLVCDC_WAITER_SLOTS];
  PZOLVCDC_NOTIFICATION_WAITER CurrentWaiter;
  volatile LONG StartCount;
  KMUTEX StartStopMutex;
  KEVENT ReadEnded;
  ULONG ReassemblyState;
  ULONG ExpectedLength;
  ULONG CollectedLength;
  PUCHAR ReassemblyBuffer;
  ULONG PacketBufferSize;    // bytes of the packet buffer
  ULONG ReadFailures;        // failed reads in a row, for the bounded restart
  BOOLEAN ResourcesReady;    // lock, mutex and event initialised

  // MCPC.
  BOOLEAN McpcEnabled;
  BOOLEAN ModeSelected;
  UCHAR SelectedMode;
  UCHAR Mode;
  BOOLEAN LinkActive;
  USHORT Link;
  PUCHAR RequestData;

  // Long form only.
  PUCHAR EthernetDescriptor;
  UCHAR MacAddress[6];
};
#define ZOLVCDC_SHORT_FUNCTION_SIZE FIELD_OFFSET(ZOLVCDC_FUNCTION, EthernetDescriptor)
#define ZOLVCDC_LONG_FUNCTION_SIZE sizeof(ZOLVCDC_FUNCTION)

// Failed reads in a row after which the notification chain gives up.
#define ZOLVCDC_READ_RESTARTS 3

extern "C" {

extern const ZOLVUSB_INTERFACE_DRIVER ZOLVCDC_InterfaceDriver;

// The function object in the device extension's interface-driver context, or null.
PZOLVCDC_FUNCTION ZOLVCDC_DeviceFunction(PDEVICE_OBJECT DeviceObject);

// Function objects and functional descriptors.
NTSTATUS ZOLVCDC_CreateFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                PVOID *Function);
NTSTATUS ZOLVCDC_CreateAcmFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                   PVOID *Function);
NTSTATUS ZOLVCDC_CreateEcmFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                   PVOID *Function);
NTSTATUS ZOLVCDC_CreateWhcmFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                    PVOID *Function);
NTSTATUS ZOLVCDC_CreateDmmFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                   PVOID *Function);
NTSTATUS ZOLVCDC_CreateObexFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                    PVOID *Function);
NTSTATUS ZOLVCDC_CreateMcpcFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                    PVOID *Function);
NTSTATUS ZOLVCDC_SetupFunction(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                               PZOLVCDC_FUNCTION Function, BOOLEAN UnionRequired);
NTSTATUS ZOLVCDC_SelectFunctionInterfaces(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function);
NTSTATUS ZOLVCDC_BuildFilteredConfigDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Copy,
                                               PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                                               ZOLVUSB_SYSTEM_VERSION_CODE VersionCode);
NTSTATUS ZOLVCDC_ReadMacAddress(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function);
NTSTATUS ZOLVCDC_InitDeviceFunction(PDEVICE_OBJECT DeviceObject);
VOID ZOLVCDC_DestroyDeviceFunction(PDEVICE_OBJECT DeviceObject);
NTSTATUS ZOLVCDC_QueryDeviceFunctionEndpoints(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_INFO Info);
NTSTATUS ZOLVCDC_CreateFunctionWithContext(PDEVICE_OBJECT DeviceObject, PVOID Context,
                                           PZOLVUSB_ALTERNATE_SETTING_NODE Setting, PVOID *Function);
NTSTATUS ZOLVCDC_InitFunction(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function);
NTSTATUS ZOLVCDC_DestroyFunction(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function);
NTSTATUS ZOLVCDC_QueryFunctionEndpoints(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function,
                                        PZOLVUSB_INTERFACE_INFO Info);
// The selection and the first two endpoints of Setting (one IN, one OUT) into Info; nothing for
// a null setting.
VOID ZOLVCDC_FillInterfaceInfo(PZOLVUSB_ALTERNATE_SETTING_NODE Setting, PZOLVUSB_INTERFACE_INFO Info);
// A class-specific descriptor of the interface of `Setting` (after its interface descriptor, up to
// the next one), or null; only descriptors of at least MinimumLength bytes are returned, so that
// every byte the caller reads lies within the descriptor.
PUSB_COMMON_DESCRIPTOR ZOLVCDC_FindFunctionalDescriptor(PZOLVUSB_ALTERNATE_SETTING_NODE Setting, UCHAR Type,
                                                        UCHAR Subtype, ULONG MinimumLength);

// Notification pipe and waiters.
NTSTATUS ZOLVCDC_AllocNotificationResources(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function);
VOID ZOLVCDC_FreeNotificationResources(PDEVICE_OBJECT DeviceObject, PZOLVCDC_FUNCTION Function);
NTSTATUS ZOLVCDC_StartNotificationProcessing(PZOLVCDC_FUNCTION Function);
NTSTATUS ZOLVCDC_StopNotificationProcessingExGen(PZOLVCDC_FUNCTION Function);
NTSTATUS ZOLVCDC_IssueNotificationRead(PZOLVCDC_FUNCTION Function, BOOLEAN ResetFirst);
NTSTATUS ZOLVCDC_ResetNotificationPipe(PZOLVCDC_FUNCTION Function);
NTSTATUS ZOLVCDC_ResetNotificationPipeDone(PDEVICE_OBJECT LowerDevice, PIRP Irp, PVOID Function);
NTSTATUS ZOLVCDC_SubmitNotificationRead(PZOLVCDC_FUNCTION Function, ZOLVCDC_READ_ROUTINE ReadRoutine);
NTSTATUS ZOLVCDC_NotificationReadComplete(PDEVICE_OBJECT LowerDevice, PIRP Irp, PVOID Function);
NTSTATUS ZOLVCDC_OnNotificationData(PDEVICE_OBJECT DeviceObject, PIRP Irp, PZOLVCDC_FUNCTION Function);
VOID ZOLVCDC_ParseNotification(PZOLVCDC_FUNCTION Function, PUCHAR Packet, ULONG Length);
NTSTATUS ZOLVCDC_RegisterNotificationWaiter(PZOLVCDC_FUNCTION Function, PZOLVCDC_NOTIFICATION_WAITER Waiter);
BOOLEAN ZOLVCDC_CompleteNotificationWaiter(PZOLVCDC_NOTIFICATION_WAITER Waiter);
VOID ZOLVCDC_CancelNotificationWaiter(PZOLVCDC_FUNCTION Function, PZOLVCDC_NOTIFICATION_WAITER Waiter);
VOID ZOLVCDC_NotificationWaitTimeout(PKDPC Dpc, PVOID Waiter, PVOID SystemArgument1, PVOID SystemArgument2);
// Installs the client's callback record under the object's spin lock (null removes it).
VOID ZOLVCDC_SetNotificationCallbacks(PZOLVCDC_FUNCTION Function, PCZOLVCDC_NOTIFICATION_CALLBACKS Callbacks);

// Class, vendor and MCPC requests.
PURB ZOLVCDC_BuildInterfaceRequestUrb(PZOLVCDC_FUNCTION Function, NTSTATUS *Status, UCHAR RequestType,
                                      UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length);
NTSTATUS ZOLVCDC_SendMcpcActivate(PZOLVCDC_FUNCTION Function, USHORT Link, USHORT DataLength, PVOID Data,
                                  PZOLVCDC_REQUEST_EVENT Event);
NTSTATUS ZOLVCDC_SendMcpcDeactivate(PZOLVCDC_FUNCTION Function, USHORT Link, PZOLVCDC_REQUEST_EVENT Event);
NTSTATUS ZOLVCDC_SendMcpcModeSelect(PZOLVCDC_FUNCTION Function, USHORT Mode, PZOLVCDC_REQUEST_EVENT Event);
VOID ZOLVCDC_McpcRequestComplete(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Request, PIO_STATUS_BLOCK IoStatus,
                                 BOOLEAN FromCompletion);
VOID ZOLVCDC_McpcActivateDone(PZOLVCDC_FUNCTION Function, PZOLVCDC_NOTIFICATION_WAITER Waiter);
VOID ZOLVCDC_McpcDeactivateDone(PZOLVCDC_FUNCTION Function, PZOLVCDC_NOTIFICATION_WAITER Waiter);
VOID ZOLVCDC_McpcModeSelectDone(PZOLVCDC_FUNCTION Function, PZOLVCDC_NOTIFICATION_WAITER Waiter);
VOID ZOLVCDC_ReleaseWaitedRequest(PZOLVCDC_WAITED_REQUEST Request);
VOID ZOLVCDC_SignalRequestEvent(PZOLVCDC_FUNCTION Function, PZOLVCDC_REQUEST_EVENT Event, NTSTATUS Status);
VOID ZOLVCDC_InitRequestEvent(PZOLVCDC_REQUEST_EVENT Event);
VOID ZOLVCDC_ActivateMcpcMode(PZOLVCDC_FUNCTION Function);
NTSTATUS ZOLVCDC_DeactivateMcpcMode(PZOLVCDC_FUNCTION Function);
NTSTATUS ZOLVCDC_SelectMcpcModeSync(PZOLVCDC_FUNCTION Function, UCHAR Mode);

}  // extern "C"
