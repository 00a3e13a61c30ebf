// Device start commands: what reaches the handset before its configuration is selected, on the
// virtual clock, and the setup-packet conversion with its refusals.
#include "tests/ze88bus/bus_fixture.h"

namespace bustest {
namespace {

using sim::usb::Bytes;
using sim::usb::LogEntry;

// Each test fills driver_values before Plug, because the handset's start is what acts on them,
// then reads the outcome from the handset's request log. Requests filters that log by
// bmRequestType and bRequest, and the logged virtual times show the order: start queries, then the
// start command, then the configuration.
class StartCommandTest : public BusTest {
 protected:
  // Puts the scenario number in front of the test's own values. The 3 must match the Scenario_3
  // key that In3 writes to; without this number the driver sends nothing from that key.
  std::vector<DriverKeyValue> Scenario(std::vector<DriverKeyValue> values) {
    values.insert(values.begin(), DriverKeyValue::Dword(u"Scenarios", u"Scenario", 3));
    return values;
  }
  static DriverKeyValue In3(const char16_t* name, uint32_t v) {
    return DriverKeyValue::Dword(u"Scenarios\\Scenario_3", name, v);
  }
  // Times of the start queries and of the SET_CONFIGURATION that selects configuration 1.
  std::vector<sim::usb::Ticks> Queries(const Plugged& p) {
    std::vector<sim::usb::Ticks> t;
    for (const auto& e : p.handset->Requests(0xC0, 0x11)) t.push_back(e.time);
    return t;
  }
  // Passes over a SET_CONFIGURATION with any other value, such as 0, and returns -1 when
  // configuration 1 was never selected.
  sim::usb::Ticks Configured(const Plugged& p) {
    for (const auto& e : p.handset->Requests(0x00, 0x09))
      if (e.setup.wValue == 1) return e.time;
    return -1;
  }
};

TEST_F(StartCommandTest, QueryAskedThreeTimesWithWaitsThenTheStartGoesOn) {
  driver_values = Scenario({In3(u"EnableCR6293", 1)});
  sim::usb::HandsetOptions options;
  options.cr6293_ready_after = 100;  // never ready
  Plugged& p = Plug("handset", options);
  ASSERT_TRUE(Started(p));
  auto q = Queries(p);
  ASSERT_EQ(q.size(), 3u);
  // Three queries leave two gaps to check. These are lower bounds, so time taken by the requests
  // themselves does not matter.
  for (size_t i = 1; i < q.size(); ++i) EXPECT_GE(q[i] - q[i - 1], sim::Milliseconds(1024));
  EXPECT_GE(Configured(p) - q.back(), sim::Milliseconds(1024));  // a wait follows the last try too
  // With no CR6293_AC_wValue in the key, the query carries 2.
  EXPECT_EQ(p.handset->Requests(0xC0, 0x11)[0].setup.wValue, 2);
}

// The retry count is the total number of queries, not the extra ones: 5 gives five, 0 still gives
// one, and leaving it out gives three. With ready_after 1 the first answer is not ready and the
// second is, hence two queries. A two-byte answer ends the asking at once, even from a handset
// that would not be ready for 100 tries.
TEST_F(StartCommandTest, QueryEndsOnReadyOrOnAShortAnswer) {
  struct Case {
    const char* name;
    int ready_after;
    uint8_t value, length;
    std::vector<DriverKeyValue> extra;
    size_t queries;
  } cases[] = {
      {"ready (2) on the second try", 1, 2, 3, {}, 2},
      {"ready (1) at once", 0, 1, 3, {}, 1},
      {"a third byte of 3 is not ready", 0, 3, 3, {}, 3},
      {"two bytes end the query", 100, 1, 2, {}, 1},
      {"RetryCount 5, wValue 7", 100, 1, 3, {In3(u"CR6293_AC_RetryCount", 5), In3(u"CR6293_AC_wValue", 7)}, 5},
      {"RetryCount 0 still asks once", 100, 1, 3, {In3(u"CR6293_AC_RetryCount", 0)}, 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = c.extra;
    values.push_back(In3(u"EnableCR6293", 1));
    driver_values = Scenario(values);
    sim::usb::HandsetOptions options;
    options.cr6293_ready_after = c.ready_after;
    options.cr6293_ready_value = c.value;
    options.cr6293_length = c.length;
    char16_t serial[] = u"ZE88000000000A";
    // Replaces the last of the 14 characters, so the cases run from ...A to ...F and none reuses
    // the serial number of an earlier handset.
    serial[13] = static_cast<char16_t>(u'A' + i++);
    Plugged& p = Plug("handset", options, serial);
    EXPECT_TRUE(Started(p));
    EXPECT_EQ(Queries(p).size(), c.queries);
    Unplug(p);
  }
}

TEST_F(StartCommandTest, NothingIsSentWithoutAScenarioNumber) {
  // Both the query switch and a packet that is sent when a scenario is chosen are present, so the
  // missing number alone accounts for the silence.
  driver_values = {In3(u"EnableCR6293", 1), DriverKeyValue::Binary(u"Scenarios\\Scenario_3", u"DeviceStartCommand",
                                                                    {0x21, 0x22, 3, 0, 0, 0, 0, 0})};
  Plugged& p = Plug("handset");
  EXPECT_TRUE(Started(p));
  EXPECT_TRUE(Queries(p).empty());
  EXPECT_TRUE(p.handset->Requests(0x21, 0x22).empty());
}

TEST_F(StartCommandTest, StartCommandReachesTheUnconfiguredHandsetAfterTheQuery) {
  struct Case {
    const char* name;
    // The raw registry value: eight setup bytes, then the data, whose size must equal wLength in
    // bytes 6 and 7, low byte first. The 15-byte packet has wLength 7 and 8 + 7 = 15, so it is
    // sent; the 9-byte one has wLength 0 and is dropped.
    Bytes packet;
    bool sent;
  } cases[] = {
      {"class request to an interface, no data", {0x21, 0x22, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}, true},
      {"with its data", {0x21, 0x20, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}, true},
      {"a byte more than wLength", {0x21, 0x22, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x55}, false},
      {"device to host", {0xA1, 0x21, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00}, false},
      {"shorter than a setup packet", {0x21, 0x22, 0x03}, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query is switched on as well, to give a time that the start command must come after.
    driver_values = Scenario({In3(u"EnableCR6293", 1),
                              DriverKeyValue::Binary(u"Scenarios\\Scenario_3", u"DeviceStartCommand", c.packet)});
    char16_t serial[] = u"ZE88000000000A";
    serial[13] = static_cast<char16_t>(u'A' + i++);
    Plugged& p = Plug("handset", {}, serial);
    // A packet that is refused does not stop the device from starting.
    EXPECT_TRUE(Started(p));
    std::vector<LogEntry> sent;
    // Searches the whole log, after the configuration too, so a refused packet may not turn up
    // later and an accepted one may not be repeated.
    for (const auto& e : p.handset->log())
      if (e.kind == LogEntry::Kind::Control && e.setup.bmRequestType == c.packet[0] && c.packet.size() >= 2 &&
          e.setup.bRequest == c.packet[1])
        sent.push_back(e);
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_LT(sent[0].time, Configured(p));
      EXPECT_GT(sent[0].time, Queries(p).at(0));
      // The data stage is what follows the eight setup bytes; for the packet without data both
      // sides are empty.
      EXPECT_EQ(sent[0].data, Bytes(c.packet.begin() + 8, c.packet.end()));
    }
    Unplug(p);
  }
}

TEST_F(StartCommandTest, SetupPacketsMapToRequestBlocks) {
  struct Case {
    Bytes setup;
    USHORT function;  // 0: refused
  } cases[] = {
      {{0x40, 0x01, 0, 0, 0, 0, 0, 0}, URB_FUNCTION_VENDOR_DEVICE},
      {{0x41, 0x01, 0, 0, 0, 0, 0, 0}, URB_FUNCTION_VENDOR_INTERFACE},
      {{0x42, 0x01, 0, 0, 0, 0, 0, 0}, URB_FUNCTION_VENDOR_ENDPOINT},
      {{0x43, 0x01, 0, 0, 0, 0, 0, 0}, URB_FUNCTION_VENDOR_OTHER},
      {{0x21, 0x22, 0, 0, 0, 0, 0, 0}, URB_FUNCTION_CLASS_INTERFACE},
      {{0x23, 0x22, 0, 0, 0, 0, 0, 0}, URB_FUNCTION_CLASS_OTHER},
      {{0x80, 0x00, 0, 0, 0, 0, 2, 0}, URB_FUNCTION_GET_STATUS_FROM_DEVICE},
      {{0x82, 0x00, 0, 0, 0x81, 0, 2, 0}, URB_FUNCTION_GET_STATUS_FROM_ENDPOINT},
      {{0x02, 0x01, 0, 0, 0x81, 0, 0, 0}, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT},
      {{0x00, 0x03, 1, 0, 0, 0, 0, 0}, URB_FUNCTION_SET_FEATURE_TO_DEVICE},
      {{0x80, 0x06, 0, 1, 0, 0, 18, 0}, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE},
      {{0x00, 0x07, 0, 3, 0, 0, 0, 0}, URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE},
      {{0x80, 0x08, 0, 0, 0, 0, 1, 0}, URB_FUNCTION_GET_CONFIGURATION},
      {{0x81, 0x0A, 0, 0, 1, 0, 1, 0}, URB_FUNCTION_GET_INTERFACE},
      {{0x00, 0x05, 7, 0, 0, 0, 0, 0}, 0},   // SET_ADDRESS
      {{0x00, 0x09, 1, 0, 0, 0, 0, 0}, 0},   // SET_CONFIGURATION
      {{0x01, 0x0B, 1, 0, 0, 0, 0, 0}, 0},   // SET_INTERFACE
      {{0x81, 0x06, 0, 0x22, 0, 0, 0, 0}, 0},  // GET_DESCRIPTOR to an interface
      {{0x00, 0x08, 0, 0, 0, 0, 1, 0}, 0},   // GET_CONFIGURATION without the IN bit
      {{0x80, 0x0A, 0, 0, 1, 0, 1, 0}, 0},   // GET_INTERFACE to the device
      {{0x60, 0x01, 0, 0, 0, 0, 0, 0}, 0},   // reserved type
      {{0x44, 0x01, 0, 0, 0, 0, 0, 0}, 0},   // recipient 4
  };
  for (const auto& c : cases) {
    alignas(8) UCHAR block[152] = {};
    PURB urb = reinterpret_cast<PURB>(block);
    UCHAR data[32] = {};
    // Byte 6 is only the low half of wLength, which is enough here: the high byte is zero in every
    // row and the largest length, 18, fits in data.
    NTSTATUS status = ZOLVCDCBUS_BuildUrbFromSetupPacket(urb, c.setup.data(), data, c.setup[6]);
    SCOPED_TRACE(static_cast<int>(c.setup[0]) * 256 + c.setup[1]);
    // Zero is also the value of URB_FUNCTION_SELECT_CONFIGURATION, but it can mark a refusal
    // because no row expects that function.
    if (c.function == 0) {
      EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
      continue;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbHeader.Function, c.function);
    EXPECT_EQ(urb->UrbHeader.Length, 136);
  }
  // The fields of a class request and of a descriptor request.
  alignas(8) UCHAR block[152] = {};
  PURB urb = reinterpret_cast<PURB>(block);
  const UCHAR cls[8] = {0x21, 0x22, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00};
  ASSERT_EQ(ZOLVCDCBUS_BuildUrbFromSetupPacket(urb, cls, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(urb->UrbControlVendorClassRequest.TransferFlags, 0u);
  // Despite its name, this field takes the whole bmRequestType byte.
  EXPECT_EQ(urb->UrbControlVendorClassRequest.RequestTypeReservedBits, 0x21);
  EXPECT_EQ(urb->UrbControlVendorClassRequest.Value, 3);
  EXPECT_EQ(urb->UrbControlVendorClassRequest.Index, 2);
  // wValue is 0x0302: its low byte 2 becomes the descriptor index and its high byte 3 the type.
  // Bytes 09 04 give the language 0x0409, and FF 00 the length 255.
  const UCHAR get[8] = {0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0xFF, 0x00};
  UCHAR buffer[255];
  ASSERT_EQ(ZOLVCDCBUS_BuildUrbFromSetupPacket(urb, get, buffer, 255), STATUS_SUCCESS);
  EXPECT_EQ(urb->UrbControlDescriptorRequest.Index, 2);
  EXPECT_EQ(urb->UrbControlDescriptorRequest.DescriptorType, 3);
  EXPECT_EQ(urb->UrbControlDescriptorRequest.LanguageId, 0x0409);
  EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 255u);
}

TEST_F(StartCommandTest, CopyGoesToTheBufferOrTheCallersMdlWithoutProbingIt) {
  const UCHAR source[6] = {1, 2, 3, 4, 5, 6};
  UCHAR buffer[4] = {};
  // Starts at a value no copy here can produce, so the check shows that the count was written.
  ULONG copied = 99;
  // The smaller size wins: 4 of the 6 source bytes fit here, while the 16-byte MDL below takes all
  // 6.
  EXPECT_EQ(ZOLVCDCBUS_CopyToBufferOrMdl(buffer, nullptr, 4, &copied, source, 6), STATUS_SUCCESS);
  EXPECT_EQ(copied, 4u);
  EXPECT_EQ(buffer[3], 4);
  // An MDL the function driver built for non-paged pool: mapped, copied, left as it was.
  PUCHAR target = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 16, 'tseT'));
  PMDL mdl = IoAllocateMdl(target, 16, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  CSHORT flags = mdl->MdlFlags;
  EXPECT_EQ(ZOLVCDCBUS_CopyToBufferOrMdl(nullptr, mdl, 16, &copied, source, 6), STATUS_SUCCESS);
  EXPECT_EQ(copied, 6u);
  EXPECT_EQ(target[5], 6);
  // Probing and locking, or a mapping left behind, would show as changed flag bits.
  EXPECT_EQ(mdl->MdlFlags, flags);
  // Frees only the MDL; the pool memory it describes is still the test's to free.
  IoFreeMdl(mdl);
  ExFreePool(target);
  // Having neither buffer nor MDL is an error only when there is room to fill; with length 0 the
  // call succeeds and reports 0 bytes.
  EXPECT_EQ(ZOLVCDCBUS_CopyToBufferOrMdl(nullptr, nullptr, 4, &copied, source, 6), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZOLVCDCBUS_CopyToBufferOrMdl(nullptr, nullptr, 0, &copied, source, 6), STATUS_SUCCESS);
  EXPECT_EQ(copied, 0u);
}

}  // namespace
}  // namespace bustest
