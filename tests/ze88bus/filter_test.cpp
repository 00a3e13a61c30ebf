// The children's URB filter and the bus's control queue, through the test function driver on two
// children of the handset (interfaces 4 and 5): malformed URBs passed down unfiltered, UrbLink
// chains checked, descriptor and class-request rows, and the children's control requests going
// to the handset one at a time, in order, with cancellation and abort by owner, each IRP
// completed exactly once.
#include <algorithm>
#include <functional>
#include <string>

#include "tests/ze88bus/bus_fixture.h"

namespace bustest {
namespace {

constexpr const char16_t* kChild4 = u"USB\\Vid_2e88&Pid_0a01&Rev_0100&Mi_04&Os_NT";
constexpr const char16_t* kChild5 = u"USB\\Vid_2e88&Pid_0a01&Rev_0100&Mi_05&Os_NT";
// A vendor request to the device that the handset accepts, and the code of one it holds.
constexpr UCHAR kAccepted = 0x31;
constexpr UCHAR kHeld = 0x77;

class FilterTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    RemoveChildDrivers();  // only the test driver sends requests
    for (const char16_t* id : {kChild4, kChild5}) InstallTestDriver(id);
  }
  // Plugs the handset in; a and b are the test driver's devices above children 4 and 5.
  void PlugHandset() {
    p_ = &Plug("handset");
    ASSERT_TRUE(Started(*p_));
    a = TestFunctionDevice(ChildWithId(*p_, u"USB\\Vid_2e88&Pid_0a01&Mi_04"));
    b = TestFunctionDevice(ChildWithId(*p_, u"USB\\Vid_2e88&Pid_0a01&Mi_05"));
    ASSERT_NE(a, nullptr) << pnp().Dump();
    ASSERT_NE(b, nullptr) << pnp().Dump();
  }
  void UnplugHandset() {
    Unplug(*p_);
    ExpectNothingLeft();
  }
  sim::usb::Handset& handset() { return *p_->handset; }
  size_t AtHub() const { return p_->port->pending_transfers(); }
  // Lets the bus and the handset work for `ms` of virtual time.
  void Run(int ms = 20) { scheduler().Advance(sim::Milliseconds(ms)); }
  // The wValues of the vendor requests kAccepted the handset saw, in order.
  std::vector<USHORT> SeenValues() {
    std::vector<USHORT> out;
    for (const auto& e : handset().Requests(0x40, kAccepted)) out.push_back(e.setup.wValue);
    return out;
  }

  Plugged* p_ = nullptr;
  PDEVICE_OBJECT a = nullptr;
  PDEVICE_OBJECT b = nullptr;
};

enum class Outcome { kPassedDown, kQueued, kRefused };

