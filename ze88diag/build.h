// The body of a diagnostic driver build. The including file names the build:
//   ZOLVDIAG_BUILD_DOS_LINK, ZOLVDIAG_BUILD_DEVICE_NAME  name templates (wide literals)
//   ZOLVDIAG_BUILD_MDLM_GUID   the 16 bGUID bytes of the channel it takes, descriptor order
//   ZOLVDIAG_BUILD_INTERFACE_2, ZOLVDIAG_BUILD_INTERFACE_4  its own device-interface GUIDs
//   ZOLVDIAG_BUILD_ENTRY, ZOLVDIAG_BUILD_ADD_DEVICE  the names of its entry points
// Everything else has internal linkage, so the two builds link side by side.
#pragma once

#include "ze88diag/zolvdiag.h"

namespace {

// Ties one build's names, GUIDs and channel to the shared modem and diagnostic routines through a
// single constant client descriptor. The entry point and the add-device routine both hand that
// descriptor to the framework, which finds the hooks, dispatch routines, interface driver table
// and GUID list through it. The probe in that table passes the build's channel bytes on to the
// shared probe. The data defined here is constant, so none of it needs a lock.
NTSTATUS DriverInitHook(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) { return STATUS_SUCCESS; }
NTSTATUS ContextCreatedHook(PZOLVUSB_DRIVER_CONTEXT Context) { return STATUS_SUCCESS; }
VOID ContextDeletingHook(PZOLVUSB_DRIVER_CONTEXT Context) {}

// The macro must expand to a braced list. More than 16 bytes fail to compile, but fewer are filled
// up with zeros without an error.
const UCHAR kMdlmGuid[16] = ZOLVDIAG_BUILD_MDLM_GUID;

// GUID_ZE88_SERIAL_INTERFACE, GUID_ZE88_DIAG_INTERFACE_1, the build's second, GUID_ZE88_PRODUCT,
// the build's fourth.
const GUID kSerialInterface = {0x6BAFC5D1, 0xEDF0, 0x417E, {0x8E, 0x85, 0xEA, 0x89, 0xD1, 0x7F, 0x14, 0xCB}};
const GUID kDiagInterface1 = {0xC0D98967, 0x56F8, 0x4756, {0xAF, 0x2C, 0xD6, 0xF4, 0x05, 0x59, 0x3A, 0xF8}};
const GUID kInterface2 = ZOLVDIAG_BUILD_INTERFACE_2;
const GUID kProduct = {0x8FFEBA01, 0x7224, 0x4166, {0xBD, 0x3B, 0xFB, 0xB3, 0x87, 0xD7, 0xED, 0xA5}};
const GUID kInterface4 = ZOLVDIAG_BUILD_INTERFACE_4;
const GUID *const kGuids[] = {&kSerialInterface, &kDiagInterface1, &kInterface2, &kProduct, &kInterface4};
// The 5 is written by hand and must match the number of pointers in kGuids; a sixth GUID added
// there alone would lie outside the count.
const ZOLVUSB_INTERFACE_GUID_LIST kGuidList = {5, kGuids};
const ZOLVUSB_DESCRIPTOR_EXTENSION kExtension = {ZOLVUSB_EXTENSION_TAG, &kGuidList, NULL, ZOLVUSB_EXTENSION_END_TAG};

// The framework's probe slot has no parameter for a GUID, so this adapter supplies it and returns
// the shared probe's status unchanged.
NTSTATUS ZOLVDIAG_ProbeMdlmInterface(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Setting,
                                     PVOID *Function) {
  return ZOLVDIAG_ProbeMdlm(DeviceObject, Setting, Function, kMdlmGuid);
}

const ZOLVUSB_INTERFACE_DRIVER ZOLVDIAG_InterfaceDriver = {
    ZOLVUSB_INTERFACE_DRIVER_MAGIC,
    2,
    ZOLVCDC_SUBCLASS_MDLM,
    -1,
    ZOLVUSB_InterfaceDriverNotSupported,
    ZOLVDIAG_ProbeMdlmInterface,
    ZOLVMODEM_NullHook,
    ZOLVDIAG_ReleaseFunction,
    ZOLVDIAG_QueryFunctionEndpoints,
    {NULL, NULL, NULL, NULL, NULL},
    ZOLVUSB_INTERFACE_DRIVER_END_MAGIC,
};

// The table is passed on without a count; the all-null row marks its end, so new rows go before
// it.
const ZOLVUSB_INTERFACE_DRIVER_ENTRY kInterfaceDriverTable[] = {
    {&ZOLVDIAG_InterfaceDriver, &ZOLVDIAG_Personality, NULL, NULL, NULL, {NULL, NULL, NULL, NULL, NULL}},
    {NULL, NULL, NULL, NULL, NULL, {NULL, NULL, NULL, NULL, NULL}},
};

// Declared ahead because the descriptor stores its address while its body needs the descriptor.
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);

// Filled by position, so each NULL holds a slot and must stay. The two sizeof values are in bytes
// and include the terminator: with 2-byte characters L"AB" gives 6. The name macros must therefore
// be literals, since a pointer would yield its own size.
const ZOLVUSB_CLIENT_DESCRIPTOR kClientDescriptor = {
    ZOLVUSB_DESCRIPTOR_MAGIC,
    DriverInitHook,
    AddDevice,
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
    ZOLVDIAG_BUILD_DOS_LINK,
    ZOLVDIAG_BUILD_DEVICE_NAME,
    sizeof(ZOLVDIAG_BUILD_DOS_LINK),
    sizeof(ZOLVDIAG_BUILD_DEVICE_NAME),
    kInterfaceDriverTable,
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

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  return ZOLVUSB_AddDevice(&kClientDescriptor, DriverObject, PhysicalDeviceObject);
}

}  // namespace

// Defined outside the unnamed namespace to get external linkage.
extern "C" NTSTATUS ZOLVDIAG_BUILD_ENTRY(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  return ZOLVUSB_DriverEntry(&kClientDescriptor, DriverObject, RegistryPath);
}
