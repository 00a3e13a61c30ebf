// Either adapter through a system sleep with its port open: after the wake the same handle
// moves data at the rate set before, and the input lines are polled again.
#include "platform/kernel/sim/power.h"
#include "tests/personalities/adapter_port_fixture.h"

namespace {

using namespace sim::usb;
using personalitytest::AdapterPortTest;

class AdapterPowerTest : public AdapterPortTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::shared_ptr<SerialAdapter> Make() {
    if (std::string(GetParam()) == "klsi") return std::make_shared<KlsiAdapter>();
    return std::make_shared<UartBridge>();
  }
};

TEST_P(AdapterPowerTest, ThePortOpenAcrossSleepAndWakeWorksAfterIt) {
  Plug(Make());
  file_ = Open();
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetLine(57600));
  EXPECT_EQ(Echo("before"), "before");
  auto& power = machine().Get<sim::PowerManager>();
  ASSERT_EQ(power.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(power.Wake(), STATUS_SUCCESS);
  scheduler().RunUntilIdle();
  ASSERT_TRUE(started());
  EXPECT_EQ(Echo("after the wake"), "after the wake");
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  ASSERT_TRUE(GetCommState(file_, &dcb));
  EXPECT_EQ(dcb.BaudRate, 57600u);
  EXPECT_EQ(adapter_->uart().line().baud, 57600u);
  // The input lines are polled again.
  uint8_t status_request = std::string(GetParam()) == "klsi" ? klsi::kLineStatus : bridge::kModemStatus;
  size_t polls = adapter_->Requests(0xC1, status_request).size();
  scheduler().Advance(sim::Milliseconds(300));
  EXPECT_GE(adapter_->Requests(0xC1, status_request).size(), polls + 4);
}

INSTANTIATE_TEST_SUITE_P(Adapters, AdapterPowerTest, ::testing::Values("klsi", "bridge"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