// Child 5 keeps a vendor request in flight at the handset; meanwhile each URB of the table is
// sent from child 4. A URB passed down unfiltered reaches the hub at once (or is answered by
// it); a serialised one waits in the bus's queue, not at the hub; a broken chain is refused
// with STATUS_NOT_SUPPORTED, the top URB failed and its transfer length cleared.
TEST_F(FilterTest, MalformedAndLinkedUrbsAsATable) {
  PlugHandset();
  handset().InjectFault({sim::usb::FaultMatch::On::Control, -1, 0x40, kHeld}, sim::usb::Fault::Never());
  TestUrb held_urb = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kHeld, 0, 0);
  UrbSubmission held;
  ASSERT_EQ(held.Send(b, held_urb.get()), STATUS_PENDING);
  Run();
  ASSERT_EQ(AtHub(), 1u);

  struct Row {
    std::string name;
    std::function<TestUrb()> top;
    std::function<void(PURB top, std::vector<TestUrb>& linked)> link;  // may be empty
    Outcome outcome;
  };
  auto bulk = [] { return TestUrb(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)); };
  auto vendor = [] { return ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kAccepted, 1, 0); };
  auto string_descriptor = [](USHORT length) {
    return [length] {
      TestUrb u(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, length);
      u->UrbControlDescriptorRequest.DescriptorType = USB_STRING_DESCRIPTOR_TYPE;
      return u;
    };
  };
  // Links `n` URBs made by `make` one behind the other from the top URB.
  auto chain = [](size_t n, std::function<TestUrb()> make) {
    return [n, make](PURB top, std::vector<TestUrb>& linked) {
      linked.reserve(n);
      PURB at = top;
      for (size_t i = 0; i < n; ++i) {
        linked.push_back(make());
        at->UrbControlTransfer.UrbLink = linked.back().get();
        at = linked.back().get();
      }
    };
  };
  const std::vector<Row> rows = {
      {"function 0x2A", [] { return TestUrb(0x2A, 136); }, {}, Outcome::kPassedDown},
      {"header shorter than 24 bytes", [] { return TestUrb(URB_FUNCTION_VENDOR_DEVICE, 23); }, {}, Outcome::kPassedDown},
      {"GET_DESCRIPTOR of 135 bytes", string_descriptor(135), {}, Outcome::kPassedDown},
      {"GET_DESCRIPTOR of 136 bytes", string_descriptor(136), {}, Outcome::kQueued},
      {"reserved 0x16 of exactly 24 bytes", [] { return TestUrb(URB_FUNCTION_RESERVED_0X0016, 24, 24); }, {},
       Outcome::kPassedDown},
      {"bulk without a link", bulk, {}, Outcome::kPassedDown},
      {"bulk linked to a CONTROL_TRANSFER of Length 0",
       bulk, chain(1, [] { return TestUrb(URB_FUNCTION_CONTROL_TRANSFER, 0, 24); }), Outcome::kRefused},
      {"bulk linked to a SELECT_INTERFACE",
       bulk, chain(1, [] { return TestUrb(URB_FUNCTION_SELECT_INTERFACE, 56); }), Outcome::kRefused},
      {"bulk linked to a reserved 0x1D of 24 bytes",
       bulk, chain(1, [] { return TestUrb(URB_FUNCTION_RESERVE_0X001D, 24, 24); }), Outcome::kRefused},
      {"bulk linked to a vendor request shorter than its row",
       bulk, chain(1, [] { return TestUrb(URB_FUNCTION_VENDOR_DEVICE, 135); }), Outcome::kRefused},
      {"bulk linked to function 0x2A", bulk, chain(1, [] { return TestUrb(0x2A, 136); }), Outcome::kRefused},
      {"bulk linked to itself", bulk,
       [](PURB top, std::vector<TestUrb>&) { top->UrbControlTransfer.UrbLink = top; }, Outcome::kRefused},
      {"bulk linked to a bulk", bulk, chain(1, bulk), Outcome::kPassedDown},
      {"bulk linked to a vendor request is serialised", bulk, chain(1, vendor), Outcome::kQueued},
      {"vendor request linked to 32 bulks", vendor, chain(32, bulk), Outcome::kQueued},
      {"vendor request linked to 33 bulks", vendor, chain(33, bulk), Outcome::kRefused},
  };
  std::vector<TestUrb> tops;
  std::vector<std::vector<TestUrb>> links(rows.size());
  std::vector<std::unique_ptr<UrbSubmission>> sent;
  tops.reserve(rows.size());
  size_t queued = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    tops.push_back(r.top());
    PURB urb = tops.back().get();
    urb->UrbHeader.Status = 0x0BADF00D;
    if (tops.back().room() > 0x28) urb->UrbControlTransfer.TransferBufferLength = 8;
    if (r.link) r.link(urb, links[i]);
    size_t at_hub = AtHub();
    sent.push_back(std::make_unique<UrbSubmission>());
    UrbSubmission& s = *sent.back();
    s.Send(a, urb);
    switch (r.outcome) {
      case Outcome::kPassedDown:
        // Answered by the hub at once, or waiting there behind the held request.
        EXPECT_TRUE(s.done() || AtHub() == at_hub + 1) << s.returned;
        EXPECT_NE(s.returned, STATUS_NOT_SUPPORTED);
        EXPECT_NE(urb->UrbHeader.Status, static_cast<USBD_STATUS>(USBD_STATUS_PENDING));
        break;
      case Outcome::kQueued:
        EXPECT_EQ(s.returned, STATUS_PENDING);
        EXPECT_FALSE(s.done());
        EXPECT_EQ(AtHub(), at_hub);
        EXPECT_EQ(urb->UrbHeader.Status, static_cast<USBD_STATUS>(USBD_STATUS_PENDING));
        queued++;
        break;
      case Outcome::kRefused:
        EXPECT_EQ(s.returned, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(s.completions, 1);
        EXPECT_EQ(s.status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(urb->UrbHeader.Status, static_cast<USBD_STATUS>(USBD_STATUS_REQUEST_FAILED));
        EXPECT_EQ(urb->UrbControlTransfer.TransferBufferLength, 0u);
        EXPECT_EQ(AtHub(), at_hub);
        break;
    }
  }
  EXPECT_GT(queued, 0u);
  // The held request gone, the queued ones run; every IRP completes exactly once.
  IoCancelIrp(held.irp);
  Run(100);
  EXPECT_EQ(held.completions, 1);
  EXPECT_EQ(held.status, STATUS_CANCELLED);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(sent[i]->completions, 1) << rows[i].name;
  EXPECT_EQ(AtHub(), 0u);
  UnplugHandset();
}

