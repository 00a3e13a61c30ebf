// Registry parameters: the type and size rules of a single value, the table reader, device
// DWORDs and strings through the device's keys, and the counted-string helpers.
#include <string>
#include <vector>

#include "platform/kernel/sim/registry.h"
#include "tests/support/sim_test.h"
#include "platform/kernel/sim/exports.h"
#include "platform/kernel/sim/pnp.h"
#include "usbframework/zolvusb.h"

namespace {


// Seeds values of many types and sizes into a simulated device's registry keys, reads them back
// through the library and compares status, value and allocation. Some calls take an open key
// handle from OpenKey, others take the PDO and find the key themselves, and both reach the same
// driver key. SetUp must have plugged the device first, as the key paths and the PDO come from its
// devnode. Blocks and strings handed back belong to the test, which frees them to the pool.
class RegistryTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A root-enumerated device whose driver is installed but not present: the installation
    // made its driver key, and its PDO is the one the PnP manager opens keys for.
    sim::PnpManager& pnp = machine().Get<sim::PnpManager>();
    pnp.Install({u"ROOT\\ZE88REGISTRY", u"ze88absent", sim::kClassGuidModem, u"Modem", {}});
    sim::RootDevice device;
    device.device_id = u"ROOT\\ZE88REGISTRY";
    devnode_ = pnp.Plug(std::move(device));
    ASSERT_NE(devnode_, nullptr);
    key_ = devnode_->DriverKeyPath();
    hw_key_ = devnode_->HardwareKeyPath();
    ASSERT_FALSE(key_.empty());
    reg().CreatePath(hw_key_);
  }
  sim::Registry& reg() { return machine().Get<sim::Registry>(); }
  PDEVICE_OBJECT pdo() { return devnode_->pdo; }
  HANDLE OpenKey() {
    // The caller closes the handle. It stays null if the open fails, since EXPECT lets the test go
    // on.
    HANDLE h = nullptr;
    std::u16string path(key_);
    // Both lengths are in bytes, two for each UTF-16 unit, and leave out the terminator. The local
    // copy gives a writable buffer and needs to live only until ZwOpenKey returns.
    UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                        reinterpret_cast<PWSTR>(path.data())};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_SUCCESS);
    return h;
  }
  sim::Devnode* devnode_ = nullptr;
  std::u16string key_;    // the device's driver key
  std::u16string hw_key_;  // its hardware key
};

struct DwordCase {
  const char* what;
  ULONG type;
  std::vector<uint8_t> data;
  // STATUS_BUFFER_OVERFLOW stands for "some failure" here: the loop then accepts any failing
  // status. Other values must match exactly.
  NTSTATUS status;
  ULONG value;
};

TEST_F(RegistryTest, DwordValueTypeAndSizeRules) {
  // Multi-byte data is little-endian, so {0x10, 0x27} is 0x2710, or 10000. Binary values shorter
  // than four bytes are widened with zeros, and longer ones give only their first four bytes,
  // which is why 4 and 8 bytes have the same result.
  const std::vector<DwordCase> cases = {
      {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, STATUS_SUCCESS, 0x12345678},
      {"long dword takes 4 bytes", REG_DWORD, {1, 0, 0, 0, 9, 9}, STATUS_SUCCESS, 1},
      {"short dword", REG_DWORD, {1, 2, 3}, STATUS_UNSUCCESSFUL, 0},
      {"binary of 1", REG_BINARY, {0x7F}, STATUS_SUCCESS, 0x7F},
      {"binary of 2", REG_BINARY, {0x10, 0x27}, STATUS_SUCCESS, 10000},
      {"binary of 4", REG_BINARY, {1, 2, 3, 4}, STATUS_SUCCESS, 0x04030201},
      {"binary of 8", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}, STATUS_SUCCESS, 0x04030201},
      {"empty binary", REG_BINARY, {}, STATUS_UNSUCCESSFUL, 0},
      {"string", REG_SZ, {'1', 0, 0, 0}, STATUS_UNSUCCESSFUL, 0},
      {"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, STATUS_UNSUCCESSFUL, 0},
      // Its full information no longer fits the 128-byte buffer: a read error.
      {"oversized binary", REG_BINARY, std::vector<uint8_t>(120, 1), STATUS_BUFFER_OVERFLOW, 0},
  };
  for (const DwordCase& c : cases) {
    reg().Seed(key_, u"Value", c.type, c.data);
    HANDLE h = OpenKey();
    // A start value that no row expects, so a call that reports success without storing anything
    // is caught.
    ULONG value = 0xDEADBEEF;
    NTSTATUS status = ZOLVUSB_ReadDwordValue(h, L"Value", &value);
    ZwClose(h);
    // For the 120-byte row the full information is a 20-byte header, 10 bytes for the name "Value"
    // and the data, 150 bytes in all against a buffer of 128.
    if (c.status == STATUS_BUFFER_OVERFLOW) {
      EXPECT_FALSE(NT_SUCCESS(status)) << c.what;
    } else {
      EXPECT_EQ(status, c.status) << c.what;
    }
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(value, c.value) << c.what;
    }
  }
  HANDLE h = OpenKey();
  ULONG value = 0;
  // An absent value has its own status, distinct from the STATUS_UNSUCCESSFUL of a wrong type, so
  // callers can tell the two apart.
  EXPECT_EQ(ZOLVUSB_ReadDwordValue(h, L"Missing", &value), STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(h);
}

