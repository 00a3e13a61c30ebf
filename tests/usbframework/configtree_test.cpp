// The descriptor normaliser, the tree builder and the descriptor walkers on raw descriptor
// bytes: placeholders, interval rules, the legacy dummy endpoint, and descriptors that lie about
// their lengths (each test buffer is exactly as long as the bytes the device sent, so a read
// past it is caught by the address sanitizer).
#include <cstring>
#include <memory>
#include <vector>

#include "devices/usb_device.h"
#include "tests/support/sim_test.h"
#include "usbframework/zolvusb.h"

namespace {

using sim::usb::Bytes;
namespace desc = sim::usb::desc;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) desc::Append(out, p);
  return out;
}
// A body of 23 bytes: a 9-byte interface followed by two 7-byte bulk endpoints, 0x81 and 0x01.
// Offsets such as 9 + 23 in the tests depend on this size, so adding a descriptor here means
// changing them too.
Bytes BulkPair(uint8_t number, uint8_t alternate) {
  return Cat({desc::Interface(number, alternate, 2, 0xFF, 0, 0), desc::Endpoint(0x81, 2, 64, 0),
              desc::Endpoint(0x01, 2, 64, 0)});
}

class ConfigTreeTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The structures are cleared before the pointers below are set; the other way round, the links
    // between device, extension and driver context would be wiped.
    memset(&ext_, 0, sizeof(ext_));
    memset(&context_, 0, sizeof(context_));
    memset(&device_, 0, sizeof(device_));
    // The starting version code for each test. Tests of version-dependent rules overwrite it
    // before they call Normalize or Tree.
    context_.VersionCode = 11;
    ext_.DriverContext = &context_;
    ext_.DeviceObject = &device_;
    device_.DeviceExtension = &ext_;
  }
  // Normalises `raw` of which `sent` bytes arrived (all by default).
  NTSTATUS Normalize(const Bytes& raw, Bytes* out, bool fake = false, size_t sent = SIZE_MAX) {
    // SIZE_MAX stands for the whole of raw. Any other value must not exceed raw.size(), because
    // the copy below reads that many bytes from it.
    size_t n = sent == SIZE_MAX ? raw.size() : sent;
    std::unique_ptr<UCHAR[]> exact(new UCHAR[n]);
    memcpy(exact.get(), raw.data(), n);
    PUSB_CONFIGURATION_DESCRIPTOR result = nullptr;
    NTSTATUS status =
        ZOLVUSB_NormalizeConfigurationBytes(&result, &ext_, exact.get(), static_cast<ULONG>(n), fake ? TRUE : FALSE);
    // The result is looked at whatever the status says, so a buffer handed out together with an
    // error is still freed in TearDown.
    if (result != nullptr) {
      // The copy takes its length from the result's own wTotalLength, so a test that checks
      // out.size() is checking the total the normaliser wrote. Without a result, out keeps its old
      // contents.
      if (out != nullptr) out->assign(reinterpret_cast<PUCHAR>(result), reinterpret_cast<PUCHAR>(result) + result->wTotalLength);
      normalised_.push_back(result);
    }
    return status;
  }
  // Builds a configuration node over a normalised copy of `raw`.
  PZOLVUSB_CONFIGURATION_NODE Tree(const Bytes& raw, NTSTATUS* status, bool fake = false) {
    // The flag goes both into the extension, where it stays for later calls in the same test, and
    // into Normalize as an argument.
    ext_.FakeMissingInterfaces = fake;
    Bytes normalised;
    *status = Normalize(raw, &normalised, fake);
    // Beyond this point normalised_ must not be empty, so a success status has to come with a
    // buffer.
    if (!NT_SUCCESS(*status)) return nullptr;
    // Ownership moves to the builder. The buffer leaves normalised_ before the call, so TearDown
    // does not free it whether the build succeeds or fails; leaving it in the list would free it
    // twice once a node owns it.
    PUSB_CONFIGURATION_DESCRIPTOR owned = normalised_.back();
    normalised_.pop_back();
    PZOLVUSB_CONFIGURATION_NODE node = ZOLVUSB_BuildConfigurationNodeFrom(&device_, &ext_, owned, nullptr, status);
    if (node != nullptr) nodes_.push_back(node);
    return node;
  }
  // Buffers still held by the fixture go back to the pool directly, while nodes go through their
  // own free routine, which also has to dispose of the configuration buffer each took over. Both
  // happen before the base class is torn down.
  void TearDown() override {
    for (auto* p : normalised_) ExFreePool(p);
    for (auto* n : nodes_) ZOLVUSB_FreeConfigurationNode(&device_, n);
    SimTest::TearDown();
  }
  static std::vector<PZOLVUSB_INTERFACE_NODE> Interfaces(PZOLVUSB_CONFIGURATION_NODE c) {
    std::vector<PZOLVUSB_INTERFACE_NODE> v;
    // The interfaces form a ring whose last Next points back at the head, so the walk ends there
    // and not at null. A null head gives an empty vector.
    for (auto* i = c->Interfaces; i != nullptr; i = i->Next == c->Interfaces ? nullptr : i->Next) v.push_back(i);
    return v;
  }
  static std::vector<ULONG> Settings(PZOLVUSB_INTERFACE_NODE i) {
    std::vector<ULONG> v;
    // The settings of an interface are linked in the same kind of ring; the order of the result is
    // the order of the list, which the sorting test relies on.
    for (auto* s = i->Settings; s != nullptr; s = s->Next == i->Settings ? nullptr : s->Next) v.push_back(s->AlternateSetting);
    return v;
  }

  ZOLVUSB_DEVICE_EXTENSION ext_;
  ZOLVUSB_DRIVER_CONTEXT context_;
  DEVICE_OBJECT device_;
  // Buffers that the fixture still owns. Tree takes its buffer out again when it hands it to the
  // builder.
  std::vector<PUSB_CONFIGURATION_DESCRIPTOR> normalised_;
  std::vector<PZOLVUSB_CONFIGURATION_NODE> nodes_;
};

