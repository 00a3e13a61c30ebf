// The checks before a removal that the configuration can switch on: a compatible driver must be
// installed (12), no device of the product may be present (14).
#include "tests/uninstall/fixture.h"
#include "tests/uninstall/kernel_writer.h"

namespace uninstall_test {
namespace {

using sim::win32::DialogAction;

GUID ProductGuid() {
  GUID guid = {};
  EXPECT_TRUE(ZOLVIR_ParseGuidString("{8FFEBA01-7224-4166-BD3B-FBB387D7EDA5}", &guid));
  return guid;
}

class PrecheckTest : public UninstallTest {
 protected:
  void AddDriverKey(const std::string& instance, const std::string& matching) {
    SeedString(std::string(kUsbClassKey) + "\\" + instance, "MatchingDeviceId", matching);
  }
  void AddProductDevice(bool present) {
    GUID product = ProductGuid();
    PlugDevice(u"USB\\VID_2E88&PID_0A01&MI_00", u"", &product, present);
  }
};

TEST_F(PrecheckTest, CompatibleDriverKeyLetsTheRunGoStraightToTheDialog) {
  ZOLVIR_BuiltInConfig.DetailText12 = "no driver";
  AddDriverKey("0000", "usb\\class_09");
  AddDriverKey("0001", "USB\\VID_2E88&PID_0A02&MI_01");
  sys().AnswerDialog(DialogAction::Click(IDC_ZOLVIR_UNINSTALL));
  EXPECT_EQ(Run(""), 2);
  EXPECT_EQ(sys().shown[0].kind, sim::win32::Shown::kDialog) << "no question with the check on";
}

struct MatchCase {
  const char* matching;
  int found;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << '"' << c.matching << '"'; }

class CompatibleDriverTest : public PrecheckTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(CompatibleDriverTest, MatchesVendorAndProductInAnyCase) {
  AddDriverKey("0005", GetParam().matching);
  ZOLVIR_STRING_NODE* list = nullptr;
  ZOLVIR_PushString(&list, "2E88/0A01");
  EXPECT_EQ(ZOLVIR_FindCompatibleDriverKey(list, ZOLVIR_OS_WIN7_X64), GetParam().found);
  // The 9x family looks in its own class key.
  EXPECT_EQ(ZOLVIR_FindCompatibleDriverKey(list, ZOLVIR_OS_WINME), 0);
  ZOLVIR_FreeStringList(&list);
}

INSTANTIATE_TEST_SUITE_P(Ids, CompatibleDriverTest,
                         ::testing::Values(MatchCase{"usb\\vid_2e88&pid_0a01", 1},
                                           MatchCase{"USB\\VID_2E88&PID_0A01&MI_02", 1},
                                           MatchCase{"usb\\vid_2e88&pid_0a02", 0},
                                           MatchCase{"usb\\vid_1a2c&pid_0a01", 0},
                                           MatchCase{"", 0}));

TEST_F(PrecheckTest, VendorOnlyEntryMatchesAnyProductOfTheVendor) {
  SeedString("SYSTEM\\CurrentControlSet\\Services\\Class\\USB\\0000", "MatchingDeviceId",
             "USB\\VID_0000&PID_1234");
  ZOLVIR_STRING_NODE* list = nullptr;
  ZOLVIR_PushString(&list, "0000");
  EXPECT_EQ(ZOLVIR_FindCompatibleDriverKey(list, ZOLVIR_OS_WIN98), 1);
  EXPECT_EQ(ZOLVIR_FindCompatibleDriverKey(list, ZOLVIR_OS_WIN7_X64), 0);
  ZOLVIR_FreeStringList(&list);
}

TEST_F(PrecheckTest, PresentProductDeviceGivesFourteen) {
  ZOLVIR_BuiltInConfig.DetailText14 = "unplug the handset";
  AddProductDevice(true);
  SeedProductKey();
  EXPECT_EQ(Run(""), 14);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text, kFailure + " (14)\nunplug the handset");
  EXPECT_TRUE(KeyExists(kProductKey));
}

TEST_F(PrecheckTest, AbsentOrUnpluggedDeviceDoesNotStopTheRun) {
  ZOLVIR_BuiltInConfig.DetailText14 = "unplug the handset";
  AddProductDevice(false);
  GUID other{1, 2, 3, {4}};
  PlugDevice(u"USB\\VID_0000&PID_0001", u"", &other);
  EXPECT_EQ(Run("-quiet"), 2);
}

// The check fails closed: a device list the system has no memory for counts as a device. Each
// allocation of the run failed in turn, the run never reports success, and the check's own
// enumeration failing gives 14.
TEST_F(PrecheckTest, DevicesThatCannotBeListedCountAsPresent) {
  auto prepare = [this] {
    ZOLVIR_BuiltInConfig.DetailText14 = "unplug the handset";
    AddProductDevice(false);
  };
  prepare();
  uint64_t before = sys().heap().faults().calls();
  ASSERT_EQ(Run("-quiet"), 2);
  const int calls = (int)(sys().heap().faults().calls() - before);
  bool fourteen = false;
  for (int n = 0; n < calls; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    TearDown();
    SetUp();
    prepare();
    sys().heap().faults().FailAfter(n);
    int result = Run("-quiet");
    EXPECT_TRUE(result != 0 && result != 2) << result;
    fourteen |= result == 14;
  }
  EXPECT_TRUE(fourteen);
  GUID product = ProductGuid();
  ZOLVIR_DEVICE_LIST list;
  sys().heap().faults().FailAfter(0);
  EXPECT_EQ(ZOLVIR_EnumDeviceList(&list, &product), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
  ZOLVIR_FreeDeviceList(&list);
}

TEST_F(PrecheckTest, DeviceCheckIsOffUnlessConfigured) {
  AddProductDevice(true);
  EXPECT_EQ(Run("-quiet"), 2);
}

TEST_F(PrecheckTest, DeviceListHoldsEachInterfaceWithItsPath) {
  for (int i = 0; i < 40; ++i) AddProductDevice(true);
  GUID product = ProductGuid();
  ZOLVIR_DEVICE_LIST list;
  ASSERT_EQ(ZOLVIR_EnumDeviceList(&list, &product), 1);
  EXPECT_EQ(list.Count, 40u);
  EXPECT_GE(list.Capacity, 40u);
  EXPECT_EQ(list.Capacity % 16, 0u);
  EXPECT_STREQ(list.Entries[39].Detail->DevicePath,
               "\\\\?\\USB#VID_2E88&PID_0A01&MI_00#0039#{8ffeba01-7224-4166-bd3b-fbb387d7eda5}");
  ZOLVIR_FreeDeviceList(&list);
  // Without a class: every present device.
  ASSERT_EQ(ZOLVIR_EnumDeviceList(&list, nullptr), 1);
  EXPECT_EQ(list.Count, 40u);
  EXPECT_EQ(list.Entries[0].Detail, nullptr);
  ZOLVIR_FreeDeviceList(&list);
}

}  // namespace
}  // namespace uninstall_test