TEST_F(RegistryTest, ParameterTableTakesDefaultsForAbsentValuesAndFailsOnOthers) {
  reg().SeedDword(key_, u"MinimumIntPipeInterval", 64);
  reg().Seed(key_, u"SSIdleDetectionInterval", REG_BINARY, {0x10, 0x27});
  PZOLVUSB_PARAMETER block = nullptr;
  ASSERT_EQ(ZOLVUSB_ReadDeviceParameters(&block, ZOLVUSB_FrameworkParameterTable, ZOLVUSB_PARAM_COUNT, pdo()),
            STATUS_SUCCESS);
  EXPECT_EQ(block[ZOLVUSB_PARAM_MINIMUM_INT_PIPE_INTERVAL].Value, 64u);
  EXPECT_TRUE(block[ZOLVUSB_PARAM_MINIMUM_INT_PIPE_INTERVAL].Present);
  EXPECT_EQ(block[ZOLVUSB_PARAM_SS_IDLE_DETECTION_INTERVAL].Value, 10000u);
  // The value read does not overwrite the default: Value is 10000 while Default still says 5000.
  EXPECT_EQ(block[ZOLVUSB_PARAM_SS_IDLE_DETECTION_INTERVAL].Default, 5000u);
  // Absent from the key, so Value comes from the default and Present stays false; callers can tell
  // a default from a stored value.
  EXPECT_EQ(block[ZOLVUSB_PARAM_REMOVABLE_CHILDREN].Value, 1u);
  EXPECT_FALSE(block[ZOLVUSB_PARAM_REMOVABLE_CHILDREN].Present);
  EXPECT_EQ(block[ZOLVUSB_PARAM_DEVICE_WATCHDOG_INTERVAL].Value, 1000u);
  ExFreePool(block);

  // A value of another type fails the whole table; the block read so far stays with the caller.
  reg().SeedString(key_, u"Configuration", u"1");
  block = nullptr;
  EXPECT_EQ(ZOLVUSB_ReadDeviceParameters(&block, ZOLVUSB_FrameworkParameterTable, ZOLVUSB_PARAM_COUNT, pdo()),
            STATUS_UNSUCCESSFUL);
  // Unlike most failures, this one hands back a block, so a caller must free it even when the
  // status is an error.
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[ZOLVUSB_PARAM_MINIMUM_INT_PIPE_INTERVAL].Value, 64u);
  ExFreePool(block);

  HANDLE h = OpenKey();
  // A bogus non-null pointer shows that the routine itself clears the output before it refuses a
  // count of 0.
  block = reinterpret_cast<PZOLVUSB_PARAMETER>(1);
  EXPECT_EQ(ZOLVUSB_ReadParameterTable(&block, ZOLVUSB_FrameworkParameterTable, 0, h), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(block, nullptr);
  pool().FailNth(1);
  EXPECT_EQ(ZOLVUSB_ReadParameterTable(&block, ZOLVUSB_FrameworkParameterTable, 3, h), STATUS_INSUFFICIENT_RESOURCES);
  ZwClose(h);
}

