// Device objects: the name and number rules as the object namespace shows them, instance numbers
// kept in the registry, and deletion deferred while a program holds the device open.
#include <algorithm>
#include <vector>

#include "tests/usbframework/client_fixture.h"

namespace {

using fwtest::client;
using fwtest::descriptor;


TEST(ReplaceHashes, NumberGoesIntoTheName) {
  struct Case {
    const char16_t* name;
    ULONG number;
    const char16_t* expected;
  };
  // Three trailing hashes are replaced by the number without padding, cut to its last three
  // digits: 1234 becomes 234. Any other name has its last three characters overwritten with padded
  // digits, so "abc##" with 4 gives "ab004". Names shorter than three characters take as many low
  // digits as they have room for, and an empty name stays empty.
  const std::vector<Case> cases = {
      {u"abc###", 5, u"abc5"},    {u"abc###", 123, u"abc123"}, {u"abc###", 1234, u"abc234"},
      {u"abcxxx", 12, u"abc012"}, {u"abc##", 4, u"ab004"},     {u"###", 0, u"0"},
      {u"ab", 7, u"07"},          {u"a", 25, u"5"},            {u"", 3, u""},
      {u"ze88bus#", 0, u"ze88b000"},
  };
  for (const Case& c : cases) {
    std::u16string buffer(c.name);
    // The name is changed in place and may get shorter, so the buffer carries its own terminator
    // and the result is read back up to the first zero.
    buffer.push_back(0);
    ULONG length = ZOLVUSB_ReplaceHashesWithNumber(reinterpret_cast<PWSTR>(buffer.data()), c.number);
    std::u16string result(buffer.c_str());
    EXPECT_EQ(result, c.expected) << "name " << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(length, result.size());
  }
}

class DeviceNameTest : public fwtest::FrameworkTest {
 protected:
  // Every test starts with the client driver loaded and no device added, so the first device gets
  // number 0.
  void SetUp() override {
    FrameworkTest::SetUp();
    ASSERT_EQ(LoadClient(), STATUS_SUCCESS);
  }
  // Name and target must both match. A link of the same name that points to another device does
  // not count, which the test with the taken link name relies on.
  bool HasLink(const std::u16string& link, const std::u16string& target) const {
    auto links = Links();
    return std::find(links.begin(), links.end(), std::make_pair(link, target)) != links.end();
  }
};

TEST_F(DeviceNameTest, NamesAndLinksOfALoneDevice) {
  struct Case {
    const char* what;
    const char16_t* published;  // null: no value
    ULONG use_instance;
    const char16_t* device;
    const char16_t* link;
  };
  // The device name uses number 0 and the link number 0 + 1, unless UseInstanceNumberForSymLink
  // makes both the same. A published name gets plain digits in place of its hashes, one or three;
  // without a hash, three padded digits are appended, so "modem" becomes "modem000" and an empty
  // value just "000".
  const std::vector<Case> cases = {
      {"templates", nullptr, 0, u"\\Device\\ze88mdm0", u"\\GLOBAL??\\ze88mdm1"},
      {"instance number in the link", nullptr, 1, u"\\Device\\ze88mdm0", u"\\GLOBAL??\\ze88mdm0"},
      {"one hash", u"modem#", 0, u"\\Device\\modem0", u"\\GLOBAL??\\modem1"},
      {"three hashes", u"modem###", 0, u"\\Device\\modem0", u"\\GLOBAL??\\modem1"},
      {"no hash", u"modem", 0, u"\\Device\\modem000", u"\\GLOBAL??\\modem001"},
      {"empty", u"", 0, u"\\Device\\000", u"\\GLOBAL??\\001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fwtest::Bus& bus = NewBus();
    // The registry values have to be in place before Add, which reads them while it names the
    // device.
    if (c.published) reg().SeedString(bus.driver_key, u"PublishedDeviceName", c.published);
    if (c.use_instance) reg().SeedDword(bus.driver_key, u"UseInstanceNumberForSymLink", c.use_instance);
    ASSERT_EQ(Add(bus), STATUS_SUCCESS);
    EXPECT_EQ(sim::io::DeviceName(Fdo(bus)), c.device);
    EXPECT_TRUE(HasLink(c.link, c.device));
    // Removing the device frees number 0 again, which is why each row can expect it.
    ASSERT_EQ(Remove(bus), STATUS_SUCCESS);
    EXPECT_FALSE(HasLink(c.link, c.device));
    EXPECT_TRUE(ClientDevices().empty());
  }
}

TEST_F(DeviceNameTest, BusTemplateKeepsThreeDigits) {
  // One hash in a template is not the three-hash form, so the last three characters, "us#", give
  // way to padded digits: "ze88bus#" becomes "ze88b000" for the device and "ze88b001" for the
  // link.
  descriptor().DosNameTemplate = L"\\DosDevices\\ze88bus#";
  descriptor().DeviceNameTemplate = L"\\Device\\ze88bus#";
  fwtest::Bus& bus = NewBus();
  ASSERT_EQ(Add(bus), STATUS_SUCCESS);
  EXPECT_EQ(sim::io::DeviceName(Fdo(bus)), u"\\Device\\ze88b000");
  EXPECT_TRUE(HasLink(u"\\GLOBAL??\\ze88b001", u"\\Device\\ze88b000"));
}

TEST_F(DeviceNameTest, InstanceNumbersAreKeptFromTheSecondDeviceOn) {
  fwtest::Bus& a = NewBus();
  ASSERT_EQ(Add(a), STATUS_SUCCESS);
  EXPECT_FALSE(reg().GetDword(a.driver_key, u"SavedInstanceNumber").has_value());  // a lone device keeps none
  fwtest::Bus& b = NewBus();
  ASSERT_EQ(Add(b), STATUS_SUCCESS);
  EXPECT_EQ(sim::io::DeviceName(Fdo(b)), u"\\Device\\ze88mdm1");
  // The first device's number is written when the second arrives: adding b stores 0 for a and 1
  // for b.
  EXPECT_EQ(reg().GetDword(a.driver_key, u"SavedInstanceNumber"), 0u);
  EXPECT_EQ(reg().GetDword(b.driver_key, u"SavedInstanceNumber"), 1u);

  // Device 0 goes; a new device takes the free number 0.
  ASSERT_EQ(Remove(a), STATUS_SUCCESS);
  fwtest::Bus& c = NewBus();
  ASSERT_EQ(Add(c), STATUS_SUCCESS);
  EXPECT_EQ(sim::io::DeviceName(Fdo(c)), u"\\Device\\ze88mdm0");
  EXPECT_EQ(reg().GetDword(c.driver_key, u"SavedInstanceNumber"), 0u);
}

TEST_F(DeviceNameTest, SavedNumbersAreHonouredUnlessTakenOrOutOfRange) {
  fwtest::Bus& first = NewBus();
  ASSERT_EQ(Add(first), STATUS_SUCCESS);  // 0
  struct Case {
    const char* what;
    ULONG saved;
    const char16_t* device;
    ULONG kept;
  };
  // The rows build on each other, because no device is removed. With 0 in use, 7 is taken as
  // saved; a saved 0 gives way to 1 and 0xFFFFFFFF to 2, both leaving the registry value as it
  // was; 5000 gives way to 3 and is overwritten with it. Reordering the rows changes the expected
  // names.
  const std::vector<Case> cases = {
      {"free saved number", 7, u"\\Device\\ze88mdm7", 7},
      {"taken saved number", 0, u"\\Device\\ze88mdm1", 0},
      {"negative saved number, taken", 0xFFFFFFFF, u"\\Device\\ze88mdm2", 0xFFFFFFFF},
      // Beyond the numbers the driver can hold: numbered afresh, and the new number kept.
      {"saved number out of range", 5000, u"\\Device\\ze88mdm3", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fwtest::Bus& bus = NewBus();
    reg().SeedDword(bus.driver_key, u"SavedInstanceNumber", c.saved);
    ASSERT_EQ(Add(bus), STATUS_SUCCESS);
    EXPECT_EQ(sim::io::DeviceName(Fdo(bus)), c.device);
    EXPECT_EQ(reg().GetDword(bus.driver_key, u"SavedInstanceNumber"), c.kept);
  }
  // The driver still adds devices after the out-of-range number.
  fwtest::Bus& last = NewBus();
  ASSERT_EQ(Add(last), STATUS_SUCCESS);
  // Numbers 0 to 3 and 7 are in use, so the next free one is 4.
  EXPECT_EQ(sim::io::DeviceName(Fdo(last)), u"\\Device\\ze88mdm4");
}

TEST_F(DeviceNameTest, ALinkNameTakenByAnotherFailsTheDeviceAndStaysTheOthers) {
  // This is the link name that device number 0 would get, so creating the device's link must
  // collide with it.
  UNICODE_STRING link = iotest::Us(L"\\DosDevices\\ze88mdm1");
  UNICODE_STRING other = iotest::Us(L"\\Device\\Elsewhere");
  ASSERT_EQ(IoCreateUnprotectedSymbolicLink(&link, &other), STATUS_SUCCESS);
  fwtest::Bus& bus = NewBus();
  EXPECT_FALSE(NT_SUCCESS(Add(bus)));
  EXPECT_TRUE(ClientDevices().empty());
  // Undoing the failed Add must not delete a link that the device did not create.
  EXPECT_TRUE(HasLink(u"\\GLOBAL??\\ze88mdm1", u"\\Device\\Elsewhere"));
  IoDeleteSymbolicLink(&link);
}

TEST_F(DeviceNameTest, DeletionWaitsForTheLastClose) {
  fwtest::Bus& bus = NewBus();
  ASSERT_EQ(Add(bus), STATUS_SUCCESS);
  ASSERT_EQ(Start(bus), STATUS_SUCCESS);
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(sim::io::OpenFile(u"\\??\\ze88mdm1", {}, &file), STATUS_SUCCESS);
  // Kept for comparison, to show that the same device object outlives the removal.
  PDEVICE_OBJECT fdo = Fdo(bus);
  ASSERT_EQ(Remove(bus), STATUS_SUCCESS);
  // Still there for the open handle, but without its name.
  EXPECT_EQ(ClientDevices().size(), 1u);
  EXPECT_FALSE(HasLink(u"\\GLOBAL??\\ze88mdm1", u"\\Device\\ze88mdm0"));
  EXPECT_EQ(Fdo(bus), fdo);
  // The removal has succeeded, but the client must not hear of the deletion while the file is
  // open.
  EXPECT_EQ(std::count(client().calls.begin(), client().calls.end(), "DeviceDeleted"), 0);
  // Cleanup and close still reach the driver, whose last close deletes the device.
  client().handled.clear();
  // Sends cleanup and gives up the last reference, which leads to close; the scheduler then runs
  // whatever is still queued before the checks.
  sim::io::CleanupAndRelease(file);
  scheduler().RunUntilIdle();
  // The list was emptied before the cleanup, so it shows exactly these two requests in this order.
  EXPECT_EQ(client().handled, (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  EXPECT_EQ(std::count(client().calls.begin(), client().calls.end(), "DeviceDeleted"), 1);
  EXPECT_TRUE(ClientDevices().empty());
  EXPECT_EQ(Fdo(bus), nullptr);
}

}  // namespace