// SET_DESCRIPTOR of the device or configuration descriptor never reaches the handset; of another
// type it goes on, and so does SET_FEATURE_TO_DEVICE, which shares the row handler.
TEST_F(FilterTest, SetDescriptorOfTheDeviceOrConfigurationIsRefused) {
  PlugHandset();
  const struct {
    USHORT function;
    UCHAR type_or_feature_high;
    bool refused;
  } rows[] = {
      {URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, true},
      {URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, true},
      {URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, USB_STRING_DESCRIPTOR_TYPE, false},
      {URB_FUNCTION_SET_FEATURE_TO_DEVICE, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.function) + " type " + std::to_string(r.type_or_feature_high));
    TestUrb urb(r.function, 136);
    if (r.function == URB_FUNCTION_SET_FEATURE_TO_DEVICE) {
      urb->UrbControlFeatureRequest.FeatureSelector = 1;  // DEVICE_REMOTE_WAKEUP
    } else {
      urb->UrbControlDescriptorRequest.DescriptorType = r.type_or_feature_high;
    }
    handset().ClearLog();
    UrbSubmission s;
    s.Send(a, urb.get());
    Run();
    ASSERT_EQ(s.completions, 1);
    bool reached = !handset().log().empty();
    EXPECT_EQ(reached, !r.refused);
    if (r.refused) {
      EXPECT_EQ(s.status, STATUS_NOT_SUPPORTED);
      EXPECT_EQ(urb->UrbHeader.Status, static_cast<USBD_STATUS>(USBD_STATUS_REQUEST_FAILED));
    }
  }
  UnplugHandset();
}

// Two children's vendor requests: the second child's wait in the bus's queue, never at the hub,
// until the first child's completes, and the handset sees them in the order they were sent.
TEST_F(FilterTest, TwoChildrensControlRequestsReachTheHandsetOneAtATimeInOrder) {
  PlugHandset();
  handset().InjectFault({sim::usb::FaultMatch::On::Control, -1, 0x40, kAccepted},
                        sim::usb::Fault::DelayBy(sim::Milliseconds(5)));
  std::vector<TestUrb> urbs;
  std::vector<std::unique_ptr<UrbSubmission>> sent;
  urbs.reserve(6);
  for (USHORT i = 0; i < 6; ++i) {
    urbs.push_back(ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kAccepted, i, 0));
    sent.push_back(std::make_unique<UrbSubmission>());
    sent.back()->Send(i % 2 == 0 ? a : b, urbs.back().get());
    EXPECT_LE(AtHub(), 1u);
  }
  EXPECT_EQ(sent[1]->returned, STATUS_PENDING);
  size_t most = 0;
  auto all_done = [&] {
    for (auto& s : sent)
      if (!s->done()) return false;
    return true;
  };
  for (int t = 0; t < 100 && !all_done(); ++t) {
    most = std::max(most, AtHub());
    scheduler().Advance(sim::Milliseconds(1));
  }
  EXPECT_EQ(most, 1u);
  EXPECT_EQ(SeenValues(), (std::vector<USHORT>{0, 1, 2, 3, 4, 5}));
  for (auto& s : sent) {
    EXPECT_EQ(s->completions, 1);
    EXPECT_EQ(s->status, STATUS_SUCCESS);
  }
  UnplugHandset();
}