TEST_F(ConfigTreeTest, FakeModeInsertsAPlaceholderForAMissingInterface) {
  // Three interfaces numbered 0, 2 and 3, so number 1 is the gap. The input is 9 + 3 * 23 = 78
  // bytes and the output should be 87.
  Bytes raw = desc::Configuration(1, 0x80, 50, 3, Cat({BulkPair(0, 0), BulkPair(2, 0), BulkPair(3, 0)}));
  Bytes out;
  ASSERT_EQ(Normalize(raw, &out, true), STATUS_SUCCESS);
  EXPECT_EQ(out[4], 4);  // bNumInterfaces
  EXPECT_EQ(out.size(), raw.size() + 9);
  // A 9-byte interface descriptor with number 1, alternate setting 0 and no endpoints. It belongs
  // right after interface 0, at offset 9 + 23 = 32, so that the numbers stay in ascending order.
  const Bytes placeholder = {9, 4, 1, 0, 0, 0x46, 0x41, 0x4B, 0};
  EXPECT_EQ(Bytes(out.begin() + 9 + 23, out.begin() + 9 + 32), placeholder);

  NTSTATUS status;
  // The same raw bytes go through the tree builder, which must mark the inserted interface as a
  // placeholder and leave the real one after it unmarked.
  auto* node = Tree(raw, &status, true);
  ASSERT_NE(node, nullptr) << std::hex << status;
  auto interfaces = Interfaces(node);
  ASSERT_EQ(interfaces.size(), 4u);
  EXPECT_EQ(interfaces[1]->InterfaceNumber, 1u);
  EXPECT_TRUE(interfaces[1]->Placeholder);
  EXPECT_FALSE(interfaces[2]->Placeholder);
}

// A gap in the numbering is accepted as long as the count matches: 0, 2 and 3 with a count of 3
// build a node. The same three interfaces with a count of 4 are refused.
TEST_F(ConfigTreeTest, WithoutFakeModeTheCountDecides) {
  NTSTATUS status;
  EXPECT_NE(Tree(desc::Configuration(1, 0x80, 50, 3, Cat({BulkPair(0, 0), BulkPair(2, 0), BulkPair(3, 0)})), &status),
            nullptr);
  EXPECT_EQ(Tree(desc::Configuration(1, 0x80, 50, 4, Cat({BulkPair(0, 0), BulkPair(2, 0), BulkPair(3, 0)})), &status),
            nullptr);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}

TEST_F(ConfigTreeTest, ManyPlaceholdersGrowTheOutput) {
  // Numbers 1 to 39 are missing, so 39 placeholders of 9 bytes turn 55 bytes into 406. That total
  // no longer fits in the low byte of wTotalLength, and the interface count becomes 2 + 39 = 41.
  Bytes raw = desc::Configuration(1, 0x80, 50, 2, Cat({BulkPair(0, 0), BulkPair(40, 0)}));
  Bytes out;
  ASSERT_EQ(Normalize(raw, &out, true), STATUS_SUCCESS);
  EXPECT_EQ(out.size(), raw.size() + 39 * 9);
  EXPECT_EQ(out[4], 41);
}

