// The MCPC mode lock between the mode children of the handset's subclass-0x88 interface (2) with
// "EnableChildPerTAMode": a mode select makes its child the owner, another child's mode
// requests are refused before they reach the handset until the owner's link release; children
// that do not take part are never checked.
#include <string>

#include "tests/ze88bus/bus_fixture.h"

namespace bustest {
namespace {

constexpr const char16_t* kModeA = u"USB\\Vid_2e88&Pid_0a01&Mi_02&Link_00&Mode_01&Os_NT";
constexpr const char16_t* kModeB = u"USB\\Vid_2e88&Pid_0a01&Mi_02&Link_00&Mode_02&Os_NT";
constexpr const char16_t* kPlain = u"USB\\Vid_2e88&Pid_0a01&Rev_0100&Mi_04&Os_NT";
constexpr UCHAR kModeSelect = 0x60, kOther = 0x61, kLinkActivate = 0x62, kLinkRelease = 0x63;

class ModeLockTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    RemoveChildDrivers();  // only the test driver sends requests
    for (const char16_t* id : {kModeA, kModeB, kPlain}) InstallTestDriver(id);
  }
  void PlugHandset(ULONG child_per_mode) {
    driver_values = {DriverKeyValue::Dword(u"", u"EnableChildPerTAMode", child_per_mode)};
    p_ = &Plug("handset");
    ASSERT_TRUE(Started(*p_));
  }
  sim::Devnode* Child(const char16_t* device_id) { return ChildWithId(*p_, device_id); }
  PDEVICE_OBJECT Driver(const char16_t* device_id) { return TestFunctionDevice(Child(device_id)); }
  // Sends an MCPC request to interface 2 from the driver `from`; true when it reached the
  // handset, false when the bus refused it (checked to be refused as the lock refuses).
  bool Reached(PDEVICE_OBJECT from, UCHAR request, USHORT value = 1) {
    size_t before = p_->handset->Requests(0x41, request).size();
    TestUrb urb = ControlUrb(URB_FUNCTION_VENDOR_INTERFACE, request, value, 2);
    UrbSubmission s;
    s.Send(from, urb.get());
    scheduler().Advance(sim::Milliseconds(20));
    EXPECT_EQ(s.completions, 1);
    bool reached = p_->handset->Requests(0x41, request).size() == before + 1;
    if (!reached) {
      EXPECT_EQ(s.returned, STATUS_DEVICE_BUSY);
      EXPECT_EQ(s.status, STATUS_DEVICE_BUSY);
      EXPECT_EQ(urb->UrbHeader.Status, static_cast<USBD_STATUS>(USBD_STATUS_REQUEST_FAILED));
    }
    return reached;
  }
  void UnplugHandset() {
    Unplug(*p_);
    ExpectNothingLeft();
  }

  Plugged* p_ = nullptr;
};

