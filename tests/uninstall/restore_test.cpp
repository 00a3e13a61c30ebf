// Putting back the system settings the bus driver changed, from the records it keeps in the
// device's driver key (written here through the kernel's registry routines, in its format):
// the original where the value still holds what the bus wrote, deletion where nothing was
// there before, nothing for names it does not know.
#include "tests/uninstall/fixture.h"
#include "tests/uninstall/kernel_writer.h"

namespace uninstall_test {
namespace {

// Tests the restoration by itself: records are planted under one device's driver key, the settings
// they name are seeded in the simulated registry, ZOLVIR_RestoreSystemUpdates runs, and the
// settings are read back. A record is named by the full path of its setting, so the new-value and
// the original-value record of one setting pair up by sharing a name. The last suite hands names
// straight to ZOLVIR_RestoreSystemValue, without any records, to pin which targets are accepted.
const char16_t kDriverKey[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{36FC9E60-C465-11CF-8056-444553540000}\\0007";
// The same key as kDriverKey, given from below Class in narrow characters, as
// ZOLVIR_RestoreSystemUpdates takes it. The two must change together, or the records are written
// under one key and looked for under another.
const char kDriverKeyName[] = "{36FC9E60-C465-11CF-8056-444553540000}\\0007";
const char16_t kTcp[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const char16_t kMstcp[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";

// The result is one value name with backslashes in it, not a path of subkeys: for kTcp and
// TcpWindowSize it ends in "\Tcpip\Parameters\TcpWindowSize".
std::u16string Record(const char16_t* key, const char16_t* value) {
  return std::u16string(key) + u"\\" + value;
}

class RestoreTest : public UninstallTest {
 protected:
  // What the bus wrote. The restoration compares it with the setting's present value when there is
  // also an original to put back.
  void NewRecord(const std::u16string& name, ULONG value) {
    ASSERT_TRUE(KernelWriteDword((std::u16string(kDriverKey) + u"\\SystemUpdates_NewValues").c_str(),
                                 name.c_str(), value));
  }
  // What the setting held before the bus changed it. A test that leaves this out stands for a
  // setting that did not exist before.
  void OriginalRecord(const std::u16string& name, ULONG value) {
    ASSERT_TRUE(KernelWriteDword(
        (std::u16string(kDriverKey) + u"\\SystemUpdates_OriginalValues").c_str(), name.c_str(), value));
  }
  // Decimal digits without a terminating NUL, as the bus driver records a REG_SZ number.
  void DigitsRecord(const char16_t* subkey, const std::u16string& name, const std::u16string& digits) {
    // The length is in bytes, two for each UTF-16 digit and none for a terminator: "8192" is
    // stored as 8 bytes.
    ASSERT_TRUE(KernelWriteValue((std::u16string(kDriverKey) + u"\\" + subkey).c_str(), name.c_str(),
                                 REG_SZ, digits.data(), (ULONG)(digits.size() * 2)));
  }
  // Returns the status that ended the walk over the records, so ERROR_NO_MORE_ITEMS is the normal
  // end and not a failure.
  LSTATUS Restore(int os = ZOLVIR_OS_WIN7_X64) {
    ZOLVIR_UNINSTALL_CONTEXT context = MakeContext(os);
    return ZOLVIR_RestoreSystemUpdates(&context, kDriverKeyName, 0);
  }
  std::optional<uint32_t> Dword(const char16_t* key, const char16_t* name) {
    return sys().registry().GetDword(key, name);
  }
};

TEST_F(RestoreTest, OriginalComesBackWhereTheValueIsStillTheBussOwn) {
  sys().registry().SeedDword(kTcp, u"GlobalMaxTcpWindowSize", 65535);
  NewRecord(Record(kTcp, u"GlobalMaxTcpWindowSize"), 65535);
  OriginalRecord(Record(kTcp, u"GlobalMaxTcpWindowSize"), 8192);
  // The setting holds 65535, the same as the new-value record, so it still counts as the bus's own
  // and 8192 goes back.
  EXPECT_EQ(Restore(), ERROR_NO_MORE_ITEMS);
  auto value = sys().registry().Get(kTcp, u"GlobalMaxTcpWindowSize");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, (ULONG)REG_DWORD);
  EXPECT_EQ(Dword(kTcp, u"GlobalMaxTcpWindowSize"), 8192u);
  // The records themselves stay: they go with the driver key.
  EXPECT_TRUE(sys().registry().KeyExists(std::u16string(kDriverKey) + u"\\SystemUpdates_NewValues"));
}

TEST_F(RestoreTest, DigitsRecordsRestoreTheTextWithoutTerminator) {
  std::u16string name = Record(kMstcp, u"DefaultRcvWindow");
  std::u16string now = u"32768";
  // The pointers are to bytes, so + 10 covers the five UTF-16 digits of "32768" and leaves the
  // terminator out, the same bytes as in the record.
  sys().registry().Seed(kMstcp, u"DefaultRcvWindow", REG_SZ,
                        std::vector<uint8_t>((const uint8_t*)now.data(), (const uint8_t*)now.data() + 10));
  DigitsRecord(u"SystemUpdates_NewValues", name, u"32768");
  DigitsRecord(u"SystemUpdates_OriginalValues", name, u"8192");
  Restore(ZOLVIR_OS_WINXP);
  auto value = sys().registry().Get(kMstcp, u"DefaultRcvWindow");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, (ULONG)REG_SZ);
  // Four digits make exactly 8 bytes, low byte first; a terminator added on the way back would
  // make it 10.
  EXPECT_EQ(value->data, (std::vector<uint8_t>{'8', 0, '1', 0, '9', 0, '2', 0}));
}

// The setting holds 131072 while the record says 65535, so the original 8192 must not overwrite
// the later choice.
TEST_F(RestoreTest, ValueTheUserChangedSinceStays) {
  sys().registry().SeedDword(kTcp, u"GlobalMaxTcpWindowSize", 131072);
  NewRecord(Record(kTcp, u"GlobalMaxTcpWindowSize"), 65535);
  OriginalRecord(Record(kTcp, u"GlobalMaxTcpWindowSize"), 8192);
  Restore();
  EXPECT_EQ(Dword(kTcp, u"GlobalMaxTcpWindowSize"), 131072u);
}

TEST_F(RestoreTest, ValueWithoutOriginalIsDeleted) {
  sys().registry().SeedDword(kTcp, u"GlobalMaxTcpWindowSize", 65535);
  // Holds 1, not the recorded 0x10000, to show that the comparison that protects a changed value
  // does not apply when there is no original.
  sys().registry().SeedDword(kTcp, u"TcpWindowSize", 1);
  NewRecord(Record(kTcp, u"GlobalMaxTcpWindowSize"), 65535);
  NewRecord(Record(kTcp, u"TcpWindowSize"), 0x10000);
  // An original for the other setting makes the originals' key exist, so TcpWindowSize lacks just
  // its own record; the next test covers the key missing altogether.
  OriginalRecord(Record(kTcp, u"GlobalMaxTcpWindowSize"), 8192);
  Restore();
  EXPECT_EQ(Dword(kTcp, u"GlobalMaxTcpWindowSize"), 8192u);
  EXPECT_FALSE(sys().registry().Get(kTcp, u"TcpWindowSize")) << "deleted whatever it held";
}

TEST_F(RestoreTest, WithoutTheOriginalsKeyEveryTargetIsDeleted) {
  sys().registry().SeedDword(kTcp, u"GlobalMaxTcpWindowSize", 65535);
  NewRecord(Record(kTcp, u"GlobalMaxTcpWindowSize"), 65535);
  Restore();
  EXPECT_FALSE(sys().registry().Get(kTcp, u"GlobalMaxTcpWindowSize"));
}

TEST_F(RestoreTest, OriginalThatCannotBeReadLeavesTheTarget) {
  sys().registry().SeedDword(kTcp, u"GlobalMaxTcpWindowSize", 65535);
  NewRecord(Record(kTcp, u"GlobalMaxTcpWindowSize"), 65535);
  OriginalRecord(Record(kTcp, u"GlobalMaxTcpWindowSize"), 8192);
  // Only the originals' key is made to fail, so the new-value record is still read. A failed read
  // must not pass for a missing original, which would delete the setting.
  sys().registry().InjectFault(sim::RegOp::kQueryValue,
                               std::u16string(kDriverKey) + u"\\SystemUpdates_OriginalValues",
                               STATUS_INSUFFICIENT_RESOURCES, -1);
  Restore();
  sys().registry().ClearFaults();
  EXPECT_EQ(Dword(kTcp, u"GlobalMaxTcpWindowSize"), 65535u);
  // Nor when the originals' key is there but cannot be opened.
  sys().registry().SetAccessRule(std::u16string(kDriverKey) + u"\\SystemUpdates_OriginalValues",
                                 sim::RegCaller::kUser, sim::RegKey::kDenyAnyOpen);
  // The faults are cleared by now, so the denied open alone is tested. It must be told apart from
  // an absent key, after which the target is deleted.
  Restore();
  EXPECT_EQ(Dword(kTcp, u"GlobalMaxTcpWindowSize"), 65535u);
}

// The Tcpip key is never seeded here. The walk still reaches its normal end, and the restoration
// must not create the key.
TEST_F(RestoreTest, RecordOfAGoneKeyDoesNothing) {
  NewRecord(Record(kTcp, u"GlobalMaxTcpWindowSize"), 65535);
  EXPECT_EQ(Restore(), ERROR_NO_MORE_ITEMS);
  EXPECT_FALSE(sys().registry().KeyExists(kTcp));
}

// With no records written there is nothing to walk, and the failed open is returned in place of
// ERROR_NO_MORE_ITEMS.
TEST_F(RestoreTest, KeyWithoutRecordsGivesTheOpenStatus) {
  EXPECT_EQ(Restore(), ERROR_FILE_NOT_FOUND);
}

struct NameCase {
  const char* name;
  LSTATUS status;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class RecordNameTest : public RestoreTest, public ::testing::WithParamInterface<NameCase> {};

// Names are outside input: only the values the bus driver changes can be restored or deleted.
TEST_P(RecordNameTest, OnlyKnownTargetsAreTouched) {
  sys().registry().SeedDword(u"\\Registry\\Machine\\SOFTWARE\\Other", u"Value", 7);
  // The target of the one name in the list that is expected to succeed; without it that case would
  // find nothing to delete.
  sys().registry().SeedDword(kTcp, u"TcpWindowSize", 7);
  ZOLVIR_UNINSTALL_CONTEXT context = MakeContext(ZOLVIR_OS_WIN7_X64);
  // Equal to what both seeded values hold, so a refused value is spared because of its name and
  // not because its data differs.
  DWORD data = 7;
  // REG_NONE with no data stands for "no original", which makes an accepted name a deletion, the
  // most harmful outcome a wrongly accepted name could have.
  EXPECT_EQ(ZOLVIR_RestoreSystemValue(&context, GetParam().name, REG_DWORD, (const BYTE*)&data, 4,
                                      REG_NONE, nullptr, 0),
            GetParam().status);
  EXPECT_EQ(Dword(u"\\Registry\\Machine\\SOFTWARE\\Other", u"Value"), 7u);
}

// ERROR_PATH_NOT_FOUND marks a refused name: too few parts, a wrong root, or a well-formed path to
// a value the bus does not change. The upper-case name shows that case is ignored. The last name
// is accepted, but its value was never seeded, hence the different ERROR_FILE_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Names, RecordNameTest,
    ::testing::Values(NameCase{"\\Registry\\Machine\\Value", ERROR_PATH_NOT_FOUND},
                      NameCase{"\\Registry\\Software\\Key\\Value", ERROR_PATH_NOT_FOUND},
                      NameCase{"\\Registry\\Machine\\", ERROR_PATH_NOT_FOUND},
                      NameCase{"Machine\\SOFTWARE\\Other\\Value", ERROR_PATH_NOT_FOUND},
                      NameCase{"\\Registry\\Machine\\SOFTWARE\\Other\\Value", ERROR_PATH_NOT_FOUND},
                      NameCase{"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\"
                               "Parameters\\TcpWindowSize",
                               ERROR_SUCCESS},
                      NameCase{"\\Registry\\User\\S-1-5-21-1\\Software\\Microsoft\\Windows\\"
                               "CurrentVersion\\Media Center\\EnableTelephonyNotifications",
                               ERROR_FILE_NOT_FOUND}));

}  // namespace
}  // namespace uninstall_test