// ABORT_PIPE without a pipe handle from child 4, which has one request in flight and two
// queued: the queued ones complete cancelled at once, the one in flight is cancelled at the hub
// and completes with the hub's status, and child 5's queued request is untouched and then sent.
// Cancelling one queued request leaves the others where they are; a request that arrives
// cancelled while the queue is busy is completed cancelled and never queued.
TEST_F(FilterTest, AbortPipeByOwnerAndCancellingQueuedRequests) {
  PlugHandset();
  handset().InjectFault({sim::usb::FaultMatch::On::Control, -1, 0x40, kHeld}, sim::usb::Fault::Never());
  TestUrb u_held = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kHeld, 0, 0);
  TestUrb u_b1 = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kAccepted, 1, 0);
  TestUrb u_a2 = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kAccepted, 2, 0);
  TestUrb u_b2 = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kAccepted, 3, 0);
  TestUrb u_a3 = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kAccepted, 4, 0);
  TestUrb u_late = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kAccepted, 5, 0);
  UrbSubmission held, b1, a2, b2, a3, late;
  ASSERT_EQ(held.Send(a, u_held.get()), STATUS_PENDING);
  Run();
  b1.Send(b, u_b1.get());
  a2.Send(a, u_a2.get());
  b2.Send(b, u_b2.get());
  a3.Send(a, u_a3.get());
  EXPECT_EQ(late.Send(b, u_late.get(), /*cancelled=*/true), STATUS_PENDING);
  EXPECT_EQ(late.completions, 1);
  EXPECT_EQ(late.status, STATUS_CANCELLED);
  // Cancelling b2 takes it out of the queue; the request in flight stays.
  IoCancelIrp(b2.irp);
  EXPECT_EQ(b2.completions, 1);
  EXPECT_EQ(b2.status, STATUS_CANCELLED);
  EXPECT_FALSE(held.done());
  EXPECT_EQ(AtHub(), 1u);

  TestUrb abort(URB_FUNCTION_ABORT_PIPE, sizeof(struct _URB_PIPE_REQUEST));
  UrbSubmission aborted;
  EXPECT_EQ(aborted.Send(a, abort.get()), STATUS_SUCCESS);
  EXPECT_EQ(abort->UrbHeader.Status, static_cast<USBD_STATUS>(USBD_STATUS_SUCCESS));
  EXPECT_EQ(a2.status, STATUS_CANCELLED);
  EXPECT_EQ(a3.status, STATUS_CANCELLED);
  Run();
  EXPECT_EQ(held.completions, 1);
  EXPECT_EQ(held.status, STATUS_CANCELLED);
  EXPECT_EQ(b1.completions, 1);
  EXPECT_EQ(b1.status, STATUS_SUCCESS);
  for (UrbSubmission* s : {&a2, &b2, &a3, &late, &aborted}) EXPECT_EQ(s->completions, 1);
  EXPECT_EQ(SeenValues(), std::vector<USHORT>{1});
  UnplugHandset();
}

// A request arriving cancelled while the queue is idle is sent and cancelled below; an
// ABORT_PIPE with a pipe handle goes on to the hub unqueued.
TEST_F(FilterTest, ACancelledRequestOnAnIdleQueueAndAnAbortWithAPipeHandle) {
  PlugHandset();
  TestUrb urb = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kAccepted, 7, 0);
  UrbSubmission s;
  s.Send(a, urb.get(), /*cancelled=*/true);
  Run();
  EXPECT_EQ(s.completions, 1);
  EXPECT_EQ(s.status, STATUS_CANCELLED);
  EXPECT_TRUE(SeenValues().empty());

  TestUrb abort(URB_FUNCTION_ABORT_PIPE, sizeof(struct _URB_PIPE_REQUEST));
  abort->UrbPipeRequest.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<uintptr_t>(0x1234));
  UrbSubmission aborted;
  aborted.Send(a, abort.get());
  Run();
  EXPECT_EQ(aborted.completions, 1);
  EXPECT_NE(aborted.status, STATUS_SUCCESS);  // the hub knows no such pipe
  // The queue still works.
  UrbSubmission after;
  after.Send(b, urb.get());
  Run();
  EXPECT_EQ(after.status, STATUS_SUCCESS);
  EXPECT_EQ(SeenValues(), std::vector<USHORT>{7});
  UnplugHandset();
}

