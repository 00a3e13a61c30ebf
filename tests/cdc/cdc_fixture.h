// The CDC library's test driver: the framework client of the usbframework tests with an
// interface-driver table of one row, the library's interface driver limited to one interface
// number, and a test personality whose start hook installs recording notification callbacks and,
// when asked, starts notification processing. Devices are plugged into the simulated USB bus and
// the PnP manager loads and starts the driver.
#pragma once

#include <string>
#include <vector>

#include "cdc/zolvcdc.h"
#include "tests/usbframework/usb_plug.h"

namespace cdctest {

using sim::usb::Bytes;

// What the test personality's callbacks saw.
struct Seen {
  std::vector<std::string> calls;  // "serial 000B", "object-serial 000B", "ring 0000" ...
  std::vector<Bytes> other;        // whole notifications given to the catch-all slot
};
Seen& seen();

// The test personality.
struct Personality {
  int interface_number = 0;     // the one interface the row accepts
  bool start_notifications = true;
  PCZOLVCDC_NOTIFICATION_CALLBACKS callbacks = nullptr;
  NTSTATUS start_result = STATUS_PENDING;  // what StartNotificationProcessing answered at start
};
Personality& personality();

// Callback records: device slots only, and the same with the object slots filled too.
extern const ZOLVCDC_NOTIFICATION_CALLBACKS kDeviceCallbacks;
extern const ZOLVCDC_NOTIFICATION_CALLBACKS kObjectCallbacks;

// A waiter for tests, owned by a pool record of its own (the library frees it after its final
// routine). The test keeps what the completion and the final routine saw.
struct TestWaiter {
  PZOLVCDC_WAITED_REQUEST request = nullptr;
  int completions = 0;
  NTSTATUS status = STATUS_PENDING;  // the waiter's
  Bytes data;
  ULONG_PTR length = 0;
  int finals = 0;
  NTSTATUS final_status = STATUS_PENDING;  // the request's final status
  UCHAR buffer[ZOLVCDC_REASSEMBLY_SIZE] = {};
  // Prepares a waiter for (type, code); the record holds the waiter completion's reference.
  void Arm(UCHAR type, UCHAR code);
  PZOLVCDC_NOTIFICATION_WAITER waiter() { return &request->Waiter; }
};

class CdcTest : public fwtest::UsbFrameworkTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Plugs the handset (or `device`) with the row on `interface_number`; true when started.
  bool PlugOn(std::shared_ptr<sim::usb::Device> device, int interface_number,
              std::function<void(const std::u16string&, const std::u16string&)> registry = {});
  PZOLVCDC_FUNCTION function() const { return ZOLVCDC_DeviceFunction(fdo()); }
  void Run() { scheduler().RunUntilIdle(); }
  void Wait(sim::Duration d) {
    scheduler().Advance(d);
    scheduler().RunUntilIdle();
  }
  // Packets and requests as the device saw them.
  size_t InReads(uint8_t ep) const;
};

// A notification: header and data.
Bytes Notification(uint8_t type, uint8_t code, uint16_t value, uint16_t index, uint16_t length, const Bytes& data);

// Descriptor bytes one after another.
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Descriptor pieces for handcrafted devices.
Bytes CdcHeader(uint16_t bcd = 0x0110);
Bytes CdcAcm(uint8_t caps = 0x06);
Bytes CdcUnion(uint8_t control, std::vector<uint8_t> subordinates);
// A communication interface (alternate 0, interrupt IN `ep`, mps 8) with `functional`
// descriptors, then a data interface (alternate 0 bulk pair) per number in `data`.
Bytes CommFunction(uint8_t number, uint8_t subclass, const Bytes& functional, uint8_t notify_ep,
                   const std::vector<uint8_t>& data = {});
std::shared_ptr<sim::usb::Device> MakeCdcDevice(const Bytes& body, uint8_t interfaces);

}  // namespace cdctest
