// Class, vendor and MCPC requests on the handset's MCPC function (subclass 0x88), whose firmware
// answers link activate, link release and mode select with vendor notification 0x31: the wire
// format, answers that never come, stalls, a vanished device, a busy answer slot, activation
// before notification processing runs, and the answer against its time-out under seeds.
#include <algorithm>

#include "tests/cdc/cdc_fixture.h"

namespace {

using cdctest::Bytes;
using cdctest::TestWaiter;
namespace hs = sim::usb::handset;

// Tests plug a simulated handset, take the driver's function object from function(), call the
// request functions on it, and then check both ends: the function's link and mode fields, and the
// requests the handset recorded.
class RequestsTest : public cdctest::CdcTest {
 protected:
  // The link and mode are seeded as registry values under the key PlugOn passes in. With the
  // defaults, link 1 comes back as the activate request's wValue and mode 3 as its second data
  // byte.
  void PlugMcpc(sim::usb::HandsetOptions options = {}, int link = 1, int mode = 3) {
    handset_ = std::make_shared<sim::usb::Handset>(options);
    ASSERT_TRUE(PlugOn(handset_, hs::kMcpcComm, [this, link, mode](const std::u16string& key, const std::u16string&) {
      reg().SeedDword(key, u"MCPCOperationalLink", static_cast<uint32_t>(link));
      reg().SeedDword(key, u"MCPCOperationalMode", static_cast<uint32_t>(mode));
    }));
  }
  // 0x41 is the request type of a host-to-device (bit 7 clear), vendor (0x40), interface (0x01)
  // request, so class and standard traffic is left out.
  std::vector<sim::usb::LogEntry> Sent(uint8_t request) const { return handset_->Requests(0x41, request); }
  std::shared_ptr<sim::usb::Handset> handset_;
};

TEST_F(RequestsTest, LinkActivateModeSelectAndReleaseOnTheWire) {
  PlugMcpc();
  PZOLVCDC_FUNCTION f = function();
  ZOLVCDC_ActivateMcpcMode(f);
  auto activates = Sent(ZOLVCDC_MCPC_LINK_ACTIVATE);
  ASSERT_EQ(activates.size(), 1u);
  EXPECT_EQ(activates[0].setup.wValue, 1);
  EXPECT_EQ(activates[0].setup.wIndex, hs::kMcpcComm);
  EXPECT_EQ(activates[0].setup.wLength, 2);
  EXPECT_EQ(activates[0].data, (Bytes{0x02, 0x03}));
  EXPECT_TRUE(f->LinkActive);
  EXPECT_EQ(f->Link, 1);
  EXPECT_EQ(f->Mode, 3);
  EXPECT_TRUE(handset_->link_active());

  // The Sync form returns the final status itself. The Send form used further down returns
  // STATUS_PENDING and reports the outcome through an event.
  EXPECT_EQ(ZOLVCDC_SelectMcpcModeSync(f, 3), STATUS_SUCCESS);
  ASSERT_EQ(Sent(ZOLVCDC_MCPC_MODE_SELECT).size(), 1u);
  EXPECT_EQ(Sent(ZOLVCDC_MCPC_MODE_SELECT)[0].setup.wValue, 3);
  EXPECT_TRUE(f->ModeSelected);
  EXPECT_EQ(f->SelectedMode, 3);

  EXPECT_EQ(f->StartCount, 1);
  EXPECT_EQ(ZOLVCDC_DeactivateMcpcMode(f), STATUS_SUCCESS);
  ASSERT_EQ(Sent(ZOLVCDC_MCPC_LINK_RELEASE).size(), 1u);
  EXPECT_EQ(Sent(ZOLVCDC_MCPC_LINK_RELEASE)[0].setup.wValue, 1);
  EXPECT_FALSE(f->LinkActive);
  EXPECT_FALSE(f->ModeSelected);
  EXPECT_FALSE(handset_->link_active());
  EXPECT_EQ(f->StartCount, 0);  // the release stops one notification reference
  // Inactive, the release sends nothing.
  EXPECT_EQ(ZOLVCDC_DeactivateMcpcMode(f), STATUS_SUCCESS);
  // Still the one release from before: with LinkActive clear, the second call succeeds without
  // touching the wire.
  EXPECT_EQ(Sent(ZOLVCDC_MCPC_LINK_RELEASE).size(), 1u);
}

TEST_F(RequestsTest, UnansweredRequestsEndAfterTheirSecond) {
  sim::usb::HandsetOptions options;
  options.mcpc_answers = 0;
  PlugMcpc(options);
  PZOLVCDC_FUNCTION f = function();
  sim::Time before = scheduler().Now();
  ZOLVCDC_ActivateMcpcMode(f);
  sim::Duration took = scheduler().Now() - before;
  // The lower bound shows the full second was waited. The upper bound leaves 100 ms of slack, so a
  // second wait or a retry would fail the test.
  EXPECT_GE(took, sim::Milliseconds(1000));
  EXPECT_LT(took, sim::Milliseconds(1100));
  EXPECT_FALSE(f->LinkActive);
  EXPECT_TRUE(handset_->link_active());  // the device took it; only its answer is missing
  ZOLVCDC_REQUEST_EVENT event;
  ZOLVCDC_InitRequestEvent(&event);
  EXPECT_EQ(ZOLVCDC_SendMcpcModeSelect(f, 2, &event), STATUS_PENDING);
  // The wait has no time-out of its own, so the test relies on the driver signalling the event
  // even when no answer comes.
  KeWaitForSingleObject(&event.Event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(event.Status, STATUS_IO_TIMEOUT);
  EXPECT_FALSE(f->ModeSelected);
  // A release that times out still ends link and mode.
  f->LinkActive = TRUE;
  f->ModeSelected = TRUE;
  EXPECT_EQ(ZOLVCDC_DeactivateMcpcMode(f), STATUS_IO_TIMEOUT);
  EXPECT_FALSE(f->LinkActive);
  EXPECT_FALSE(f->ModeSelected);
}

TEST_F(RequestsTest, StalledRequestEndsAtOnceWithTheUsbStatus) {
  PlugMcpc();
  PZOLVCDC_FUNCTION f = function();
  sim::usb::FaultMatch match;
  match.on = sim::usb::FaultMatch::On::Control;
  match.bRequest = ZOLVCDC_MCPC_LINK_ACTIVATE;
  // The fault is used up by one match, so the same request sent again below reaches the handset.
  match.count = 1;
  device_->InjectFault(match, sim::usb::Fault::Stall());
  ZOLVCDC_REQUEST_EVENT event;
  ZOLVCDC_InitRequestEvent(&event);
  UCHAR data[2] = {2, 3};
  sim::Time before = scheduler().Now();
  EXPECT_EQ(ZOLVCDC_SendMcpcActivate(f, 1, 2, data, &event), STATUS_PENDING);
  KeWaitForSingleObject(&event.Event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_FALSE(NT_SUCCESS(event.Status));
  // A stall must be told apart from a missing answer: the status is a failure but not the
  // time-out, and it arrives in under half of the second an unanswered request takes.
  EXPECT_NE(event.Status, STATUS_IO_TIMEOUT);
  EXPECT_LT(scheduler().Now() - before, sim::Milliseconds(500));
  EXPECT_FALSE(f->LinkActive);
  // The answer slot is free again: the next request goes through.
  ZOLVCDC_InitRequestEvent(&event);
  ZOLVCDC_SendMcpcActivate(f, 1, 2, data, &event);
  KeWaitForSingleObject(&event.Event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(event.Status, STATUS_SUCCESS);
  EXPECT_TRUE(f->LinkActive);
}

TEST_F(RequestsTest, DeviceGoneRefusesBeforeAnythingIsSent) {
  PlugMcpc();
  PZOLVCDC_FUNCTION f = function();
  size_t requests = device_->log().size();
  // Gone is set by hand while the simulated device stays plugged in, so a request that slipped
  // through would show up in its log.
  ext()->Gone = 1;
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(ZOLVCDC_BuildInterfaceRequestUrb(f, &status, 0x21, 0x22, 1, nullptr, 0), nullptr);
  EXPECT_EQ(status, STATUS_CANCELLED);
  ZOLVCDC_REQUEST_EVENT event;
  ZOLVCDC_InitRequestEvent(&event);
  EXPECT_EQ(ZOLVCDC_SendMcpcModeSelect(f, 1, &event), STATUS_CANCELLED);
  // The event is signalled even though the send was refused, so a caller that waits without
  // looking at the return value does not hang.
  EXPECT_EQ(KeReadStateEvent(&event.Event), 1);
  EXPECT_EQ(event.Status, STATUS_CANCELLED);
  ext()->Gone = 0;
  EXPECT_EQ(device_->log().size(), requests);
}

TEST_F(RequestsTest, DeviceDroppingOffAtTheRequestEndsItAndLeavesNothing) {
  PlugMcpc();
  sim::usb::FaultMatch match;
  match.on = sim::usb::FaultMatch::On::Control;
  match.bRequest = ZOLVCDC_MCPC_LINK_ACTIVATE;
  device_->InjectFault(match, sim::usb::Fault::Disconnect());
  ZOLVCDC_ActivateMcpcMode(function());
  // Two seconds is longer than the one second a request waits for its answer, so both the request
  // and the removal have time to finish.
  Wait(sim::Milliseconds(2000));
  EXPECT_FALSE(port_->connected());
  EXPECT_EQ(ClientDevices().size(), 0u) << sim::DevnodeStateName(devnode_->state);
  port_ = nullptr;
}

TEST_F(RequestsTest, BusyAnswerSlotRefusesTheRequestUnsent) {
  PlugMcpc();
  TestWaiter other;
  // The waiter is armed for the same notification type and code as an MCPC answer, so it occupies
  // the slot that a mode select needs for its own answer.
  other.Arm(ZOLVCDC_MCPC_ANSWER_TYPE, ZOLVCDC_MCPC_ANSWER);
  ASSERT_EQ(ZOLVCDC_RegisterNotificationWaiter(function(), other.waiter()), STATUS_SUCCESS);
  ZOLVCDC_REQUEST_EVENT event;
  ZOLVCDC_InitRequestEvent(&event);
  EXPECT_EQ(ZOLVCDC_SendMcpcModeSelect(function(), 1, &event), STATUS_DEVICE_BUSY);
  EXPECT_EQ(KeReadStateEvent(&event.Event), 1);
  // The two results differ here: the call returns STATUS_DEVICE_BUSY, while the signalled event
  // holds STATUS_UNSUCCESSFUL.
  EXPECT_EQ(event.Status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Sent(ZOLVCDC_MCPC_MODE_SELECT).empty());
  // Unplugging ends the registered waiter, which must be told so exactly once. It has to happen
  // before the local variable goes out of scope.
  Unplug();
  EXPECT_EQ(other.finals, 1);
}

TEST_F(RequestsTest, ActivationRunsNotificationsForItsAnswerWhenTheClientHasNot) {
  cdctest::personality().start_notifications = false;
  PlugMcpc();
  PZOLVCDC_FUNCTION f = function();
  EXPECT_EQ(f->StartCount, 0);
  ZOLVCDC_ActivateMcpcMode(f);
  EXPECT_TRUE(f->LinkActive);
  // The count is back at 0: activation keeps no notification reference when the client had not
  // started notifications. In the first test, where the client had, it stands at 1.
  EXPECT_EQ(f->StartCount, 0);
  ASSERT_EQ(Sent(ZOLVCDC_MCPC_LINK_ACTIVATE).size(), 1u);
  EXPECT_EQ(Sent(ZOLVCDC_MCPC_LINK_ACTIVATE)[0].data, (Bytes{0x02, 0x03}));
}

TEST_F(RequestsTest, FunctionWithoutMcpcSendsNothing) {
  handset_ = std::make_shared<sim::usb::Handset>();
  ASSERT_TRUE(PlugOn(handset_, hs::kModemComm));
  PZOLVCDC_FUNCTION f = function();
  // With the link forced active, only the function's lack of MCPC can stop the release from being
  // sent.
  f->LinkActive = TRUE;  // even so
  size_t requests = device_->log().size();
  ZOLVCDC_ActivateMcpcMode(f);
  EXPECT_EQ(ZOLVCDC_DeactivateMcpcMode(f), STATUS_SUCCESS);
  EXPECT_EQ(ZOLVCDC_SelectMcpcModeSync(f, 1), STATUS_SUCCESS);
  EXPECT_EQ(device_->log().size(), requests);
  // Deactivation on this function gives up no notification reference either, so the count keeps
  // its starting value.
  EXPECT_EQ(f->StartCount, 1);
}

// One call of the builder and what it must produce. Where the status is a failure no URB exists,
// so the function field is not looked at.
struct BuildCase {
  const char* name;
  UCHAR type;
  ULONG length;
  bool buffer;
  NTSTATUS status;
  USHORT function;
};

// Bits 5 and 6 of the type byte choose the URB function: 0x21 and 0xA1 hold 1 (class), 0xC1 holds
// 2 (vendor), while 0x01 holds 0 and 0x61 holds 3, both refused. Bit 7, the direction, is ignored:
// TransferFlags stays 0.
TEST_F(RequestsTest, BuilderMakesHostToDeviceInterfaceRequests) {
  PlugMcpc();
  UCHAR mine[4] = {1, 2, 3, 4};
  const BuildCase cases[] = {
      {"class out", 0x21, 7, true, STATUS_SUCCESS, URB_FUNCTION_CLASS_INTERFACE},
      {"class in stays host-to-device", 0xA1, 0, false, STATUS_SUCCESS, URB_FUNCTION_CLASS_INTERFACE},
      {"vendor", 0xC1, 4, false, STATUS_SUCCESS, URB_FUNCTION_VENDOR_INTERFACE},
      {"standard", 0x01, 0, false, STATUS_INVALID_PARAMETER, 0},
      {"reserved type", 0x61, 0, false, STATUS_INVALID_PARAMETER, 0},
  };
  // Taken before the loop and compared after it, so a refused case that left an allocation behind
  // would show.
  size_t outstanding = pool().Outstanding();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NTSTATUS status = STATUS_PENDING;
    PURB urb = ZOLVCDC_BuildInterfaceRequestUrb(function(), &status, c.type, 0x20, 0x1234, c.buffer ? mine : nullptr,
                                                c.length);
    EXPECT_EQ(status, c.status);
    if (!NT_SUCCESS(c.status)) {
      EXPECT_EQ(urb, nullptr);
      continue;
    }
    ASSERT_NE(urb, nullptr);
    auto& r = urb->UrbControlVendorClassRequest;
    EXPECT_EQ(r.Hdr.Length, 136);
    EXPECT_EQ(r.Hdr.Function, c.function);
    EXPECT_EQ(r.TransferFlags, 0u);
    EXPECT_EQ(r.Request, 0x20);
    EXPECT_EQ(r.Value, 0x1234);
    EXPECT_EQ(r.Index, hs::kMcpcComm);
    EXPECT_EQ(r.TransferBufferLength, c.length);
    if (c.buffer) {
      EXPECT_EQ(r.TransferBuffer, mine);
    }
    // A null buffer with a length makes the builder allocate one itself. The URB does not own it:
    // the caller frees it separately, before the URB.
    if (!c.buffer && c.length != 0) {
      ASSERT_NE(r.TransferBuffer, nullptr);
      EXPECT_EQ(static_cast<PUCHAR>(r.TransferBuffer)[0], 0);
      ExFreePool(r.TransferBuffer);
    }
    if (!c.buffer && c.length == 0) {
      EXPECT_EQ(r.TransferBuffer, nullptr);
    }
    ExFreePool(urb);
  }
  EXPECT_EQ(pool().Outstanding(), outstanding);
}

// Runs the fixture on a machine whose seed is the test parameter, so each parameter value can give
// a different thread order.
class SeededRequestsTest : public RequestsTest, public ::testing::WithParamInterface<int> {
 protected:
  sim::MachineOptions Options() override {
    sim::MachineOptions o;
    o.seed = static_cast<uint64_t>(GetParam());
    return o;
  }
};

// The device's answer lands about when the waiter's second runs out: one outcome, told the same
// way by the caller's status and the link.
TEST_P(SeededRequestsTest, AnswerAgainstTheTimeOut) {
  sim::usb::HandsetOptions options;
  // The remainder runs from 0 to 8, so the delay runs from 984 to 1016 ms in steps of 4. Seed 9
  // gives 984, seed 4 gives exactly 1000 and seed 8 gives 1016.
  options.mcpc_answer_delay = sim::Milliseconds(1000 + (GetParam() % 9) * 4 - 16);
  PlugMcpc(options);
  PZOLVCDC_FUNCTION f = function();
  ZOLVCDC_REQUEST_EVENT event;
  ZOLVCDC_InitRequestEvent(&event);
  UCHAR data[2] = {2, 3};
  ZOLVCDC_SendMcpcActivate(f, 1, 2, data, &event);
  KeWaitForSingleObject(&event.Event, Executive, KernelMode, FALSE, nullptr);
  if (f->LinkActive) {
    EXPECT_EQ(event.Status, STATUS_SUCCESS);
  } else {
    EXPECT_EQ(event.Status, STATUS_IO_TIMEOUT);
  }
  // The latest answer comes 16 ms after the second, so 200 ms lets it arrive while the device is
  // still plugged in.
  Wait(sim::Milliseconds(200));  // the late answer finds nothing to finish
  Unplug();
}

// Range excludes its end, so the seeds are 1 to 24 and each of the nine delays is tried at least
// twice.
INSTANTIATE_TEST_SUITE_P(Seeds, SeededRequestsTest, ::testing::Range(1, 25));

}  // namespace
