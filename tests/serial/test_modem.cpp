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

// The connect of a personality with the data channel: the channel is in force when the
// registry asks for it, with the driver's identity.
NTSTATUS TestConnect(PDEVICE_OBJECT device) {
  PZOLVMODEM_SERIAL_STATE state = ZOLVMODEM_State(device);
  state->EnableCR1146 = state->Parameters[ZOLVMODEM_P_ENABLE_CR1146].Value;
  state->ChannelIdentity = ZOLVMODEM_ChannelIdentity;
  state->ChannelIdentityLength = sizeof(ZOLVMODEM_ChannelIdentity);
  return STATUS_SUCCESS;
}

// The personality a plain bulk-pair device gets: the default control handlers and the shared
// pipe, packet and receive routines.
const ZOLVMODEM_PERSONALITY kTestPersonality = {
    ZOLVMODEM_PERSONALITY_MAGIC,
    &ZOLVMODEM_DefaultIoctlTable,
    ZOLVMODEM_IOCTL_SLOTS,
    nullptr,
    TestConnect,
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

// The polling personality: GET_MODEMSTATUS asks the "device" (the test's line status source)
// and reports through the one update routine; open starts the poll, close stops it.
std::function<UCHAR()> g_line_status;

NTSTATUS PolledModemStatus(PDEVICE_OBJECT device, PIRP irp, PBOOLEAN complete) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  UCHAR line = g_line_status ? g_line_status() : 0;
  *static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer) = ZOLVMODEM_UpdateModemStatus(device, line);
  irp->IoStatus.Information = sizeof(ULONG);
  return STATUS_SUCCESS;
}

NTSTATUS PollingOpen(PDEVICE_OBJECT device, ULONG) {
  NTSTATUS status = ZOLVMODEM_StartStatusPoll(ZOLVUSB_Extension(device));
  if (NT_SUCCESS(status)) ZOLVMODEM_State(device)->Poll.Started = TRUE;
  return status;
}

VOID PollingClose(PDEVICE_OBJECT device, ULONG) { ZOLVMODEM_StopStatusPoll(device); }

ZOLVMODEM_IOCTL_TABLE g_polling_table;
ZOLVMODEM_PERSONALITY g_polling_personality;
ZOLVUSB_INTERFACE_DRIVER_ENTRY g_polling_rows[2];
ZOLVUSB_CLIENT_DESCRIPTOR g_polling_descriptor;

NTSTATUS PollingAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  return ZOLVUSB_AddDevice(&g_polling_descriptor, driver, pdo);
}

}  // namespace

void SetLineStatusSource(std::function<UCHAR()> source) { g_line_status = std::move(source); }

NTSTATUS TestPollingModemDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  g_polling_table = ZOLVMODEM_DefaultIoctlTable;
  g_polling_table.Slot[25] = PolledModemStatus;
  g_polling_personality = kTestPersonality;
  g_polling_personality.IoctlTable = &g_polling_table;
  g_polling_personality.Open = PollingOpen;
  g_polling_personality.Close = PollingClose;
  g_polling_rows[0] = kTestTable[0];
  g_polling_rows[0].ClientRecord = &g_polling_personality;
  g_polling_rows[1] = {};
  g_polling_descriptor = ZOLVMODEM_ClientDescriptor;
  g_polling_descriptor.InterfaceDrivers = g_polling_rows;
  g_polling_descriptor.AddDevice = PollingAddDevice;
  return ZOLVUSB_DriverEntry(&g_polling_descriptor, driver, path);
}

NTSTATUS TestModemDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  g_descriptor = ZOLVMODEM_ClientDescriptor;
  g_descriptor.InterfaceDrivers = kTestTable;
  g_descriptor.AddDevice = TestAddDevice;
  return ZOLVUSB_DriverEntry(&g_descriptor, driver, path);
}

}  // namespace serialtest