TEST_F(ModeLockTest, OneModeChildOwnsTheInterfaceUntilItsLinkRelease) {
  PlugHandset(1);
  PDEVICE_OBJECT a = Driver(u"USB\\Vid_2e88&Pid_0a01&Mi_02&Link_00&Mode_01");
  PDEVICE_OBJECT b = Driver(u"USB\\Vid_2e88&Pid_0a01&Mi_02&Link_00&Mode_02");
  ASSERT_NE(a, nullptr) << pnp().Dump();
  ASSERT_NE(b, nullptr) << pnp().Dump();
  const struct {
    const char* what;
    char who;
    UCHAR request;
    bool reaches;
  } steps[] = {
      {"a link release with no owner", 'B', kLinkRelease, false},
      {"a link activate on an unconfigured interface nobody owns", 'A', kLinkActivate, false},
      {"A's mode select makes A the owner", 'A', kModeSelect, true},
      {"the owner selects again", 'A', kModeSelect, true},
      {"B's mode select", 'B', kModeSelect, false},
      {"B's link activate", 'B', kLinkActivate, false},
      {"B's link release", 'B', kLinkRelease, false},
      {"another vendor request passes whatever the lock", 'B', kOther, true},
      {"the owner's link activate", 'A', kLinkActivate, true},
      {"the owner's link release frees the interface", 'A', kLinkRelease, true},
      {"B's mode select now makes B the owner", 'B', kModeSelect, true},
      {"A's mode select", 'A', kModeSelect, false},
      {"B's link release", 'B', kLinkRelease, true},
      {"a link release once free", 'A', kLinkRelease, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(Reached(s.who == 'A' ? a : b, s.request), s.reaches);
  }
  UnplugHandset();
}

// A mode child's SELECT_CONFIGURATION (answered by the bus's configuration view) takes the lock's
// configuration step: on an interface nobody owns, a started child's selection lets any mode
// child activate the link without owning it; an owner's interface refuses another child's
// selection with STATUS_DEVICE_BUSY before anything is selected.
TEST_F(ModeLockTest, ASelectConfigurationTakesTheLocksConfigurationStep) {
  PlugHandset(1);
  PDEVICE_OBJECT a = Driver(u"USB\\Vid_2e88&Pid_0a01&Mi_02&Link_00&Mode_01");
  PDEVICE_OBJECT b = Driver(u"USB\\Vid_2e88&Pid_0a01&Mi_02&Link_00&Mode_02");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The composite configuration's value and one entry for interface 2 with its notification pipe.
  UCHAR value = ZOLVUSB_Extension(Fdo(*p_))->ConfigurationTree->CurrentConfiguration->Descriptor->bConfigurationValue;
  auto select = [&](PDEVICE_OBJECT from) {
    USB_CONFIGURATION_DESCRIPTOR descriptor{};
    descriptor.bLength = sizeof descriptor;
    descriptor.bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
    descriptor.wTotalLength = sizeof descriptor;
    descriptor.bConfigurationValue = value;
    TestUrb urb(URB_FUNCTION_SELECT_CONFIGURATION, 40 + 48);
    urb->UrbSelectConfiguration.ConfigurationDescriptor = &descriptor;
    USBD_INTERFACE_INFORMATION& entry = urb->UrbSelectConfiguration.Interface;
    entry.Length = 48;
    entry.InterfaceNumber = 2;
    entry.NumberOfPipes = 1;
    entry.Pipes[0].MaximumTransferSize = 4096;
    UrbSubmission s;
    s.Send(from, urb.get());
    scheduler().Advance(sim::Milliseconds(20));
    EXPECT_EQ(s.completions, 1);
    if (s.status == STATUS_DEVICE_BUSY) {
      EXPECT_EQ(urb->UrbHeader.Status, static_cast<USBD_STATUS>(USBD_STATUS_REQUEST_FAILED));
    }
    return s.status;
  };

  EXPECT_FALSE(Reached(b, kLinkActivate));
  EXPECT_EQ(select(a), STATUS_SUCCESS);
  EXPECT_TRUE(Reached(b, kLinkActivate));  // without becoming the owner:
  EXPECT_FALSE(Reached(b, kLinkRelease));
  EXPECT_TRUE(Reached(b, kModeSelect));
  EXPECT_EQ(select(a), STATUS_DEVICE_BUSY);
  EXPECT_EQ(select(b), STATUS_SUCCESS);
  EXPECT_TRUE(Reached(b, kLinkRelease));
  UnplugHandset();
}

// A plain function's child, and the one mode child of the interface without a child per mode,
// send the MCPC requests unchecked.
TEST_F(ModeLockTest, ChildrenThatTakeNoPartAreNeverChecked) {
  for (ULONG policy : {1u, 0u}) {
    SCOPED_TRACE("EnableChildPerTAMode " + std::to_string(policy));
    PlugHandset(policy);
    std::vector<PDEVICE_OBJECT> unchecked = {Driver(u"USB\\Vid_2e88&Pid_0a01&Mi_04")};
    if (policy == 0) unchecked.push_back(Driver(u"USB\\Vid_2e88&Pid_0a01&Mi_02&Link_00&Mode_01"));
    for (PDEVICE_OBJECT d : unchecked) {
      ASSERT_NE(d, nullptr) << pnp().Dump();
      EXPECT_TRUE(Reached(d, kLinkRelease));
      EXPECT_TRUE(Reached(d, kLinkActivate));
      EXPECT_TRUE(Reached(d, kModeSelect));
      EXPECT_TRUE(Reached(d, kLinkRelease));
    }
    UnplugHandset();
  }
}

}  // namespace
}  // namespace bustest
