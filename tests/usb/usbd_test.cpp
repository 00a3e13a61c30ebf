// The USB driver library's parsing and request building, and the device model's own edges:
// malformed descriptors never make a walk run away, hex-described devices, fault rule counting.
#include <gtest/gtest.h>

#include <wdm.h>
#include <usbdlib.h>

#include "devices/handset/handset.h"
#include "tests/support/sim_test.h"

using namespace sim::usb;

namespace {

// The tests hand descriptor bytes built in memory straight to the USBD_ routines and to the Device
// model, so no device is attached to a bus. SmallConfig supplies the well-formed set, which the
// parsing tests search as it is or after spoiling a single byte. Request building uses the same
// set but runs on the simulator fixture. The DeviceModel tests load hex text, walk a broken
// configuration and count how often a fault rule fires.
Bytes SmallConfig() {
  // Offsets in the finished set: interface 0 setting 0 at 9, its endpoint at 18, setting 1 at 25
  // with endpoints at 34 and 41, and interface 1 at 48. The total is 57 bytes, and the tests below
  // rely on these numbers.
  Bytes body = desc::Interface(0, 0, 1, 0xFF, 1, 2);
  desc::Append(body, desc::Endpoint(0x81, 2, 64, 0));
  desc::Append(body, desc::Interface(0, 1, 2, 0xFF, 1, 3));
  desc::Append(body, desc::Endpoint(0x81, 2, 64, 0));
  desc::Append(body, desc::Endpoint(0x02, 2, 64, 0));
  desc::Append(body, desc::Interface(1, 0, 0, 0x0A, 0, 0));
  return desc::Configuration(1, 0x80, 50, 2, body);
}

TEST(UsbdLibrary, ParseConfigurationDescriptorExMatchesEveryCriterion) {
  Bytes c = SmallConfig();
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c.data());
  struct Case {
    LONG number, alternate, cls, subclass, protocol;
    int offset;  // of the interface expected, -1 none
  };
  // A criterion of -1 matches anything. In the fourth row class 0xFF and subclass 1 fit both
  // settings of interface 0, and protocol 3 leaves only setting 1, at offset 25.
  const Case cases[] = {
      {0, 0, -1, -1, -1, 9},     {0, 1, -1, -1, -1, 25},   {-1, -1, 0x0A, -1, -1, 48},
      {-1, -1, 0xFF, 1, 3, 25},  {2, -1, -1, -1, -1, -1},  {-1, -1, -1, -1, 7, -1},
  };
  for (const Case& k : cases) {
    PUSB_INTERFACE_DESCRIPTOR id =
        USBD_ParseConfigurationDescriptorEx(cd, cd, k.number, k.alternate, k.cls, k.subclass, k.protocol);
    if (k.offset < 0) {
      EXPECT_EQ(id, nullptr);
    } else {
      // The result points into the buffer passed in, so its distance from the start identifies the
      // descriptor.
      EXPECT_EQ(reinterpret_cast<uint8_t*>(id) - c.data(), k.offset);
    }
  }
}

TEST(UsbdLibrary, ParseDescriptorsStopsAtMalformedLengths) {
  // Lengths 0 and 1 are shorter than a descriptor's own two-byte header, and 200 reaches past the
  // 57 bytes of the set.
  for (uint8_t bad : {0, 1, 200}) {
    Bytes c = SmallConfig();
    c[9] = bad;  // the first interface descriptor's bLength
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c.data());
    EXPECT_EQ(USBD_ParseDescriptors(c.data(), static_cast<ULONG>(c.size()), c.data() + 9, USB_ENDPOINT_DESCRIPTOR_TYPE),
              nullptr);
    // Interface 1 lies intact at offset 48, but the walk has to pass the bad descriptor at 9 to
    // get there and gives up instead.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, cd, 1, -1, -1, -1, -1), nullptr);
  }
  // wTotalLength bounds the walk, not the bytes behind it.
  Bytes c = SmallConfig();
  // The low byte of wTotalLength becomes 25, which ends the set just before setting 1. That
  // descriptor is still in the buffer but must not be found.
  c[2] = 9 + 9 + 7;
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c.data());
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 1, -1, -1, -1), nullptr);
}

class UsbdRequests : public SimTest {};