// A function whose HardwareIdList begins with "USB\MS_COMP_MTP" is an MTP function: its class
// requests reach the handset with its own interface number in wIndex. The same list in lower
// case makes no MTP function, and wIndex goes on as the driver wrote it.
TEST_F(FilterTest, ClassRequestsOfAnMtpFunctionNameItsInterface) {
  const struct {
    const char16_t* list;
    USHORT seen;
  } cases[] = {{u"USB\\MS_COMP_MTP&ZE88_TEST", 4}, {u"usb\\ms_comp_mtp&ZE88_TEST", 7}};
  InstallTestDriver(u"USB\\MS_COMP_MTP&ZE88_TEST");  // IDs compare without case
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list, c.list + 4));
    driver_values = {DriverKeyValue::String(u"Scenarios\\scenario_0\\ifc_04", u"HardwareIdList", c.list)};
    PlugHandset();
    // SET_CONTROL_LINE_STATE, which the handset answers for any interface.
    TestUrb urb = ControlUrb(URB_FUNCTION_CLASS_INTERFACE, 0x22, 0, 7);
    UrbSubmission s;
    s.Send(a, urb.get());
    Run();
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    auto seen = handset().Requests(0x21, 0x22);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].setup.wIndex, c.seen);
    UnplugHandset();
  }
}

// A queued request whose URB row must be sent at PASSIVE_LEVEL (ABORT_PIPE's row) and that the
// queue starts at DISPATCH_LEVEL, from the completion of the request before it: it goes through
// a 64-byte deferred send. Without pool for that record it fails with USBD_STATUS_NO_MEMORY and
// STATUS_INSUFFICIENT_RESOURCES, and the request behind it is started all the same. No child's
// request reaches the queue this way (the configuration rows answer their requests), so the test
// hands the request to the bus's queue as the filter would.
TEST_F(FilterTest, ARequestStartedAtDispatchLevelIsDeferredAndItsAllocationFailureStartsTheNext) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "allocation fails" : "allocation succeeds");
    PlugHandset();
    handset().InjectFault({sim::usb::FaultMatch::On::Control, -1, 0x40, kHeld},
                          sim::usb::Fault::DelayBy(sim::Milliseconds(5)));
    TestUrb u_first = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kHeld, 0, 0);
    TestUrb u_next = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kAccepted, 9, 0);
    TestUrb u_abort(URB_FUNCTION_ABORT_PIPE, sizeof(struct _URB_PIPE_REQUEST));
    u_abort->UrbPipeRequest.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<uintptr_t>(0x1234));
    UrbSubmission first, deferred, next;
    ASSERT_EQ(first.Send(b, u_first.get()), STATUS_PENDING);

    sim::Devnode* child = ChildWithId(*p_, u"USB\\Vid_2e88&Pid_0a01&Mi_04");
    PIRP irp = deferred.Prepare(child->pdo, u_abort.get());
    irp->Tail.Overlay.DriverContext[1] = ZOLVUSB_Extension(child->pdo)->ClientState;
    IoCopyCurrentIrpStackLocationToNext(irp);
    EXPECT_EQ(ZOLVCDCBUS_QueueStartOrPend(&Context(*p_)->Queue, irp), STATUS_PENDING);
    next.Send(a, u_next.get());

    int records = 0;
    pool().FailIf([&](const sim::PoolRequest& r) {
      if (r.tag != ZOLVUSB_MAKE_TAG('V', 'q', 'h', 'z') || r.size != 64) return false;
      records++;
      return fail;
    });
    Run(50);
    pool().ClearFailures();
    EXPECT_EQ(records, 1);
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(deferred.completions, 1);
    if (fail) {
      EXPECT_EQ(deferred.status, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(u_abort->UrbHeader.Status, static_cast<USBD_STATUS>(USBD_STATUS_NO_MEMORY));
      EXPECT_EQ(irp->IoStatus.Information, 0u);
    } else {
      // The hub knows no such pipe: its own answer.
      EXPECT_NE(deferred.status, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_NE(u_abort->UrbHeader.Status, static_cast<USBD_STATUS>(USBD_STATUS_NO_MEMORY));
    }
    EXPECT_EQ(next.completions, 1);
    EXPECT_EQ(next.status, STATUS_SUCCESS);
    UnplugHandset();
  }
}

// Two children's threads race through the queue under the scheduler's seeds: each sends its
// vendor requests, one child cancels two of its own at a seed-chosen moment, the other aborts
// its requests by owner. Each IRP completes exactly once, never more than one request is at the
// hub, each child's requests reach the handset in the order it sent them, and the queue serves
// both children afterwards.
class FilterRaceTest : public FilterTest, public ::testing::WithParamInterface<int> {
 protected:
  sim::MachineOptions Options() override {
    sim::MachineOptions o;
    o.seed = static_cast<uint64_t>(GetParam());
    return o;
  }
};

