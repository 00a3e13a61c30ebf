// System-setting fixes and their records, read back as the uninstaller reads them: one value per
// changed system value under SystemUpdates_NewValues, and under SystemUpdates_OriginalValues
// where a value was there before, named by the value's absolute path.
#include "tests/ze88bus/bus_fixture.h"

namespace bustest {
namespace {

using sim::RegValue;

const std::u16string kTcpip(sim::kTcpipParametersKey);
const std::u16string kMstcp(sim::kMstcpKey);
// The service key lies below the Media Center key, so deleting that tree takes UseTelephony away
// with it.
const std::u16string kService = std::u16string(sim::kMediaCenterKey) + u"\\Service";

// Gives the value as a REG_DWORD is stored, low byte first: 8192 (0x2000) becomes 00 20 00 00.
sim::usb::Bytes Dword(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// Widens each character to two bytes, low byte first, and adds no terminator. A caller that wants
// one appends '\0' itself, so "8192" with it and "65535" without it both come to 10 bytes.
sim::usb::Bytes Digits(const std::string& s) {
  sim::usb::Bytes b;
  for (char c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
  }
  return b;
}

class FixesTest : public BusTest {
 protected:
  // `which` completes the key name and is either NewValues or OriginalValues. `name` is a whole
  // registry path used as one value name, backslashes included.
  std::optional<RegValue> Record(const Plugged& p, const char16_t* which, const std::u16string& name) {
    return reg().Get(DriverKey(p) + u"\\SystemUpdates_" + which, name);
  }
  std::vector<std::u16string> Records(const Plugged& p, const char16_t* which) {
    return reg().ValueNames(DriverKey(p) + u"\\SystemUpdates_" + which);
  }
  // Compares the type as well as the bytes. On a missing value ASSERT_TRUE leaves only this
  // helper, before the dereferences, and the calling test carries on.
  void Expect(const std::optional<RegValue>& v, ULONG type, const sim::usb::Bytes& data) {
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, type);
    EXPECT_EQ(v->data, data);
  }
};

// Runs the minimum-value fix against absent, smaller, equal and larger values of several types.
// The original is recorded in the type that is written, not the type found: the binary bytes 00 20
// read as 0x2000, so the record holds the REG_DWORD 8192.
TEST_F(FixesTest, TcpWindowRaisedToTheMinimumByVersionCode) {
  struct Case {
    const char* name;
    int32_t code;
    std::optional<RegValue> before;  // GlobalMaxTcpWindowSize / DefaultRcvWindow
    bool changed;
    ULONG type;
    sim::usb::Bytes after, original;  // original empty: no record
  } cases[] = {
      {"4, absent", 4, std::nullopt, true, REG_DWORD, Dword(65535), {}},
      {"4, 8192", 4, RegValue{u"", REG_DWORD, Dword(8192)}, true, REG_DWORD, Dword(65535), Dword(8192)},
      {"5, already 65535", 5, RegValue{u"", REG_DWORD, Dword(65535)}, false, 0, {}, {}},
      {"4, larger", 4, RegValue{u"", REG_DWORD, Dword(131072)}, false, 0, {}, {}},
      {"4, a decimal string recorded in the written type", 4, RegValue{u"", REG_SZ, Digits(std::string("8192") + '\0')},
       true, REG_DWORD, Dword(65535), Dword(8192)},
      {"4, two bytes of binary", 4, RegValue{u"", REG_BINARY, {0x00, 0x20}}, true, REG_DWORD, Dword(65535), Dword(8192)},
      {"2, REG_SZ 8192", 2, RegValue{u"", REG_SZ, Digits(std::string("8192") + '\0')}, true, REG_SZ, Digits("65535"),
       Digits("8192")},
      {"3, absent", 3, std::nullopt, true, REG_DWORD, Dword(65535), {}},
      {"6: no fix", 6, std::nullopt, false, 0, {}, {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetVersion(c.code);
    // Codes 2 and 3 are checked at DefaultRcvWindow under the Mstcp key, the others at
    // GlobalMaxTcpWindowSize under the Tcpip key. Code 6 looks at the latter to show that it stays
    // unwritten.
    bool nine_x = c.code == 2 || c.code == 3;
    const std::u16string& key = nine_x ? kMstcp : kTcpip;
    const std::u16string value = nine_x ? u"DefaultRcvWindow" : u"GlobalMaxTcpWindowSize";
    // The tree goes first so that a 65535 written by an earlier case cannot pass for this case's
    // starting value. The case's own value is seeded last, over the system defaults, and all of it
    // before Plug, which is when the fix runs.
    reg().DeleteTree(key);  // as the system of this code ships it
    sim::SeedSystemValues(reg(), {c.code});
    if (c.before) reg().Seed(key, value, c.before->type, c.before->data);
    driver_values = {DriverKeyValue::Dword(u"", u"ZOLV_TCPWindowSizeFix_MinValue", 65535)};
    char16_t serial[] = u"ZE88000000000A";
    serial[13] = static_cast<char16_t>(u'A' + i++);
    Plugged& p = Plug("handset", {}, serial);
    EXPECT_EQ(Started(p), c.code != 1);
    std::u16string name = key + u"\\" + value;
    // An unchanged value must leave neither kind of record, otherwise the uninstaller would undo
    // something that was never done.
    if (!c.changed) {
      EXPECT_TRUE(Records(p, u"NewValues").empty());
      EXPECT_TRUE(Records(p, u"OriginalValues").empty());
      if (c.before) Expect(reg().Get(key, value), c.before->type, c.before->data);
    } else {
      Expect(reg().Get(key, value), c.type, c.after);
      Expect(Record(p, u"NewValues", name), c.type, c.after);
      // With no value there before, the missing original is what tells the uninstaller that there
      // is nothing to put back.
      if (c.original.empty()) {
        EXPECT_FALSE(Record(p, u"OriginalValues", name).has_value());
      } else {
        Expect(Record(p, u"OriginalValues", name), c.type, c.original);
      }
    }
    Unplug(p);
  }
}

// Unlike the minimum, the override also replaces a larger value: 0x20000 drops to 0x10000. The
// second handset is plugged in with the same driver values still set, so only the change to code 6
// explains why 0x30000 stays.
TEST_F(FixesTest, OverrideLowersTcpWindowSizeOnCodesFourAndFive) {
  SetVersion(5);
  reg().SeedDword(kTcpip, u"TcpWindowSize", 0x20000);
  driver_values = {DriverKeyValue::Dword(u"", u"ZOLV_TcpWindowSize_Override", 0x10000)};
  Plugged& p = Plug("handset");
  std::u16string name = kTcpip + u"\\TcpWindowSize";
  EXPECT_EQ(reg().GetDword(kTcpip, u"TcpWindowSize"), 0x10000u);
  Expect(Record(p, u"NewValues", name), REG_DWORD, Dword(0x10000));
  Expect(Record(p, u"OriginalValues", name), REG_DWORD, Dword(0x20000));
  Unplug(p);
  SetVersion(6);
  reg().SeedDword(kTcpip, u"TcpWindowSize", 0x30000);
  Plugged& q = Plug("handset", {}, u"ZE880000000002");
  EXPECT_EQ(reg().GetDword(kTcpip, u"TcpWindowSize"), 0x30000u);
  EXPECT_TRUE(Records(q, u"NewValues").empty());
}

// Text that does not parse must not be treated like an absent value, which would be written as
// 65535. The addition still succeeds.
TEST_F(FixesTest, AValueThatIsThereButNoNumberIsLeftAlone) {
  SetVersion(4);
  reg().SeedString(kTcpip, u"GlobalMaxTcpWindowSize", u"large");
  driver_values = {DriverKeyValue::Dword(u"", u"ZOLV_TCPWindowSizeFix_MinValue", 65535)};
  Plugged& p = Plug("handset");
  EXPECT_TRUE(Started(p));
  EXPECT_EQ(reg().GetString(kTcpip, u"GlobalMaxTcpWindowSize"), u"large");
  EXPECT_TRUE(Records(p, u"NewValues").empty());
}

TEST_F(FixesTest, ASecondAdditionLeavesTheFirstRecords) {
  SetVersion(4);
  reg().SeedDword(kTcpip, u"GlobalMaxTcpWindowSize", 8192);
  driver_values = {DriverKeyValue::Dword(u"", u"ZOLV_TCPWindowSizeFix_MinValue", 65535)};
  Plugged& p = Plug("handset");
  std::u16string name = kTcpip + u"\\GlobalMaxTcpWindowSize";
  // Disabled and enabled again: a second AddDevice on the same driver key, the value raised.
  ASSERT_EQ(pnp().Disable(p.devnode), STATUS_SUCCESS);
  ASSERT_EQ(pnp().Enable(p.devnode), STATUS_SUCCESS);
  // The value already stands at 65535 on this second pass, so nothing is changed or recorded.
  // Recording again would put 65535 in place of the original 8192, and the uninstaller could no
  // longer restore it.
  ASSERT_TRUE(Started(p));
  Expect(Record(p, u"OriginalValues", name), REG_DWORD, Dword(8192));
  Expect(Record(p, u"NewValues", name), REG_DWORD, Dword(65535));
  EXPECT_EQ(Records(p, u"NewValues").size(), 1u);
  // Set back by the user and raised again: recorded anew with the user's value.
  reg().SeedDword(kTcpip, u"GlobalMaxTcpWindowSize", 4096);
  // 4096 is below the minimum again, so this pass does write, and the original moves from 8192 to
  // 4096, the user's latest choice.
  ASSERT_EQ(pnp().Disable(p.devnode), STATUS_SUCCESS);
  ASSERT_EQ(pnp().Enable(p.devnode), STATUS_SUCCESS);
  Expect(Record(p, u"OriginalValues", name), REG_DWORD, Dword(4096));
}

TEST_F(FixesTest, MediaCenterTelephonySwitchedOffPerUserAndForTheMachine) {
  driver_values = {DriverKeyValue::Dword(u"", u"ZOLV_MCECIDFix", 6)};
  Plugged& p = Plug("handset");
  ASSERT_TRUE(Started(p));
  const std::u16string tail = u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";
  std::vector<std::u16string> users = reg().SubkeyNames(sim::kRegistryUser);
  // Guards the loop below from passing because there were hives too few to check.
  ASSERT_GE(users.size(), 5u);
  int recorded = 0;
  for (const auto& user : users) {
    std::u16string key = std::u16string(sim::kRegistryUser) + u"\\" + user + tail;
    auto value = reg().GetDword(key, u"EnableTelephonyNotifications");
    if (!value) continue;  // a hive without the Software\...\CurrentVersion path
    EXPECT_EQ(*value, 0u) << sim::RegNarrow(user);
    Expect(Record(p, u"NewValues", key + u"\\EnableTelephonyNotifications"), REG_DWORD, Dword(0));
    recorded++;
  }
  // Hives without the path are skipped above, so this count makes sure that enough of them really
  // were switched off and recorded.
  EXPECT_GE(recorded, 4);
  // The interactive user had it on: that one has an original.
  std::u16string mine = std::u16string(sim::kRegistryUser) + u"\\" + std::u16string(sim::kDefaultUserSid) + tail;
  Expect(Record(p, u"OriginalValues", mine + u"\\EnableTelephonyNotifications"), REG_DWORD, Dword(1));
  EXPECT_EQ(reg().GetDword(kService, u"UseTelephony"), 0u);
  Expect(Record(p, u"OriginalValues", kService + u"\\UseTelephony"), REG_DWORD, Dword(1));
}

TEST_F(FixesTest, MediaCenterFixNeedsTheKeyAndOneUser) {
  // No Media Center key: nothing at all.
  reg().DeleteTree(std::u16string(sim::kMediaCenterKey));
  driver_values = {DriverKeyValue::Dword(u"", u"ZOLV_MCECIDFix", 6)};
  Plugged& p = Plug("handset");
  EXPECT_TRUE(Started(p));
  EXPECT_TRUE(Records(p, u"NewValues").empty());
  Unplug(p);
  // The key is there but every per-user write fails: the machine-wide value is not written.
  sim::SeedSystemValues(reg());
  // The fault is limited to the per-user value name, so a write of UseTelephony would still get
  // through. Its staying at 1 therefore shows that the write was not attempted.
  reg().InjectFault(sim::RegOp::kSetValue, u"", STATUS_ACCESS_DENIED, -1, u"EnableTelephonyNotifications");
  Plugged& q = Plug("handset", {}, u"ZE880000000002");
  EXPECT_TRUE(Started(q));
  EXPECT_EQ(reg().GetDword(kService, u"UseTelephony"), 1u);
  EXPECT_TRUE(Records(q, u"NewValues").empty());
  reg().ClearFaults();
}

// The two rejected identifiers come before the accepted one, because a successful pass sets
// UseTelephony to 0 and the checks for an untouched 1 would then fail.
TEST_F(FixesTest, AnIdentTooLongEndsTheProbe) {
  reg().SeedString(sim::kMediaCenterKey, u"Ident", u"123456789012345");  // 15 characters
  driver_values = {DriverKeyValue::Dword(u"", u"ZOLV_MCECIDFix", 4)};
  Plugged& p = Plug("handset");
  EXPECT_EQ(reg().GetDword(kService, u"UseTelephony"), 1u);
  Unplug(p);
  reg().SeedDword(sim::kMediaCenterKey, u"Ident", 5);  // a number where a string belongs
  Plugged& q = Plug("handset", {}, u"ZE880000000002");
  EXPECT_EQ(reg().GetDword(kService, u"UseTelephony"), 1u);
  Unplug(q);
  reg().SeedString(sim::kMediaCenterKey, u"Ident", u"12345678901234");  // 14 fit
  EXPECT_TRUE(Started(Plug("handset", {}, u"ZE880000000003")));
  EXPECT_EQ(reg().GetDword(kService, u"UseTelephony"), 0u);
}

// The user name, the Media Center path and the value name with its backslash make 200 + 55 + 29 =
// 284 characters, even before the registry root is counted. A change without a record could not be
// undone, so that hive keeps its 1.
TEST_F(FixesTest, AChangeThatCannotBeRecordedUnderItsNameIsNotMade) {
  // A user hive whose path with the Media Center key is longer than a record name holds.
  std::u16string longUser(200, u'7');
  std::u16string key = std::u16string(sim::kRegistryUser) + u"\\" + longUser +
                       u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";
  reg().SeedDword(key, u"EnableTelephonyNotifications", 1);
  driver_values = {DriverKeyValue::Dword(u"", u"ZOLV_MCECIDFix", 2)};
  Plugged& p = Plug("handset");
  EXPECT_EQ(reg().GetDword(key, u"EnableTelephonyNotifications"), 1u);
  for (const auto& name : Records(p, u"NewValues")) EXPECT_EQ(name.find(longUser), std::u16string::npos);
  // The other hives are still changed and recorded: one name that is too long does not end the
  // whole fix.
  EXPECT_FALSE(Records(p, u"NewValues").empty());
}

TEST_F(FixesTest, RecordKeysThatCannotBeMadeLeaveTheSystemValueAndTheAddition) {
  SetVersion(4);
  reg().SeedDword(kTcpip, u"GlobalMaxTcpWindowSize", 8192);
  driver_values = {DriverKeyValue::Dword(u"", u"ZOLV_TCPWindowSizeFix_MinValue", 65535)};
  // The path of the record key depends on the device's driver key, which is taken from the
  // devnode, so the fault is injected from this hook and not ahead of Plug.
  on_driver_key = [this](sim::Devnode* node) {
    reg().InjectFault(sim::RegOp::kCreate, node->DriverKeyPath() + u"\\SystemUpdates_NewValues", STATUS_ACCESS_DENIED, -1);
  };
  Plugged& p = Plug("handset");
  EXPECT_TRUE(Started(p));
  // The value stays at 8192 although it is below the minimum, since a raise that leaves no record
  // could not be reversed. The device starts all the same.
  EXPECT_EQ(reg().GetDword(kTcpip, u"GlobalMaxTcpWindowSize"), 8192u);
  reg().ClearFaults();
}

}  // namespace
}  // namespace bustest
