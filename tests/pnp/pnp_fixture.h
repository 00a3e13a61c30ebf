// A machine with the test bus installed on the root enumerator and the recording function driver
// installed for its children.
#pragma once

#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/power.h"
#include "platform/kernel/sim/registry.h"
#include "tools/ze88sim/testdevices/test_install.h"
#include "tests/support/sim_test.h"

class PnpTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    pnptest::Reset();
    pnptest::InstallTestDrivers(pnp());
    pnp().Install({u"ROOT\\TESTFN", u"testfn", sim::kClassGuidModem, u"Modem", {}});
  }
  void TearDown() override {
    SimTest::TearDown();
    pnptest::Reset();
  }

  sim::PnpManager& pnp() { return machine().Get<sim::PnpManager>(); }
  sim::PowerManager& power() { return machine().Get<sim::PowerManager>(); }
  sim::Registry& registry() { return machine().Get<sim::Registry>(); }

  sim::Devnode* PlugBus() {
    sim::RootDevice bus;
    bus.device_id = u"ROOT\\TESTBUS";
    bus.description = u"bus";
    return pnp().Plug(bus);
  }

  // Capabilities of a device that can wake the system from S3 (D2 in S3).
 public:
  static DEVICE_CAPABILITIES WakeableCaps() {
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.UniqueID = 1;
    caps.SurpriseRemovalOK = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s < POWER_SYSTEM_MAXIMUM; ++s) caps.DeviceState[s] = PowerDeviceD3;
    caps.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    caps.SystemWake = PowerSystemSleeping3;
    caps.DeviceWake = PowerDeviceD2;
    return caps;
  }

 protected:
  // A function device straight on the root enumerator, able to wake the system from S3.
  sim::Devnode* PlugWakeable(const std::u16string& name) {
    sim::RootDevice device;
    device.device_id = u"ROOT\\TESTFN";
    device.description = name;
    device.capabilities = WakeableCaps();
    return pnp().Plug(device);
  }

  sim::Devnode* Child(int index) {
    sim::Devnode* bus = pnp().Find(u"ROOT\\TESTBUS\\0000");
    if (bus == nullptr) return nullptr;
    for (sim::Devnode* child : bus->children) {
      if (child->device_id == u"TESTBUS\\CHILD_0" + std::u16string(1, static_cast<char16_t>(u'0' + index))) return child;
    }
    return nullptr;
  }
};
