// ze88mdm, the modem driver: its client descriptor, its interface-driver table and its driver
// entry. Everything else is the serial library's.
#include "ze88mdm/ze88mdm.h"
#include "serial/vendor.h"

#include "cdc/zolvcdc.h"

// Binds the serial library to the USB library through constant tables and two thin entry
// functions. ZOLVMODEM_DriverEntry hands ZOLVMODEM_ClientDescriptor to ZOLVUSB_DriverEntry, and
// that descriptor carries the callbacks, the dispatch routines, the interface-driver table and the
// GUID extension. The three hooks below do no work: two report success and the third returns
// nothing. No mutable state is kept here.
static NTSTATUS DriverInitHook(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) { return STATUS_SUCCESS; }
static NTSTATUS ContextCreatedHook(PZOLVUSB_DRIVER_CONTEXT Context) { return STATUS_SUCCESS; }
static VOID ContextDeletingHook(PZOLVUSB_DRIVER_CONTEXT Context) {}

static const GUID kSerialInterface = {0x6BAFC5D1, 0xEDF0, 0x417E, {0x8E, 0x85, 0xEA, 0x89, 0xD1, 0x7F, 0x14, 0xCB}};
static const GUID kModemInterface1 = {0x6279B061, 0x1224, 0x4FFF, {0xBC, 0x83, 0x0A, 0x5B, 0x12, 0xD4, 0x5E, 0x1A}};
static const GUID kProduct = {0x8FFEBA01, 0x7224, 0x4166, {0xBD, 0x3B, 0xFB, 0xB3, 0x87, 0xD7, 0xED, 0xA5}};
static const GUID kModemInterface3 = {0x25694E2E, 0x9CB2, 0x4A83, {0x95, 0xD9, 0x3C, 0x8B, 0x0B, 0xF8, 0x71, 0x02}};
// Pointers to the GUIDs above, which need static storage because the constant descriptor refers to
// them.
static const GUID *const kGuids[] = {&kSerialInterface, &kModemInterface1, &kProduct, &kModemInterface3};
// The count is written by hand: adding or removing an entry of kGuids means changing the 4 as
// well, as nothing here ties the two together.
static const ZOLVUSB_INTERFACE_GUID_LIST kGuidList = {4, kGuids};
static const ZOLVUSB_DESCRIPTOR_EXTENSION kExtension = {ZOLVUSB_EXTENSION_TAG, &kGuidList, NULL,
                                                        ZOLVUSB_EXTENSION_END_TAG};

// The interfaces ze88mdm drives, tried in order: CDC ACM, KLSI-style adapters, UART bridges.
extern "C" const ZOLVUSB_INTERFACE_DRIVER_ENTRY ZOLVMODEM_InterfaceDriverTable[] = {
    {&ZOLVCDC_InterfaceDriver, &ZOLVACM_Personality, NULL, NULL, NULL, {NULL, NULL, NULL, NULL, NULL}},
    {&ZOLVUSB_GenericInterfaceDriver, &ZOLVKLSI_Personality, ZOLVKLSI_MatchInterface, ZOLVKLSI_CreateContext,
     ZOLVKLSI_DeleteContext, {NULL, NULL, NULL, NULL, NULL}},
    {&ZOLVUSB_GenericInterfaceDriver, &ZOLVBRIDGE_Personality, ZOLVBRIDGE_MatchInterface, ZOLVBRIDGE_CreateContext,
     ZOLVBRIDGE_DeleteContext, {NULL, NULL, NULL, NULL, NULL}},
    {NULL, NULL, NULL, NULL, NULL, {NULL, NULL, NULL, NULL, NULL}},
};

// The initialisers are positional, so a NULL holds the place of a slot and must not be dropped.
// Adding or removing a line shifts every later value by one slot, and where neighbouring slots
// share a type the compiler accepts the shift silently. The magic values at both ends mark the
// first and last slots.
extern "C" const ZOLVUSB_CLIENT_DESCRIPTOR ZOLVMODEM_ClientDescriptor = {
    ZOLVUSB_DESCRIPTOR_MAGIC,
    DriverInitHook,
    ZOLVMODEM_AddDevice,
    (PVOID)ZOLVMODEM_NullHook,
    (PVOID)ZOLVMODEM_EmptyCallback,
    ContextCreatedHook,
    ContextDeletingHook,
    ZOLVMODEM_CreateSerialState,
    ZOLVMODEM_FreeSerialState,
    ZOLVMODEM_StartDevice,
    ZOLVMODEM_StopDevice,
    ZOLVMODEM_PassIrpDown,
    ZOLVMODEM_RemoveDeviceCleanup,
    ZOLVMODEM_NullHook,
    ZOLVMODEM_DeleteSymbolicLinks,
    ZOLVMODEM_QueryPowerVeto,
    ZOLVMODEM_PowerStateChosen,
    ZOLVMODEM_OnDevicePowerState,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    ZOLVMODEM_OnSurpriseRemoval,
    NULL,
    NULL,
    NULL,
    ZOLVMODEM_NotifySystemPower,
    NULL,
    NULL,
    L"\\DosDevices\\ze88mdm###",
    L"\\Device\\ze88mdm###",
    0x2E,
    0x26,
    ZOLVMODEM_InterfaceDriverTable,
    FILE_DEVICE_SERIAL_PORT,
    ZOLVMODEM_DispatchCreate,
    ZOLVMODEM_DispatchClose,
    ZOLVMODEM_DispatchCleanup,
    ZOLVMODEM_DispatchDeviceControl,
    ZOLVMODEM_DispatchInternalIoctl,
    ZOLVMODEM_DispatchPnpLegacy,
    ZOLVMODEM_DispatchRead,
    ZOLVMODEM_DispatchWrite,
    ZOLVMODEM_DispatchQueryInformation,
    ZOLVMODEM_DispatchSetInformation,
    ZOLVUSB_DefaultPowerHandlerLegacy,
    ZOLVUSB_DefaultPowerHandler,
    ZOLVUSB_DefaultPnpHandler,
    ZOLVUSB_DefaultSystemControlHandler,
    ZOLVMODEM_DispatchFlushBuffers,
    &kExtension,
    1,
    ZOLVUSB_DESCRIPTOR_END_MAGIC,
};

// Binds the fixed descriptor to the driver object and returns the USB library's status unchanged.
NTSTATUS ZOLVMODEM_DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  return ZOLVUSB_DriverEntry(&ZOLVMODEM_ClientDescriptor, DriverObject, RegistryPath);
}

// Sits in the third slot of the descriptor it passes on, which is why it is declared in the header
// ahead of the table. It must name the same descriptor as ZOLVMODEM_DriverEntry, or devices would
// be added under other callbacks than the driver was started with.
NTSTATUS ZOLVMODEM_AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  return ZOLVUSB_AddDevice(&ZOLVMODEM_ClientDescriptor, DriverObject, PhysicalDeviceObject);
}