TEST_F(ConfigTreeTest, AlternateSettingsAreSortedAndDuplicatesRefused) {
  NTSTATUS status;
  // The settings arrive as 1, 0, 2 and must be listed as 0, 1, 2.
  auto* node = Tree(desc::Configuration(1, 0x80, 50, 1, Cat({BulkPair(0, 1), BulkPair(0, 0), BulkPair(0, 2)})), &status);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(Settings(Interfaces(node)[0]), (std::vector<ULONG>{0, 1, 2}));
  // Two descriptors for interface 0 with alternate setting 0 make the whole configuration fail;
  // neither of the two is preferred.
  EXPECT_EQ(Tree(desc::Configuration(1, 0x80, 50, 1, Cat({BulkPair(0, 0), BulkPair(0, 0)})), &status), nullptr);
}

// One row: the version code and configured minimum in force, the interval the device reports, and
// the interval expected after normalising.
struct IntervalCase {
  LONG version;
  ULONG minimum;
  uint8_t interval;
  uint8_t expected;
};
class IntervalTest : public ConfigTreeTest, public ::testing::WithParamInterface<IntervalCase> {};
TEST_P(IntervalTest, InterruptIntervalFollowsTheVersionRules) {
  const IntervalCase& c = GetParam();
  context_.VersionCode = c.version;
  ext_.MinimumInterruptInterval = c.minimum;
  // Both endpoints carry the same interval, so the bulk one shows that the rule looks at the
  // transfer type and not just at the value.
  Bytes raw = desc::Configuration(
      1, 0x80, 50, 1, Cat({desc::Interface(0, 0, 2, 0xFF, 0, 0), desc::Endpoint(0x83, 3, 16, c.interval),
                           desc::Endpoint(0x81, 2, 64, c.interval)}));
  Bytes out;
  ASSERT_EQ(Normalize(raw, &out), STATUS_SUCCESS);
  // The interval is byte 6 of an endpoint, after the 9-byte configuration header and the 9-byte
  // interface. The bulk endpoint follows 7 bytes later.
  EXPECT_EQ(out[9 + 9 + 6], c.expected);      // the interrupt endpoint
  EXPECT_EQ(out[9 + 9 + 7 + 6], c.interval);  // bulk endpoints are never changed
}
// With codes 4 and 5 a minimum of 8 raises 4 to 8 but leaves 10 alone, and a minimum of 0 changes
// nothing. Code 6 ignores the minimum. Code 1 ignores it as well, yet turns an interval of 1 into
// 2.
INSTANTIATE_TEST_SUITE_P(Versions, IntervalTest,
                         ::testing::Values(IntervalCase{5, 8, 4, 8}, IntervalCase{5, 8, 10, 10}, IntervalCase{4, 8, 4, 8},
                                           IntervalCase{6, 8, 4, 4}, IntervalCase{5, 0, 4, 4}, IntervalCase{1, 8, 1, 2},
                                           IntervalCase{1, 8, 4, 4}));

TEST_F(ConfigTreeTest, LegacySystemGivesEndpointlessInterfacesADummyEndpoint) {
  context_.VersionCode = 1;
  // Interface 0 has no endpoints but is followed by a 5-byte class descriptor, so the test can
  // tell whether the new endpoint goes behind that descriptor or directly behind the interface.
  Bytes raw = desc::Configuration(1, 0x80, 50, 2, Cat({desc::Interface(0, 0, 0, 2, 2, 1), Bytes{5, 0x24, 0, 0x10, 1},
                                                      BulkPair(1, 0)}));
  Bytes out;
  ASSERT_EQ(Normalize(raw, &out), STATUS_SUCCESS);
  EXPECT_EQ(out[9 + 4], 1);  // bNumEndpoints raised
  // Expected at offset 9 + 9 + 5 = 23, where interface 1 stood in the input; that interface moves
  // to 30. Interface 1 has endpoints of its own and gets none added, so the output grows by 7
  // bytes in total.
  const Bytes dummy = {7, 5, 0x8F, 2, 0x10, 0, 0};
  EXPECT_EQ(Bytes(out.begin() + 9 + 9 + 5, out.begin() + 9 + 9 + 5 + 7), dummy);  // before the next interface
  EXPECT_EQ(out.size(), raw.size() + 7);
}