TEST_P(FilterRaceTest, TwoChildrenWithCancelAndAbortByOwnerCompleteEachRequestOnce) {
  PlugHandset();
  handset().InjectFault({sim::usb::FaultMatch::On::Control, -1, 0x40, kAccepted},
                        sim::usb::Fault::DelayBy(sim::Microseconds(300)));
  constexpr int kEach = 6;
  std::vector<TestUrb> urbs;
  urbs.reserve(2 * kEach + 1);
  for (int i = 0; i < kEach; ++i) urbs.push_back(ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kAccepted, 0x100 + i, 0));
  for (int i = 0; i < kEach; ++i) urbs.push_back(ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kAccepted, 0x200 + i, 0));
  urbs.emplace_back(URB_FUNCTION_ABORT_PIPE, sizeof(struct _URB_PIPE_REQUEST));
  std::vector<std::unique_ptr<UrbSubmission>> sent;
  for (int i = 0; i < 2 * kEach + 1; ++i) sent.push_back(std::make_unique<UrbSubmission>());
  size_t most_at_hub = 0;
  auto sample = [&] { most_at_hub = std::max(most_at_hub, AtHub()); };
  const int seed = GetParam();
  auto pause = [&](int units) {
    LARGE_INTEGER t = sim::test::Relative(sim::Microseconds(100) * units);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
  };

  sim::Thread* ta = scheduler().CreateThread("child 4", [&] {
    for (int i = 0; i < kEach; ++i) {
      sent[i]->Send(a, urbs[i].get());
      sample();
      scheduler().Yield();
    }
    pause(seed % 5);
    EXPECT_EQ(sent[2 * kEach]->Send(a, urbs[2 * kEach].get()), STATUS_SUCCESS);
    sample();
  });
  sim::Thread* tb = scheduler().CreateThread("child 5", [&] {
    for (int i = kEach; i < 2 * kEach; ++i) {
      sent[i]->Send(b, urbs[i].get());
      sample();
      scheduler().Yield();
    }
    pause(seed % 7);
    IoCancelIrp(sent[kEach + 1]->irp);
    pause(seed % 3);
    IoCancelIrp(sent[kEach + 4]->irp);
    sample();
  });
  scheduler().Wait(*ta);
  scheduler().Wait(*tb);
  for (int t = 0; t < 200; ++t) {
    bool all = true;
    for (auto& s : sent) all = all && s->done();
    if (all) break;
    sample();
    scheduler().Advance(sim::Microseconds(100));
  }
  EXPECT_LE(most_at_hub, 1u);
  for (int i = 0; i < 2 * kEach + 1; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(sent[i]->completions, 1);
    bool may_be_cancelled = i < kEach || i == kEach + 1 || i == kEach + 4;
    if (may_be_cancelled) {
      EXPECT_TRUE(sent[i]->status == STATUS_SUCCESS || sent[i]->status == STATUS_CANCELLED) << sent[i]->status;
    } else {
      EXPECT_EQ(sent[i]->status, STATUS_SUCCESS);
    }
  }
  // Each child's requests in its own order; only the ones that succeeded reached the handset.
  std::vector<USHORT> seen = SeenValues(), of4, of5;
  for (USHORT v : seen) (v < 0x200 ? of4 : of5).push_back(v);
  EXPECT_TRUE(std::is_sorted(of4.begin(), of4.end()));
  EXPECT_TRUE(std::is_sorted(of5.begin(), of5.end()));
  size_t succeeded = 0;
  for (int i = 0; i < 2 * kEach; ++i) succeeded += sent[i]->status == STATUS_SUCCESS ? 1 : 0;
  EXPECT_EQ(seen.size(), succeeded);

  for (PDEVICE_OBJECT device : {a, b}) {
    TestUrb urb = ControlUrb(URB_FUNCTION_VENDOR_DEVICE, kAccepted, 0x300, 0);
    UrbSubmission s;
    s.Send(device, urb.get());
    Run();
    EXPECT_EQ(s.status, STATUS_SUCCESS);
  }
  UnplugHandset();
}

INSTANTIATE_TEST_SUITE_P(Seeds, FilterRaceTest, ::testing::Range(1, 21));

}  // namespace
}  // namespace bustest
