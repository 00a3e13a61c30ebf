// The notification pipe of the handset's modem function: serial state to the callback record,
// reassembly over a table of packet splits, paddings and wrong lengths, waiters against their
// time-out (both orders, and under seeds), the counted start and stop against the read in flight,
// the restart after a stall, and the release with processing still counted.
#include <algorithm>

#include "tests/cdc/cdc_fixture.h"

namespace {

using cdctest::Bytes;
using cdctest::Notification;
using cdctest::operator+;
using cdctest::seen;
using cdctest::TestWaiter;
namespace hs = sim::usb::handset;

constexpr uint8_t kClassIn = 0xA1, kVendorIn = 0xC1;
constexpr uint8_t kProbeCode = 0x2B;  // a class code without a callback slot of its own

class NotifyTest : public cdctest::CdcTest {
 protected:
  void PlugModem() {
    handset_ = std::make_shared<sim::usb::Handset>();
    ASSERT_TRUE(PlugOn(handset_, hs::kModemComm));
    ASSERT_EQ(cdctest::personality().start_result, STATUS_SUCCESS);
    Wait(sim::Milliseconds(20));
  }
  void Packets(const std::vector<Bytes>& packets) {
    for (const auto& p : packets) handset_->SendInPacket(hs::kModemNotify, p);
    handset_->host()->InReady(hs::kModemNotify);
    // The notification endpoint is polled every 16 ms: one packet a period, and some slack.
    Wait(sim::Milliseconds(100 + 16 * static_cast<int64_t>(packets.size())));
  }
  bool Seen(const std::string& call) const {
    return std::find(seen().calls.begin(), seen().calls.end(), call) != seen().calls.end();
  }
  std::shared_ptr<sim::usb::Handset> handset_;
};

TEST_F(NotifyTest, SerialStateReachesTheDeviceSlotWithTheDataWord) {
  PlugModem();
  handset_->SetSerialState(0x000B);
  Wait(sim::Milliseconds(50));
  EXPECT_TRUE(Seen("serial 000B"));
  EXPECT_FALSE(Seen("object-serial 000B"));
  EXPECT_TRUE(seen().other.empty());
}

// A handset that pads its notifications to whole packets: the padding is not part of them.
TEST_F(NotifyTest, PaddedNotificationsFromTheHandsetAreDispatched) {
  sim::usb::HandsetOptions options;
  options.pad_notifications = true;
  handset_ = std::make_shared<sim::usb::Handset>(options);
  ASSERT_TRUE(PlugOn(handset_, hs::kModemComm));
  Wait(sim::Milliseconds(20));
  handset_->SetSerialState(0x0009);
  Wait(sim::Milliseconds(50));
  handset_->SetSerialState(0x0001);
  Wait(sim::Milliseconds(50));
  EXPECT_TRUE(Seen("serial 0009"));
  EXPECT_TRUE(Seen("serial 0001"));
  EXPECT_TRUE(seen().other.empty());
}

TEST_F(NotifyTest, SerialStateReachesTheObjectSlotWhenItIsFilled) {
  cdctest::personality().callbacks = &cdctest::kObjectCallbacks;
  PlugModem();
  handset_->SetSerialState(0x0003);
  Wait(sim::Milliseconds(50));
  EXPECT_TRUE(Seen("object-serial 0003"));
  EXPECT_FALSE(Seen("serial 0003"));
  // Call-state changes go to both slots, object first.
  Packets({Notification(kClassIn, 0x28, 0, 0, 2, {1, 2})});
  ASSERT_GE(seen().calls.size(), 2u);
  EXPECT_EQ(seen().calls[seen().calls.size() - 2], "object-call 0002");
  EXPECT_EQ(seen().calls.back(), "call 0002");
}

struct SplitCase {
  const char* name;
  std::vector<Bytes> packets;
  bool completes;
  Bytes delivered;  // what the waiter receives
};

Bytes Probe(uint16_t length, uint8_t fill) {
  return Notification(kClassIn, kProbeCode, fill, 0, length, Bytes(length, fill));
}
Bytes Part(const Bytes& b, size_t from, size_t count) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(b.size(), from + count)));
}

