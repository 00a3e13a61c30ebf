// The configuration selection on system version code 1, over the simulated USB stack: that
// system's stack keeps, behind the configuration handle, a copy of the first interface
// descriptor that has endpoints; the legacy patch puts the first interface there when that one
// has none and the configuration has more.
#include <cstring>

#include "tests/usbframework/usb_plug.h"

namespace {

using sim::usb::Bytes;
namespace desc = sim::usb::desc;

Bytes BulkPair(uint8_t number) {
  Bytes b = desc::Interface(number, 0, 2, 0xFF, 0, 0);
  desc::Append(b, desc::Endpoint(0x81, 0x02, 64, 0));
  desc::Append(b, desc::Endpoint(0x01, 0x02, 64, 0));
  return b;
}

struct SelectCase {
  const char* name;
  int32_t code;
  bool first_without_endpoints;
  int expected_interface;      // whose descriptor the record holds at +8, -1 for none
  uint8_t expected_endpoints;  // the bNumEndpoints the record holds
  bool patch_with_device_descriptor = false;  // the client patches with the device's own copy
};

// The device's own configuration descriptor, for a client that patches with it.
const Bytes* g_device_config = nullptr;
NTSTATUS SelectAndPatch(PDEVICE_OBJECT device) {
  NTSTATUS status = ZOLVUSB_SelectDefaultConfiguration(device);
  if (!NT_SUCCESS(status)) return status;
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<uint8_t*>(g_device_config->data()));
  ZOLVUSB_PatchLegacyInterfaceInfo(device, ZOLVUSB_Extension(device)->ConfigurationHandle, cd);
  return STATUS_SUCCESS;
}

class LegacySelectTest : public fwtest::UsbFrameworkTest, public ::testing::WithParamInterface<SelectCase> {
 protected:
  void SetUp() override {
    UsbFrameworkTest::SetUp();
    fwtest::descriptor().ConfigureDevice = nullptr;
    fwtest::descriptor().InterfaceDrivers = fwtest::kGenericOnAnySetting;
  }
};

TEST_P(LegacySelectTest, RecordBehindTheHandleHoldsTheExpectedInterface) {
  const SelectCase& c = GetParam();
  if (c.code != 0) sim::EmulateSystemVersion(machine(), c.code);
  Bytes first = c.first_without_endpoints ? desc::Interface(0, 0, 0, 0x02, 0x02, 0x01) : BulkPair(0);
  Bytes both = first;
  desc::Append(both, BulkPair(1));
  Bytes config = desc::Configuration(1, 0x80, 50, 2, both);
  g_device_config = &config;
  if (c.patch_with_device_descriptor) fwtest::descriptor().ConfigureDevice = SelectAndPatch;
  ASSERT_NE(Plug(fwtest::MakeDevice(1, {config})), nullptr);
  ASSERT_TRUE(started());
  const uint8_t* record = port_->legacy_interface_record();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::memcmp(record, "XFAC\0\0\0\0", 8), 0);
  uint8_t expected[9] = {};
  if (c.expected_interface >= 0) {
    // The interface descriptors follow the 9-byte configuration descriptor.
    const uint8_t* id = config.data() + 9 + (c.expected_interface == 0 ? 0 : first.size());
    std::memcpy(expected, id, 9);
    expected[4] = c.expected_endpoints;
  }
  EXPECT_EQ(std::memcmp(record + 8, expected, 9), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LegacySelectTest,
    ::testing::Values(
        // The framework's copy gives an interface without endpoints a placeholder endpoint on
        // code 1, so the stack keeps that interface itself and nothing needs putting in place.
        SelectCase{"FrameworkCopyCarriesAPlaceholderEndpoint", 1, true, 0, 1},
        SelectCase{"FirstWithEndpointsStaysAsTheStackKeptIt", 1, false, 0, 2},
        // With the device's own descriptor the first interface has none: it is put in place.
        SelectCase{"FirstWithoutEndpointsIsPutInPlace", 1, true, 0, 0, true},
        SelectCase{"OtherSystemsKeepNoCopy", 6, true, -1, 0},
        SelectCase{"OtherSystemsAreNotPatched", 6, true, -1, 0, true}),
    [](const ::testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.name); });

}  // namespace