TEST_F(ConfigTreeTest, LongerConfigurationHeaderIsSkippedByItsLength) {
  Bytes raw = desc::Configuration(1, 0x80, 50, 1, BulkPair(0, 0));
  // The header claims 12 bytes and three zeros fill the extra space. A walk that started at byte 9
  // regardless would meet a descriptor of length zero, which is refused.
  raw[0] = 12;
  raw.insert(raw.begin() + 9, {0, 0, 0});  // header bytes that are no descriptor
  // The total must be set after the insertion, when the size is 35. Left at 32, it would cut into
  // the last endpoint.
  raw[2] = static_cast<uint8_t>(raw.size());
  Bytes out;
  ASSERT_EQ(Normalize(raw, &out), STATUS_SUCCESS);
  // The output has a standard 9-byte header again: the three extra bytes are dropped and 35 bytes
  // become 32.
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out.size(), raw.size() - 3);
  NTSTATUS status;
  EXPECT_NE(Tree(raw, &status), nullptr);
}

// One bad configuration with the status expected for it. The name also becomes part of the test's
// name, so it must be unique and hold only letters and digits.
struct Malformed {
  const char* name;
  Bytes raw;
  size_t sent;  // bytes the device sent; SIZE_MAX: all
  NTSTATUS status;
};
class MalformedTest : public ConfigTreeTest, public ::testing::WithParamInterface<Malformed> {};
TEST_P(MalformedTest, RefusedWithoutReadingPastTheBytesSent) {
  const Malformed& m = GetParam();
  context_.VersionCode = 1;  // the rule that rewrites interface and endpoint fields
  ext_.MinimumInterruptInterval = 8;
  Bytes out;
  // Fake mode is on, so the search for missing interfaces runs over the malformed bytes too.
  EXPECT_EQ(Normalize(m.raw, &out, true, m.sent), m.status);
}
// Each case is a small change to a valid 32-byte configuration. Where bytes are appended, the
// total is raised by the same number; otherwise they would lie outside the configuration and the
// walk would not reach them.
std::vector<Malformed> MalformedCases() {
  Bytes good = desc::Configuration(1, 0x80, 50, 1, BulkPair(0, 0));
  // A descriptor of length zero gives a walk no way forward, so it has to be refused and not
  // looped over.
  Bytes zero = good;
  zero.insert(zero.end(), {0, 0});
  zero[2] += 2;
  // The last descriptor claims 9 bytes while 3 are left in the total.
  Bytes beyond = good;
  beyond.insert(beyond.end(), {9, 0x24, 1});
  beyond[2] += 3;
  Bytes short_interface = good;  // a 4-byte type-4 descriptor at the very end
  short_interface.insert(short_interface.end(), {4, 4, 0, 0});
  short_interface[2] += 4;
  Bytes short_endpoint = good;  // a 3-byte interrupt-looking type-5 descriptor at the very end
  short_endpoint.insert(short_endpoint.end(), {3, 5, 0x83});
  short_endpoint[2] += 3;
  // The header keeps its length but carries the type of an interface, 4.
  Bytes bad_header = good;
  bad_header[1] = 4;
  // A total of 8 is one byte less than the header that contains it.
  Bytes small_total = good;
  small_total[2] = 8;
  small_total[3] = 0;
  return {
      {"ZeroLengthDescriptor", zero, SIZE_MAX, STATUS_INVALID_PARAMETER},
      {"DescriptorBeyondTheTotal", beyond, SIZE_MAX, STATUS_INVALID_PARAMETER},
      {"FewerBytesSentThanTheTotal", good, good.size() - 7, STATUS_INVALID_PARAMETER},
      {"HeaderOnly", good, 9, STATUS_INVALID_PARAMETER},
      {"NotAConfiguration", bad_header, SIZE_MAX, STATUS_INVALID_PARAMETER},
      {"TotalBelowTheHeader", small_total, SIZE_MAX, STATUS_INVALID_PARAMETER},
      {"TooShortForAHeader", good, 5, STATUS_INVALID_PARAMETER},
      {"ShortInterfaceAtTheEndIsCopiedAsItIs", short_interface, SIZE_MAX, STATUS_SUCCESS},
      {"ShortEndpointAtTheEndIsCopiedAsItIs", short_endpoint, SIZE_MAX, STATUS_SUCCESS},
  };
}
INSTANTIATE_TEST_SUITE_P(Sets, MalformedTest, ::testing::ValuesIn(MalformedCases()),
                         [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

TEST_F(ConfigTreeTest, ShortDescriptorsAtTheEndAreNotInterpreted) {
  context_.VersionCode = 1;
  // The trailing descriptor has the interface type but ends before byte 4, where the endpoint
  // count would be. Reading that count for the legacy rule would go one byte past the end.
  Bytes raw = desc::Configuration(1, 0x80, 50, 1, Cat({BulkPair(0, 0), Bytes{4, 4, 0, 0}}));
  Bytes out;
  ASSERT_EQ(Normalize(raw, &out), STATUS_SUCCESS);
  EXPECT_EQ(out, raw);  // no dummy endpoint, nothing rewritten
}

TEST_F(ConfigTreeTest, WalkersStayInsideTheInterfaceAndTheDescriptor) {
  Bytes raw = desc::Configuration(1, 0x80, 50, 2,
                                  Cat({desc::Interface(0, 0, 1, 2, 2, 1), Bytes{5, 0x24, 0x00, 0x10, 0x01},
                                       Bytes{5, 0x24, 0x06, 0x00, 0x01}, desc::Endpoint(0x83, 3, 16, 8),
                                       desc::Interface(1, 0, 2, 0x0A, 0, 0), Bytes{5, 0x24, 0x01, 0, 0},
                                       desc::Endpoint(0x81, 2, 64, 0), desc::Endpoint(0x01, 2, 64, 0)}));
  auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(raw.data());
  // A null start searches from the beginning of the configuration; the last two arguments ask for
  // interface 0, alternate setting 0.
  PUSB_INTERFACE_DESCRIPTOR comm = ZOLVUSB_FindInterfaceDescriptor(config, nullptr, 0, 0);
  ASSERT_NE(comm, nullptr);
  // Looks for type 0x24 with subtype 0x06. The match is the second class descriptor, at 9 + 9 + 5
  // = 23, so the subtype has to be compared as well as the type.
  auto* union_desc = ZOLVUSB_FindDescriptorInInterface(config, comm, 0x24, 0x06);
  ASSERT_NE(union_desc, nullptr);
  EXPECT_EQ(reinterpret_cast<PUCHAR>(union_desc) - raw.data(), 9 + 9 + 5);
  // Subtype 1 exists only in the next interface: not found.
  EXPECT_EQ(ZOLVUSB_FindDescriptorInInterface(config, comm, 0x24, 0x01), nullptr);
  // Here -1 matches any number and any alternate setting. The search goes on behind the interface
  // it is given, so it returns interface 1 and not interface 0 again.
  PUSB_INTERFACE_DESCRIPTOR data = ZOLVUSB_FindInterfaceDescriptor(config, comm, -1, -1);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->bInterfaceNumber, 1);
  EXPECT_EQ(ZOLVUSB_FindInterfaceDescriptor(config, data, -1, -1), nullptr);
  // Positions outside the descriptor give nothing.
  EXPECT_EQ(ZOLVUSB_FindNextDescriptor(config, raw.data() + raw.size(), -1), nullptr);
  EXPECT_EQ(ZOLVUSB_FindNextDescriptor(config, raw.data() - 1, -1), nullptr);
  // A total that reaches past the last descriptor stops the walk at the gap.
  raw.push_back(0);
  // The total goes from 63 to 64 to take in the appended zero byte.
  raw[2] += 1;
  // Appending may have moved the vector's storage, so config is fetched again; the interface
  // pointers found earlier must not be used from here on.
  config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(raw.data());
  // The position is 64 - 8 = 56, the last endpoint. The next descriptor would start at 63, where a
  // single byte is left, too little for a length and a type.
  EXPECT_EQ(ZOLVUSB_FindNextDescriptor(config, raw.data() + raw.size() - 8, -1), nullptr);
}

TEST_F(ConfigTreeTest, EndpointCountMismatchAndShortEndpointsFailTheNode) {
  NTSTATUS status;
  // The interface announces two endpoints, but the second has 5 bytes where an endpoint needs 7.
  // It does not count as one, so the node fails.
  Bytes short_ep = desc::Configuration(
      1, 0x80, 50, 1, Cat({desc::Interface(0, 0, 2, 0xFF, 0, 0), desc::Endpoint(0x81, 2, 64, 0), Bytes{5, 5, 1, 2, 64}}));
  EXPECT_EQ(Tree(short_ep, &status), nullptr);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  // The same bytes with a count of one are accepted: the short descriptor is passed over and the
  // setting has one endpoint.
  Bytes counted_less = desc::Configuration(
      1, 0x80, 50, 1, Cat({desc::Interface(0, 0, 1, 0xFF, 0, 0), desc::Endpoint(0x81, 2, 64, 0), Bytes{5, 5, 1, 2, 64}}));
  auto* node = Tree(counted_less, &status);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(Interfaces(node)[0]->Settings->NumberOfEndpoints, 1u);
}

}  // namespace