std::vector<SplitCase> SplitCases() {
  Bytes p12 = Probe(4, 0x11), p24 = Probe(16, 0x22), p32 = Probe(24, 0x33), p20 = Probe(12, 0x44);
  Bytes p128 = Probe(120, 0x55), p129 = Probe(121, 0x66), p208 = Probe(200, 0x77);
  std::vector<Bytes> sixteens;
  for (size_t at = 0; at < p128.size(); at += 16) sixteens.push_back(Part(p128, at, 16));
  std::vector<Bytes> over;
  for (size_t at = 0; at < p129.size(); at += 16) over.push_back(Part(p129, at, 16));
  Bytes header4 = Part(p12, 0, 8);
  Bytes short18 = Part(p24, 0, 18);
  return {
      {"OnePacket", {p12}, true, p12},
      {"TwoPackets", {Part(p24, 0, 16), Part(p24, 16, 8)}, true, p24},
      {"TwoFullPackets", {Part(p32, 0, 16), Part(p32, 16, 16), {}}, true, p32},
      {"ShortSecondPacketEndsIt", {Part(p24, 0, 16), Part(p24, 16, 2)}, true, short18},
      {"PaddedSinglePacket", {p12 + Bytes{0xEE, 0xEE, 0xEE, 0xEE}}, true, p12},
      {"PaddedLastPacket", {Part(p20, 0, 16), Part(p20, 16, 4) + Bytes{0xEE, 0xEE, 0xEE, 0xEE}}, true, p20},
      {"ShortFirstPacketEndsIt", {header4}, true, header4},
      {"LongestNotification", sixteens, true, p128},
      {"OneByteTooLongIsDropped", over, false, {}},
      {"Announcing200BytesIsDropped", {Part(p208, 0, 16), Part(p208, 16, 16)}, false, {}},
      {"FewerThanEightBytesDropped", {Part(p12, 0, 5)}, false, {}},
      {"HostToDeviceTypeDropped", {Notification(0x21, kProbeCode, 0, 0, 4, {1, 2, 3, 4})}, false, {}},
      {"EndpointRecipientDropped", {Notification(0xA2, kProbeCode, 0, 0, 4, {1, 2, 3, 4})}, false, {}},
  };
}

class SplitTest : public NotifyTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, ReassemblesWithinItsBufferAndRecovers) {
  const SplitCase& c = GetParam();
  PlugModem();
  TestWaiter w;
  w.Arm(kClassIn, kProbeCode);
  ASSERT_EQ(ZOLVCDC_RegisterNotificationWaiter(function(), w.waiter()), STATUS_SUCCESS);
  Packets(c.packets);
  if (c.completes) {
    ASSERT_EQ(w.completions, 1);
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.length, c.delivered.size());
    EXPECT_EQ(w.data, c.delivered);
  } else {
    EXPECT_EQ(w.completions, 0);
  }
  // Whatever came before, the next notification is taken whole and alone.
  TestWaiter next;
  if (w.completions == 0) {
    Packets({Probe(4, 0x99)});
    EXPECT_EQ(w.completions, 1);
    EXPECT_EQ(w.data, Probe(4, 0x99));
  } else {
    next.Arm(kClassIn, kProbeCode);
    ASSERT_EQ(ZOLVCDC_RegisterNotificationWaiter(function(), next.waiter()), STATUS_SUCCESS);
    Packets({Probe(4, 0x99)});
    EXPECT_EQ(next.completions, 1);
    EXPECT_EQ(next.data, Probe(4, 0x99));
  }
  EXPECT_TRUE(seen().other.size() >= 1u);  // the catch-all slot saw the probe code
  Unplug();
  EXPECT_EQ(w.finals, 1);
}

