// Device objects, attachment and symbolic links are PASSIVE_LEVEL work (attachment also at
// DISPATCH_LEVEL): a call above that is a verifier finding naming the routine.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/sim/verifier.h"
#include "tests/io/test_driver.h"
#include "tests/support/sim_test.h"

namespace {

// Each test runs kernel routines at a chosen IRQL through At and compares the routine names the
// verifier recorded with an expected list, where an empty list means the level was allowed. A
// reported call still takes effect, so the tests go on using devices and links made at too high a
// level.
class IrqlRulesTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    driver = iotest::LoadTestDriver();
  }
  void TearDown() override {
    sim::io::UnloadDriver(driver);
    SimTest::TearDown();
  }
  // Runs `call` at `irql` and returns the routines the verifier found called too high.
  std::vector<std::string> At(KIRQL irql, const std::function<void()>& call) {
    KIRQL old;
    KeRaiseIrql(irql, &old);
    call();
    KeLowerIrql(old);
    std::vector<std::string> routines;
    // Findings are taken after every call, so one left by an earlier At does not show up in the
    // next list.
    for (const auto& v : verifier().Take()) {
      EXPECT_EQ(v.rule, sim::rule::kIrqlMismatch) << v.detail;
      // The routine's name is the detail's text up to the first space; with no space, find gives
      // npos and the whole detail is kept.
      routines.push_back(v.detail.substr(0, v.detail.find(' ')));
    }
    return routines;
  }
  PDRIVER_OBJECT driver = nullptr;
};

using Found = std::vector<std::string>;

TEST_F(IrqlRulesTest, DeviceObjectsAreMadeAttachedAndDeletedAtPassiveLevel) {
  iotest::DeviceBehaviour b_lower, b_upper;
  PDEVICE_OBJECT lower = nullptr, upper = nullptr;
  EXPECT_EQ(At(DISPATCH_LEVEL, [&] { lower = iotest::MakeDevice(driver, &b_lower); }), Found{"IoCreateDevice"});
  EXPECT_EQ(At(PASSIVE_LEVEL, [&] { upper = iotest::MakeDevice(driver, &b_upper); }), Found{});
  ASSERT_NE(lower, nullptr);
  ASSERT_NE(upper, nullptr);

  // Attachment may be made at DISPATCH_LEVEL, not above.
  EXPECT_EQ(At(DISPATCH_LEVEL, [&] { EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower); }), Found{});
  // Detaching first leaves lower on top of its own stack again, so the next attach can return
  // lower once more.
  EXPECT_EQ(At(PASSIVE_LEVEL, [&] { IoDetachDevice(lower); }), Found{});
  EXPECT_EQ(At(HIGH_LEVEL, [&] { EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower); }),
            Found{"IoAttachDeviceToDeviceStack"});
  EXPECT_EQ(At(DISPATCH_LEVEL, [&] { IoDetachDevice(lower); }), Found{"IoDetachDevice"});
  EXPECT_EQ(lower->AttachedDevice, nullptr);

  EXPECT_EQ(At(DISPATCH_LEVEL, [&] { iotest::DeleteDevice(upper); }), Found{"IoDeleteDevice"});
  EXPECT_EQ(At(PASSIVE_LEVEL, [&] { iotest::DeleteDevice(lower); }), Found{});
}

TEST_F(IrqlRulesTest, SymbolicLinksAreMadeAndDeletedAtPassiveLevel) {
  iotest::DeviceBehaviour b;
  PDEVICE_OBJECT device = iotest::MakeDevice(driver, &b, L"\\Device\\IrqlRules0");
  ASSERT_NE(device, nullptr);
  UNICODE_STRING target = iotest::Us(L"\\Device\\IrqlRules0");
  UNICODE_STRING a = iotest::Us(L"\\DosDevices\\IRQLA"), u = iotest::Us(L"\\DosDevices\\IRQLU");
  // Order matters: the creates come before the deletes, and each full pass leaves neither link
  // behind, so the second pass can create the same names again.
  struct Case {
    const char* routine;
    std::function<NTSTATUS()> call;
  } cases[] = {
      {"IoCreateSymbolicLink", [&] { return IoCreateSymbolicLink(&a, &target); }},
      {"IoCreateUnprotectedSymbolicLink", [&] { return IoCreateUnprotectedSymbolicLink(&u, &target); }},
      {"IoDeleteSymbolicLink", [&] { return IoDeleteSymbolicLink(&a); }},
      {"IoDeleteSymbolicLink", [&] { return IoDeleteSymbolicLink(&u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine);
    // Starts at a value other than STATUS_SUCCESS, so a call that never ran cannot pass the check
    // below.
    NTSTATUS status = -1;
    EXPECT_EQ(At(DISPATCH_LEVEL, [&] { status = c.call(); }), Found{c.routine});
    EXPECT_EQ(status, STATUS_SUCCESS);  // found, and still done
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine);
    EXPECT_EQ(At(PASSIVE_LEVEL, [&] { EXPECT_EQ(c.call(), STATUS_SUCCESS); }), Found{});
  }
  iotest::DeleteDevice(device);
}

}  // namespace