TEST_F(UsbdRequests, CreateConfigurationRequestSizesRecordsByTheirPipes) {
  Bytes c = SmallConfig();
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c.data());
  // A null descriptor ends the list. The second member of each entry is filled in by the call with
  // the address of that interface's record inside the URB.
  USBD_INTERFACE_LIST_ENTRY list[] = {
      {USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 1, -1, -1, -1), nullptr},
      {USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 0, -1, -1, -1), nullptr},
      {nullptr, nullptr},
  };
  PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  // 40 bytes come before the records; each of the two interfaces takes 24 and each of the two
  // pipes another 24, so the length is 136.
  EXPECT_EQ(urb->UrbHeader.Length, 40 + 24 * (2 + 2));
  EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, cd);
  ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
  EXPECT_EQ(list[0].Interface->Length, 24 + 2 * 24);
  EXPECT_EQ(list[0].Interface->AlternateSetting, 1);
  EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
  EXPECT_EQ(list[0].Interface->Pipes[1].MaximumTransferSize, static_cast<ULONG>(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
  // Records lie back to back: the first takes 24 + 2 * 24 = 72 bytes, and the second, without
  // pipes, only 24.
  EXPECT_EQ(reinterpret_cast<PUCHAR>(list[1].Interface) - reinterpret_cast<PUCHAR>(list[0].Interface), 72);
  EXPECT_EQ(list[1].Interface->Length, 24);
  // The caller owns the URB. Freeing it also ends the life of the records that `list` points to.
  ExFreePool(urb);
  USBD_INTERFACE_LIST_ENTRY empty[] = {{nullptr, nullptr}};
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(cd, empty), nullptr);
}

TEST(DeviceModel, HexStreamSplitsDeviceAndConfigurationsByTheirLengths) {
  std::string text =
      "12 01 10 01 FF 00 00 08 AB CD 34 12 00 02 00 00 00 01\n"
      "09 02 12 00 01 01 00 A0 FA 09 04 00 00 00 FF 00 00 00\n";
  std::string error;
  // Without section names the lengths do the splitting: 0x12 gives 18 bytes of device descriptor,
  // and the wTotalLength of 0x12 gives 18 bytes of configuration, 9 + 9.
  auto d = LoadHexDevice(text, &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->idVendor(), 0xCDAB);
  ASSERT_EQ(d->configurations().size(), 1u);
  EXPECT_EQ(d->configurations()[0].size(), 18u);
  EXPECT_EQ(d->Interfaces().size(), 1u);
  EXPECT_EQ(LoadHexDevice("device\nzz\n", &error), nullptr);
  EXPECT_FALSE(error.empty());

  // Sections, strings in a chosen language, a deliberately wrong wTotalLength kept as given.
  auto s = LoadHexDevice(
      "device  # comment\n12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 00 00 01\n"
      "configuration\n09 02 FF 00 00 01 00 80 32\n"
      "string 0\n04 03 07 04\n"
      "string 1 0407\n06 03 5A 00 45 00\n",
      &error);
  ASSERT_TRUE(s) << error;
  // wTotalLength claims 255 bytes, but only the nine given are stored.
  EXPECT_EQ(s->configurations()[0].size(), 9u);
  EXPECT_EQ(*s->StringDescriptor(0, 0), (Bytes{4, 3, 0x07, 0x04}));
  EXPECT_EQ(*s->StringDescriptor(1, 0x0407), (Bytes{6, 3, 'Z', 0, 'E', 0}));
  // A string is found only under the language it was given for; there is no fallback from 0x0409
  // to 0x0407.
  EXPECT_FALSE(s->StringDescriptor(1, 0x0409).has_value());
  EXPECT_EQ(LoadHexDevice("string\n04 03\n", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(DeviceModel, MalformedConfigurationIsWalkedSafely) {
  Device d;
  d.SetDeviceDescriptor(desc::Device(0x200, 0, 0, 0, 64, 1, 2, 3, 0, 0, 0, 1));
  d.AddConfiguration({9, 2, 50, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0});  // a zero bLength, a claimed 50 bytes
  // The walk ends at the zero length without finding an interface. Endpoint lookups then answer 0
  // for the packet size and -1 for the type.
  EXPECT_TRUE(d.Interfaces().empty());
  EXPECT_EQ(d.MaxPacketSize(0x81), 0);
  EXPECT_EQ(d.EndpointType(0x81), -1);
}

TEST(DeviceModel, FaultRulesSkipThenApplyTheirCount) {
  Device d;
  sim::usb::Setup s{0x21, 0x20, 0, 0, 7};
  sim::usb::Setup other{0x21, 0x22, 0, 0, 0};
  // The last two numbers are the requests to let through first and the requests to fail after
  // that. With 1 and 2, the first of five matching requests passes, the next two stall, and the
  // last two pass again.
  d.InjectFault({FaultMatch::On::Control, -1, 0x21, 0x20, 1, 2}, Fault::Stall());
  std::vector<bool> hits;
  for (int i = 0; i < 5; ++i) hits.push_back(d.TakeFault(FaultMatch::On::Control, 0, &s).has_value());
  EXPECT_EQ(hits, (std::vector<bool>{false, true, true, false, false}));
  EXPECT_FALSE(d.TakeFault(FaultMatch::On::Control, 0, &other).has_value());
  // With a skip of 0 the rule fires at the first suitable question. A synchronous fault is only
  // handed out when the last argument of TakeFault marks a submission.
  d.InjectFault({FaultMatch::On::In, 0x82, -1, -1, 0, -1}, Fault::Synchronous());
  EXPECT_FALSE(d.TakeFault(FaultMatch::On::In, 0x82, nullptr).has_value());  // only asked for at submission
  EXPECT_TRUE(d.TakeFault(FaultMatch::On::In, 0x82, nullptr, true).has_value());
}

}  // namespace
