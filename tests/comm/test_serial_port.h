// A serial port driver for the comm tests: one device "\Device\CommTest0" reached as COM9. It
// keeps the settings the serial requests set and answers the ones that read them, records every
// device-control request it is sent (code, input bytes, output length), and can be told to fail
// a request code or to end a WAIT_ON_MASK by itself after a virtual delay.
#pragma once

#include <wdm.h>
#include <ntddser.h>
#include <ze88cm.h>

#include <cstdint>
#include <map>
#include <vector>

#include "platform/kernel/sim/machine.h"

namespace commtest {

inline constexpr const char* kPortPath = "\\\\.\\COM9";

struct RecordedRequest {
  ULONG code = 0;
  std::vector<uint8_t> input;
  ULONG output_length = 0;
};

// The port's state on one machine; the driver and the test share it.
class TestSerialPort : public sim::Component {
 public:
  explicit TestSerialPort(sim::Machine&);

  SERIAL_BAUD_RATE baud;
  SERIAL_LINE_CONTROL line;
  SERIAL_CHARS chars;
  SERIAL_HANDFLOW handflow;
  SERIAL_TIMEOUTS timeouts;
  SERIAL_QUEUE_SIZE queue;
  ULONG wait_mask = 0;
  ULONG modem_status = 0;
  ULONG dtrrts = 0;  // SERIAL_DTR_STATE | SERIAL_RTS_STATE
  bool break_on = false;
  SERIAL_STATUS comm_status;
  SERIAL_COMMPROP properties;

  std::vector<RecordedRequest> requests;
  std::vector<ULONG> Codes() const;
  // Every request with the code fails with the status.
  std::map<ULONG, NTSTATUS> failures;

  // WAIT_ON_MASK is held until CompleteWait, a cancel or a SET_WAIT_MASK; with
  // wait_delay_ms nonzero a timer ends it with wait_events after that many milliseconds.
  ULONG wait_delay_ms = 0;
  ULONG wait_events = 0;
  bool WaitHeld() const { return held_wait != nullptr; }
  // Ends the held wait with `events` (any IRQL up to DISPATCH_LEVEL). False if none is held.
  bool CompleteWait(ULONG events);

  // Driver-side state.
  struct Routines {
    ZOLVWH_PO_CALL_DRIVER call_driver = nullptr;
    ZOLVWH_PO_START_NEXT_POWER_IRP start_next_power_irp = nullptr;
    ZOLVWH_IO_REGISTER_DEVICE_INTERFACE register_interface = nullptr;
    ZOLVWH_IO_SET_DEVICE_INTERFACE_STATE set_interface_state = nullptr;
  } routines;  // found through ze88cm by the Plug and Play flavour's DriverEntry
  PIRP held_wait = nullptr;
  KTIMER wait_timer;
  KDPC wait_dpc;
};

// Loads the driver (its DriverEntry creates the device and the COM9 link); unloading deletes them.
PDRIVER_OBJECT LoadTestSerialDriver();

// The same port as a Plug and Play function driver: AddDevice attaches an FDO to the PDO and
// registers a COM-port device interface, which start enables and removal disables; start
// registers the port with ze88cm, stop and removal end that. Kernel routines that the system's
// drivers look up through ze88cm are looked up here too. Serial requests are answered as above.
// Register it with the PnP manager under any service name.
NTSTATUS TestSerialPnpDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

}  // namespace commtest
