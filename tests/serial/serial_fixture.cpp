/*
 * Takes a test from an empty simulated machine to an open COM port and back. SetUp registers both
 * modem drivers by service name, and Plug installs the device's hardware ID under service_ before
 * the device arrives, then runs the scheduler until the driver has settled. A test changes
 * service_ or seed_port_name_ before Plug, as the install reads them. TearDown closes the handle
 * before it unplugs.
 */
#include "tests/serial/serial_fixture.h"

#include <cstring>
#include <cstdio>

namespace serialtest {

void SerialTest::SetUp() {
  SimTest::SetUp();
  machine().Get<sim::win32::System>();
  pnp().RegisterDriver(u"ze88mdm", TestModemDriverEntry);
  pnp().RegisterDriver(u"ze88mdmpoll", TestPollingModemDriverEntry);
}

void SerialTest::TearDown() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  if (port_ != nullptr && port_->connected()) Unplug();
  // The source is a global that outlives the fixture; left set, it would carry over into the next
  // test.
  SetLineStatusSource({});
  SimTest::TearDown();
}

sim::Devnode* SerialTest::Plug(sim::usb::LoopbackOptions options, Registry registry) {
  device_ = std::make_shared<sim::usb::LoopbackDevice>(options);
  char id[64];
  snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X", device_->idVendor(), device_->idProduct());
  std::u16string hwid(id, id + strlen(id));
  pnp().Install({hwid, service_, sim::kClassGuidPorts, u"Ports",
                 [this, registry](const std::u16string& driver_key, const std::u16string& hardware_key) {
                   driver_key_ = driver_key;
                   hardware_key_ = hardware_key;
                   if (seed_port_name_) reg().SeedString(hardware_key, u"PortName", u"COM5");
                   // Runs after the PortName seed, so a test's callback can replace COM5.
                   if (registry) registry(reg(), driver_key, hardware_key);
                 }});
  port_ = &usb().Plug(device_, options.speed);
  devnode_ = usb().DevnodeOf(*port_);
  scheduler().RunUntilIdle();
  return devnode_;
}

void SerialTest::Unplug() {
  usb().Unplug(*port_);
  scheduler().RunUntilIdle();
}

HANDLE SerialTest::Open(DWORD flags, const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

void SerialTest::SetTimeouts(HANDLE file, DWORD ri, DWORD rm, DWORD rc, DWORD wm, DWORD wc) {
  COMMTIMEOUTS t = {ri, rm, rc, wm, wc};
  ASSERT_TRUE(SetCommTimeouts(file, &t));
}

}  // namespace serialtest
