// The client driver of client_fixture.h on the simulated USB bus: a device model is plugged into
// a port of the root hub, the PnP manager enumerates it, and the client driver, installed for the
// device's hardware ID, is loaded and started by the PnP manager.
#pragma once

#include <memory>

#include "devices/handset/handset.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/usb/bus.h"
#include "tests/usbframework/client_fixture.h"

namespace fwtest {

class UsbFrameworkTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    pnp().RegisterDriver(u"ze88test", ClientDriverEntry);
  }
  void TearDown() override {
    if (devnode_ != nullptr && port_ != nullptr && port_->connected()) Unplug();
    FrameworkTest::TearDown();
  }

  sim::PnpManager& pnp() { return machine().Get<sim::PnpManager>(); }
  sim::usb::Bus& usb() { return machine().Get<sim::usb::Bus>(); }

  // Installs the client for the device's hardware ID and plugs it in; the PnP manager adds and
  // starts it. Returns the devnode.
  sim::Devnode* Plug(std::shared_ptr<sim::usb::Device> device,
                     std::function<void(const std::u16string&, const std::u16string&)> registry = {}) {
    device_ = device;
    char id[64];
    snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X", device->idVendor(), device->idProduct());
    std::u16string hwid(id, id + strlen(id));
    pnp().Install({hwid, u"ze88test", sim::kClassGuidModem, u"Modem", std::move(registry)});
    port_ = &usb().Plug(device);
    devnode_ = usb().DevnodeOf(*port_);
    return devnode_;
  }
  // Pulls the device out: surprise removal, then removal once no handle is open.
  void Unplug() { usb().Unplug(*port_); }
  PDEVICE_OBJECT fdo() const { return port_ != nullptr ? port_->pdo()->AttachedDevice : nullptr; }
  PZOLVUSB_DEVICE_EXTENSION ext() const { return ZOLVUSB_Extension(fdo()); }
  bool started() const { return devnode_ != nullptr && devnode_->state == sim::DevnodeState::kStarted; }

  std::shared_ptr<sim::usb::Device> device_;
  sim::usb::Port* port_ = nullptr;
  sim::Devnode* devnode_ = nullptr;
};

// An interface-driver table whose one row binds the generic interface driver to any setting.
inline NTSTATUS AnySetting(PZOLVUSB_DEVICE_EXTENSION, const ZOLVUSB_INTERFACE_DRIVER_ENTRY*,
                           PZOLVUSB_ALTERNATE_SETTING_NODE) {
  return STATUS_SUCCESS;
}
inline const ZOLVUSB_INTERFACE_DRIVER_ENTRY kAnyInterfaceRow[] = {
    {&ZOLVUSB_GenericInterfaceDriver, nullptr, AnySetting, nullptr, nullptr, {}},
    {},
};

// A device model with the given descriptors and nothing else.
inline std::shared_ptr<sim::usb::Device> MakeDevice(uint8_t configurations, std::vector<sim::usb::Bytes> configs) {
  auto d = std::make_shared<sim::usb::Device>();
  d->SetDeviceDescriptor(
      sim::usb::desc::Device(0x0200, 0, 0, 0, 64, 0x1234, 0x5678, 0x0100, 0, 0, 0, configurations));
  for (auto& c : configs) d->AddConfiguration(std::move(c));
  return d;
}

}  // namespace fwtest