INSTANTIATE_TEST_SUITE_P(Splits, SplitTest, ::testing::ValuesIn(SplitCases()),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST_F(NotifyTest, SerialStateWithoutItsDataWordIsIgnoredAndItsWaiterTimesOut) {
  PlugModem();
  TestWaiter w;
  w.Arm(kClassIn, ZOLVCDC_SERIAL_STATE);
  ASSERT_EQ(ZOLVCDC_RegisterNotificationWaiter(function(), w.waiter()), STATUS_SUCCESS);
  Packets({Notification(kClassIn, ZOLVCDC_SERIAL_STATE, 0, 0, 0, {}),
           Notification(kClassIn, ZOLVCDC_SERIAL_STATE, 0, 0, 2, {})});  // announced, never sent: short
  EXPECT_EQ(w.completions, 0);
  EXPECT_FALSE(std::any_of(seen().calls.begin(), seen().calls.end(),
                           [](const std::string& s) { return s.rfind("serial", 0) == 0; }));
  Wait(sim::Milliseconds(1000));
  EXPECT_EQ(w.completions, 1);
  EXPECT_EQ(w.status, STATUS_CANCELLED);
  EXPECT_EQ(w.final_status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(w.finals, 1);
}

TEST_F(NotifyTest, VendorNotificationCompletesOnlyAWaiterAndNoCallback) {
  PlugModem();
  Packets({Notification(kVendorIn, ZOLVCDC_MCPC_ANSWER, 0, 0, 1, {0x62})});
  EXPECT_TRUE(seen().calls.empty());
  TestWaiter w;
  w.Arm(kVendorIn, ZOLVCDC_MCPC_ANSWER);
  ASSERT_EQ(ZOLVCDC_RegisterNotificationWaiter(function(), w.waiter()), STATUS_SUCCESS);
  // A class notification of the same code is another slot.
  Packets({Notification(kClassIn, ZOLVCDC_MCPC_ANSWER, 0, 0, 0, {})});
  EXPECT_EQ(w.completions, 0);
  Packets({Notification(kVendorIn, ZOLVCDC_MCPC_ANSWER, 0, 0, 1, {0x62})});
  EXPECT_EQ(w.completions, 1);
  EXPECT_EQ(w.status, STATUS_SUCCESS);
  EXPECT_EQ(w.length, 9u);
  EXPECT_EQ(w.finals, 1);
  EXPECT_TRUE(std::none_of(seen().calls.begin(), seen().calls.end(),
                           [](const std::string& s) { return s.rfind("other", 0) == 0 && s != "other 0031"; }));
}

TEST_F(NotifyTest, SecondWaiterForACodeIsRefusedAndToldSo) {
  PlugModem();
  TestWaiter first, second;
  first.Arm(kVendorIn, ZOLVCDC_MCPC_ANSWER);
  second.Arm(kVendorIn, ZOLVCDC_MCPC_ANSWER);
  ASSERT_EQ(ZOLVCDC_RegisterNotificationWaiter(function(), first.waiter()), STATUS_SUCCESS);
  EXPECT_EQ(ZOLVCDC_RegisterNotificationWaiter(function(), second.waiter()), STATUS_DEVICE_BUSY);
  EXPECT_EQ(second.completions, 1);
  EXPECT_EQ(second.status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(second.finals, 1);
  EXPECT_EQ(first.completions, 0);
  TestWaiter invalid;
  invalid.Arm(kVendorIn, 0x30);
  invalid.request->Waiter.Completion = nullptr;
  EXPECT_EQ(ZOLVCDC_RegisterNotificationWaiter(function(), invalid.waiter()), STATUS_INVALID_PARAMETER);
  ExFreePool(invalid.request);
  EXPECT_EQ(ZOLVCDC_RegisterNotificationWaiter(function(), nullptr), STATUS_INVALID_PARAMETER);
  Unplug();
  EXPECT_EQ(first.completions, 1);
  EXPECT_EQ(first.status, STATUS_CANCELLED);
}

// The answer just before and just after the waiter's second.
TEST_F(NotifyTest, WaiterTimeOutAgainstTheAnswerInBothOrders) {
  PlugModem();
  for (int after_ms : {950, 1050}) {
    SCOPED_TRACE(after_ms);
    TestWaiter w;
    w.Arm(kVendorIn, ZOLVCDC_MCPC_ANSWER);
    ASSERT_EQ(ZOLVCDC_RegisterNotificationWaiter(function(), w.waiter()), STATUS_SUCCESS);
    scheduler().ScheduleAfter(sim::Milliseconds(after_ms), [this] {
      handset_->Notify(hs::kModemNotify, kVendorIn, ZOLVCDC_MCPC_ANSWER, 0, hs::kModemComm, {0x62});
    });
    Wait(sim::Milliseconds(1200));
    EXPECT_EQ(w.completions, 1);
    EXPECT_EQ(w.finals, 1);
    if (after_ms < 1000) {
      EXPECT_EQ(w.status, STATUS_SUCCESS);
      EXPECT_EQ(w.final_status, STATUS_SUCCESS);
    } else {
      EXPECT_EQ(w.status, STATUS_CANCELLED);
      EXPECT_EQ(w.final_status, STATUS_IO_TIMEOUT);
    }
  }
}

TEST_F(NotifyTest, CountedStartAndStop) {
  PlugModem();
  PZOLVCDC_FUNCTION f = function();
  ASSERT_EQ(ZOLVCDC_StartNotificationProcessing(f), STATUS_SUCCESS);  // count 2
  EXPECT_EQ(ZOLVCDC_StopNotificationProcessingExGen(f), STATUS_SUCCESS);  // count 1: reads go on
  handset_->SetSerialState(0x0001);
  Wait(sim::Milliseconds(50));
  EXPECT_TRUE(Seen("serial 0001"));
  TestWaiter w;
  w.Arm(kVendorIn, ZOLVCDC_MCPC_ANSWER);
  ASSERT_EQ(ZOLVCDC_RegisterNotificationWaiter(f, w.waiter()), STATUS_SUCCESS);
  // The last stop ends the read and finishes the waiter before it returns.
  EXPECT_EQ(ZOLVCDC_StopNotificationProcessingExGen(f), STATUS_SUCCESS);
  EXPECT_EQ(w.completions, 1);
  EXPECT_EQ(w.status, STATUS_CANCELLED);
  EXPECT_EQ(w.finals, 1);
  EXPECT_EQ(ZOLVCDC_StopNotificationProcessingExGen(f), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ZOLVCDC_StopNotificationProcessingExGen(nullptr), STATUS_SUCCESS);
  size_t reads = InReads(hs::kModemNotify);
  handset_->SetSerialState(0x0003);
  Wait(sim::Milliseconds(100));
  EXPECT_FALSE(Seen("serial 0003"));
  EXPECT_EQ(InReads(hs::kModemNotify), reads);
  // Stopped, a waiter is refused at once.
  TestWaiter late;
  late.Arm(kVendorIn, ZOLVCDC_MCPC_ANSWER);
  EXPECT_EQ(ZOLVCDC_RegisterNotificationWaiter(f, late.waiter()), STATUS_SUCCESS);  // slots outlive the read
  EXPECT_EQ(ZOLVCDC_StopNotificationProcessingExGen(f), STATUS_UNSUCCESSFUL);
  // A new first start brings the notifications back, the queued state change with them.
  ASSERT_EQ(ZOLVCDC_StartNotificationProcessing(f), STATUS_SUCCESS);
  Wait(sim::Milliseconds(100));
  EXPECT_TRUE(Seen("serial 0003"));
  Unplug();
  EXPECT_EQ(late.completions, 1);
  EXPECT_EQ(late.status, STATUS_CANCELLED);
}

TEST_F(NotifyTest, StallRestartsTheReadAfterAPipeReset) {
  PlugModem();
  sim::usb::FaultMatch match;
  match.on = sim::usb::FaultMatch::On::In;
  match.endpoint = hs::kModemNotify;
  match.count = 1;
  device_->InjectFault(match, sim::usb::Fault::Stall());
  handset_->SetSerialState(0x0002);
  Wait(sim::Milliseconds(200));
  EXPECT_TRUE(Seen("serial 0002"));
}

TEST_F(NotifyTest, StallThatPersistsEndsTheChainAndTheStopStillReturns) {
  PlugModem();
  sim::usb::FaultMatch match;
  match.on = sim::usb::FaultMatch::On::In;
  match.endpoint = hs::kModemNotify;
  int rule = device_->InjectFault(match, sim::usb::Fault::Stall());
  // The read already at the device takes the first change; every later read stalls.
  handset_->SetSerialState(0x0002);
  Wait(sim::Milliseconds(500));
  EXPECT_TRUE(Seen("serial 0002"));
  size_t reads = InReads(hs::kModemNotify);
  handset_->SetSerialState(0x0003);
  Wait(sim::Milliseconds(500));
  EXPECT_EQ(InReads(hs::kModemNotify), reads);  // no endless retry
  EXPECT_FALSE(Seen("serial 0003"));
  // The pipe reset at the start, then one per restart.
  EXPECT_EQ(std::count_if(device_->log().begin(), device_->log().end(),
                          [](const sim::usb::LogEntry& e) {
                            return e.kind == sim::usb::LogEntry::Kind::ClearHalt && e.endpoint == hs::kModemNotify;
                          }),
            ZOLVCDC_READ_RESTARTS + 1);
  device_->RemoveFault(rule);
  EXPECT_EQ(ZOLVCDC_StopNotificationProcessingExGen(function()), STATUS_SUCCESS);
}

// The client started twice and stopped never: the release still ends the read before it frees
// the IRP (the verifier reports memory freed while the port holds it).
TEST_F(NotifyTest, ReleaseEndsProcessingWhateverTheCount) {
  PlugModem();
  ASSERT_EQ(ZOLVCDC_StartNotificationProcessing(function()), STATUS_SUCCESS);
  ASSERT_EQ(ZOLVCDC_StartNotificationProcessing(function()), STATUS_SUCCESS);
  TestWaiter w;
  w.Arm(kVendorIn, ZOLVCDC_MCPC_ANSWER);
  ASSERT_EQ(ZOLVCDC_RegisterNotificationWaiter(function(), w.waiter()), STATUS_SUCCESS);
  Unplug();
  EXPECT_EQ(ClientDevices().size(), 0u);
  EXPECT_EQ(w.completions, 1);
  EXPECT_EQ(w.status, STATUS_CANCELLED);
  EXPECT_EQ(w.finals, 1);
}

// Stop against a notification's completion at about the same moment: whatever the order, the
// stop returns with the chain ended and the notification dispatched at most once.
class SeededNotifyTest : public NotifyTest, public ::testing::WithParamInterface<int> {
 protected:
  sim::MachineOptions Options() override {
    sim::MachineOptions o;
    o.seed = static_cast<uint64_t>(GetParam());
    return o;
  }
};

TEST_P(SeededNotifyTest, StopAgainstTheReadsCompletion) {
  PlugModem();
  int delay_us = 500 * (GetParam() % 40);
  scheduler().ScheduleAfter(sim::Microseconds(delay_us), [this] { handset_->SetSerialState(0x0001); });
  Wait(sim::Microseconds(10000));
  EXPECT_EQ(ZOLVCDC_StopNotificationProcessingExGen(function()), STATUS_SUCCESS);
  size_t reads = InReads(hs::kModemNotify);
  Wait(sim::Milliseconds(100));
  EXPECT_EQ(InReads(hs::kModemNotify), reads);
  EXPECT_LE(std::count(seen().calls.begin(), seen().calls.end(), std::string("serial 0001")), 1);
  Unplug();
}

TEST_P(SeededNotifyTest, WaiterTimeOutAgainstAnAnswerAtItsSecond) {
  PlugModem();
  TestWaiter w;
  w.Arm(kVendorIn, ZOLVCDC_MCPC_ANSWER);
  ASSERT_EQ(ZOLVCDC_RegisterNotificationWaiter(function(), w.waiter()), STATUS_SUCCESS);
  int offset_ms = (GetParam() % 9) * 4 - 16;  // -16 .. +16 ms around the second
  scheduler().ScheduleAfter(sim::Milliseconds(1000 + offset_ms), [this] {
    handset_->Notify(hs::kModemNotify, kVendorIn, ZOLVCDC_MCPC_ANSWER, 0, hs::kModemComm, {0x62});
  });
  Wait(sim::Milliseconds(1200));
  EXPECT_EQ(w.completions, 1);
  EXPECT_EQ(w.finals, 1);
  // The outcome and the record agree: a delivered answer is never reported as a time-out.
  if (w.status == STATUS_SUCCESS) {
    EXPECT_EQ(w.final_status, STATUS_SUCCESS);
  } else {
    EXPECT_EQ(w.status, STATUS_CANCELLED);
    EXPECT_EQ(w.final_status, STATUS_IO_TIMEOUT);
  }
  Unplug();
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededNotifyTest, ::testing::Range(1, 25));

}  // namespace