TEST_F(RegistryTest, MissingKeyRoutineFailsTheTableButCountsAsAbsentForOneValue) {
  sim::Exports::Of(machine()).MakeMissing(sim::ExportRoutine::kIoOpenDeviceRegistryKey);
  PZOLVUSB_PARAMETER block = nullptr;
  EXPECT_FALSE(NT_SUCCESS(
      ZOLVUSB_ReadDeviceParameters(&block, ZOLVUSB_FrameworkParameterTable, ZOLVUSB_PARAM_COUNT, pdo())));
  // The key could not be opened, so no block was made and there is nothing to free, in contrast to
  // a failure on a value.
  EXPECT_EQ(block, nullptr);
  ULONG v = 0;
  EXPECT_FALSE(NT_SUCCESS(ZOLVUSB_ReadDeviceDword(pdo(), PLUGPLAY_REGKEY_DRIVER, L"X", &v)));
}

TEST_F(RegistryTest, WriteDwordThenDeleteIt) {
  const ULONG seven = 7;
  ASSERT_EQ(ZOLVUSB_WriteDeviceDword(pdo(), PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", &seven), STATUS_SUCCESS);
  // Looks into the registry directly, so the write is proved without relying on the library's own
  // read.
  EXPECT_EQ(reg().GetDword(key_, u"SavedInstanceNumber"), 7u);
  ULONG v = 0;
  EXPECT_EQ(ZOLVUSB_ReadDeviceDword(pdo(), PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 7u);
  // A null data pointer means delete, which is why the value is passed by address.
  ASSERT_EQ(ZOLVUSB_WriteDeviceDword(pdo(), PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ZOLVUSB_ReadDeviceDword(pdo(), PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", &v),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

// Reads up to the first NUL, so the string must be terminated.
std::u16string Wide(PCWSTR s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }

TEST_F(RegistryTest, DeviceStringAlwaysComesBackTerminated) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::u16string expected;
  };
  // The odd row holds three bytes: the last one is half a character, and a zero completes it to
  // 'o'. The empty row must still give an allocated string holding just the NUL.
  const std::vector<Case> cases = {
      {"with NUL", {'m', 0, 'o', 0, 0, 0}, u"mo"},
      {"without NUL", {'m', 0, 'o', 0}, u"mo"},
      {"odd length", {'m', 0, 'o'}, u"mo"},
      {"empty", {}, u""},
  };
  for (const Case& c : cases) {
    reg().Seed(key_, u"PublishedDeviceName", REG_SZ, c.data);
    PWSTR text = nullptr;
    ASSERT_EQ(ZOLVUSB_ReadDeviceString(pdo(), PLUGPLAY_REGKEY_DRIVER, L"PublishedDeviceName", &text), STATUS_SUCCESS)
        << c.what;
    // Every byte up to and including the NUL lies inside the allocation.
    EXPECT_GE(pool().SizeOf(text), (c.expected.size() + 1) * 2) << c.what;
    EXPECT_EQ(Wide(text), c.expected) << c.what;
    ExFreePool(text);
  }
  reg().SeedString(hw_key_, u"FriendlyName", u"hw");
  PWSTR text = nullptr;
  ASSERT_EQ(ZOLVUSB_ReadDeviceString(pdo(), PLUGPLAY_REGKEY_DEVICE, L"FriendlyName", &text), STATUS_SUCCESS);
  EXPECT_EQ(Wide(text), u"hw");
  ExFreePool(text);
  reg().SeedDword(key_, u"NotAString", 1);
  EXPECT_EQ(ZOLVUSB_ReadDeviceString(pdo(), PLUGPLAY_REGKEY_DRIVER, L"NotAString", &text), STATUS_UNSUCCESSFUL);
  // text still held the address freed above, so null here shows that the call clears its output on
  // failure.
  EXPECT_EQ(text, nullptr);
  // Longer than the 512-byte buffer: a read error, nothing allocated.
  reg().SeedString(key_, u"Long", std::u16string(300, u'a'));
  // The 300 characters alone take 600 bytes.
  EXPECT_FALSE(NT_SUCCESS(ZOLVUSB_ReadDeviceString(pdo(), PLUGPLAY_REGKEY_DRIVER, L"Long", &text)));
  EXPECT_EQ(text, nullptr);
}

// Registry values are outside input: every size of every type either reads as the rules say or
// fails, and nothing is read or written past a buffer (the sanitizer build checks the latter).
TEST_F(RegistryTest, NoValueSizeReadsPastABuffer) {
  HANDLE h = OpenKey();
  // The last type is no known registry type; it must fail at every size like the other types that
  // are not readable.
  for (ULONG type : {ULONG(REG_DWORD), ULONG(REG_BINARY), ULONG(REG_SZ), ULONG(REG_QWORD), 0x12345u}) {
    // Running to 600 crosses the limits of both the 128-byte and the 512-byte buffer.
    for (size_t size = 0; size <= 600; ++size) {
      std::vector<uint8_t> data(size);
      // No byte is zero, so any terminator found later was added by the reader and did not come
      // from the data.
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>('A' + i % 26);
      reg().Seed(key_, u"V", type, data);
      ULONG value = 0;
      NTSTATUS status = ZOLVUSB_ReadDwordValue(h, L"V", &value);
      bool readable = (type == REG_DWORD && size >= 4) || (type == REG_BINARY && size >= 1);
      if (!readable) {
        // A readable value may still fail once it outgrows the buffer, so success is not demanded
        // for it; only these types and sizes have a fixed outcome.
        EXPECT_FALSE(NT_SUCCESS(status)) << "type " << type << " size " << size;
      } else if (NT_SUCCESS(status)) {
        EXPECT_EQ(value & 0xFF, ULONG('A')) << "type " << type << " size " << size;
      }
      PWSTR text = nullptr;
      status = ZOLVUSB_ReadDeviceString(pdo(), PLUGPLAY_REGKEY_DRIVER, L"V", &text);
      if (type != REG_SZ) {
        EXPECT_FALSE(NT_SUCCESS(status)) << "type " << type << " size " << size;
      }
      if (NT_SUCCESS(status)) {
        ASSERT_NE(text, nullptr);
        size_t chars = std::char_traits<char16_t>::length(reinterpret_cast<const char16_t*>(text));
        // An odd last byte counts as a whole character: 3 bytes give 2 characters, and 0 bytes
        // give none.
        EXPECT_EQ(chars, (size + 1) / 2) << "size " << size;
        EXPECT_GE(pool().SizeOf(text), (chars + 1) * 2);
        ExFreePool(text);
      } else {
        EXPECT_EQ(text, nullptr);
      }
    }
  }
  ZwClose(h);
}

TEST_F(RegistryTest, CountedStrings) {
  // The junk contents show that the routine overwrites its destination without reading or freeing
  // what was there.
  UNICODE_STRING s{1, 1, reinterpret_cast<PWSTR>(1)};
  ASSERT_EQ(ZOLVUSB_DuplicateCountedString(&s, L"abc"), STATUS_SUCCESS);
  EXPECT_EQ(s.Length, 6);
  EXPECT_EQ(s.MaximumLength, 8);
  EXPECT_EQ(Wide(s.Buffer), u"abc");
  ZOLVUSB_FreeCountedString(&s);
  EXPECT_EQ(s.Buffer, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.MaximumLength, 0);

  // A null source is taken as an empty string: no characters, but room for the NUL, hence a
  // maximum of 2.
  ASSERT_EQ(ZOLVUSB_DuplicateCountedString(&s, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.MaximumLength, 2);
  ZOLVUSB_FreeCountedString(&s);

  // 0x7FFF characters take 65534 bytes, which fits a USHORT, but the NUL makes it 65536, one more
  // than MaximumLength can hold.
  std::u16string huge(0x7FFF, u'x');
  EXPECT_EQ(ZOLVUSB_DuplicateCountedString(&s, reinterpret_cast<PCWSTR>(huge.c_str())), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(s.Buffer, nullptr);
  pool().FailNth(1);
  EXPECT_EQ(ZOLVUSB_DuplicateCountedString(&s, L"a"), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(s.Buffer, nullptr);

  ASSERT_EQ(ZOLVUSB_ConcatCountedStrings3(&s, L"\\Device\\", L"ze88", L"mdm"), STATUS_SUCCESS);
  EXPECT_EQ(Wide(s.Buffer), u"\\Device\\ze88mdm");
  EXPECT_EQ(s.MaximumLength, s.Length + 2);
  ZOLVUSB_FreeCountedString(&s);
  // Here a null part is refused, unlike the null source of the duplicate routine.
  EXPECT_EQ(ZOLVUSB_ConcatCountedStrings3(&s, L"a", nullptr, L"c"), STATUS_INVALID_PARAMETER);
  // One half is 32768 bytes and would fit; two make 65536, too many for the USHORT length.
  std::u16string half(0x4000, u'y');
  PCWSTR h = reinterpret_cast<PCWSTR>(half.c_str());
  EXPECT_EQ(ZOLVUSB_ConcatCountedStrings3(&s, h, h, L""), STATUS_INVALID_PARAMETER);
}

}  // namespace
