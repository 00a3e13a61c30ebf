// ze88mdm with a test row: the loop-back device's bulk pair bound through a personality made of
// the serial library's shared routines (no protocol of its own). Used by the serial tests and
// the serial benchmark.
#include "tests/serial/test_modem.h"

namespace serialtest {

namespace {

// Any setting of the test device: it has one.
NTSTATUS MatchAnySetting(PZOLVUSB_DEVICE_EXTENSION, const ZOLVUSB_INTERFACE_DRIVER_ENTRY*,
                         PZOLVUSB_ALTERNATE_SETTING_NODE) {
  return STATUS_SUCCESS;
}

// The personality a plain bulk-pair device gets: the default control handlers and the shared
// pipe, packet and receive routines.
const ZOLVMODEM_PERSONALITY kTestPersonality = {
    ZOLVMODEM_PERSONALITY_MAGIC,
    &ZOLVMODEM_DefaultIoctlTable,
    ZOLVMODEM_IOCTL_SLOTS,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    ZOLVMODEM_NullHook,
    nullptr,
    nullptr,
    ZOLVMODEM_BindBulkPipes,
    ZOLVMODEM_AllocReceivePacket,
    ZOLVMODEM_StartReceive,
    ZOLVMODEM_CheckReceiveRoom,
    ZOLVMODEM_RestartReceive,
    ZOLVMODEM_KillRxIrp,
    nullptr,
    ZOLVMODEM_PERSONALITY_END_MAGIC,
};

const ZOLVUSB_INTERFACE_DRIVER_ENTRY kTestTable[] = {
    {&ZOLVUSB_GenericInterfaceDriver, &kTestPersonality, MatchAnySetting, nullptr, nullptr, {}},
    {},
};

ZOLVUSB_CLIENT_DESCRIPTOR g_descriptor;

NTSTATUS TestAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return ZOLVUSB_AddDevice(&g_descriptor, driver, pdo); }

}  // namespace

NTSTATUS TestModemDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  g_descriptor = ZOLVMODEM_ClientDescriptor;
  g_descriptor.InterfaceDrivers = kTestTable;
  g_descriptor.AddDevice = TestAddDevice;
  return ZOLVUSB_DriverEntry(&g_descriptor, driver, path);
}

}  // namespace serialtest
