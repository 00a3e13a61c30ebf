// The key and value information records: layouts, and the buffer-size answers of every
// information class at the edges (exact fit, a byte short of the data, of the fixed part, none),
// with a guard zone that must never be written.
#include <gtest/gtest.h>
#include <wdm.h>

#include <vector>

#include "platform/kernel/cm/zw_internal.h"

namespace {

using sim::RegValue;

constexpr uint8_t kGuard = 0xCD;

// What one query answered, copied out of the guarded buffer so that a test can inspect the record
// after the buffer has gone.
struct Answer {
  NTSTATUS status;
  ULONG result;
  std::vector<uint8_t> bytes;  // the first `length` bytes written
};

// Runs one query into a buffer 64 bytes longer than the length it admits to. The whole buffer
// starts as guard bytes: those past the length must survive, and those within it show what was
// left unwritten. A length of 0 passes a null pointer, as a caller asking for the size would.
Answer QueryInto(const RegValue& value, KEY_VALUE_INFORMATION_CLASS info_class, ULONG length) {
  std::vector<uint8_t> buffer(length + 64, kGuard);
  Answer a;
  // A marker that matches none of the expected sizes, so a call that leaves the result unset is
  // noticed.
  a.result = 0xDEADBEEF;
  a.status = sim::FillValueInformation(value, info_class, length ? buffer.data() : nullptr,
                                       length, &a.result);
  for (size_t i = length; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kGuard) << "byte " << i << " past the length " << length << " written";
  }
  a.bytes.assign(buffer.begin(), buffer.begin() + length);
  return a;
}

// The data runs 1, 8, 15 and so on, so neighbouring bytes differ and a copy that starts at the
// wrong offset does not compare equal.
RegValue MakeValue(std::u16string name, ULONG type, size_t data_size) {
  RegValue v;
  v.name = std::move(name);
  v.type = type;
  for (size_t i = 0; i < data_size; ++i) v.data.push_back(static_cast<uint8_t>(i * 7 + 1));
  return v;
}

// The facts from which Needed works out a record's size. The fixed part is also the limit between
// the two failures: below it a buffer is too small, from it up to the full size it overflows.
struct ClassShape {
  KEY_VALUE_INFORMATION_CLASS info_class;
  ULONG fixed;
  bool has_name;
  ULONG align;  // data alignment after the name (0: data right after the fixed part)
};

const ClassShape kShapes[] = {
    {KeyValueBasicInformation, 12, true, 0},
    {KeyValueFullInformation, 20, true, 4},
    {KeyValueFullInformationAlign64, 20, true, 8},
    {KeyValuePartialInformation, 12, false, 0},
    {KeyValuePartialInformationAlign64, 8, false, 0},
};

// Works out the expected size apart from the code under test. For "abcde" with 3 bytes of data,
// basic gives 12 + 10 = 22 and leaves the data out, partial gives 12 + 3 = 15 and leaves the name
// out, and full gives 20 + 10 = 30, rounded to 32, + 3 = 35.
ULONG Needed(const ClassShape& shape, const RegValue& v) {
  ULONG name = static_cast<ULONG>(v.name.size() * 2);
  ULONG data = static_cast<ULONG>(v.data.size());
  switch (shape.info_class) {
    case KeyValueBasicInformation:
      return shape.fixed + name;
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64:
      // The mask rounds up only for a power of two, which holds for the 4 and 8 of the two full
      // classes; shapes with an alignment of 0 do not come here. The rounding applies even without
      // data: "EmptyBin" gives 20 + 16 = 36, which stays 36 at 4 but becomes 40 at 8.
      return ((shape.fixed + name + shape.align - 1) & ~(shape.align - 1)) + data;
    default:
      return shape.fixed + data;
  }
}

// The fixed part ends where the variable part begins, which is why offsets are checked and not
// sizeof: the structures declare a one-element array at the end, and padding can follow it. The
// sizes in kShapes and in the key record cases rest on these numbers.
TEST(ValueRecords, FixedPartsMatchTheLayouts) {
  EXPECT_EQ(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name), 12);
  EXPECT_EQ(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name), 20);
  EXPECT_EQ(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset), 8);
  EXPECT_EQ(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data), 12);
  EXPECT_EQ(FIELD_OFFSET(KEY_BASIC_INFORMATION, Name), 16);
  EXPECT_EQ(FIELD_OFFSET(KEY_NODE_INFORMATION, Name), 24);
  EXPECT_EQ(FIELD_OFFSET(KEY_FULL_INFORMATION, Class), 44);
}

TEST(ValueRecords, SizeAnswersAtEveryEdge) {
  // Each value strains a different term of the size: a long name, an odd data length, no data, no
  // name, and a name whose end needs padding.
  const RegValue values[] = {
      MakeValue(u"SSIdleDetectionInterval", REG_DWORD, 4),
      MakeValue(u"Odd", REG_SZ, 5),             // odd-length string data
      MakeValue(u"EmptyBin", REG_BINARY, 0),    // no data at all
      MakeValue(u"", REG_SZ, 2),                // the default value, no name
      MakeValue(u"abcde", REG_BINARY, 3),       // name ends off the data alignment
  };
  for (const auto& shape : kShapes) {
    for (const auto& v : values) {
      SCOPED_TRACE(testing::Message() << "class " << shape.info_class << " value '"
                                      << sim::RegNarrow(v.name) << "'");
      ULONG needed = Needed(shape, v);
      // Exact fit.
      Answer a = QueryInto(v, shape.info_class, needed);
      EXPECT_EQ(a.status, STATUS_SUCCESS);
      EXPECT_EQ(a.result, needed);
      // More room than needed.
      a = QueryInto(v, shape.info_class, needed + 9);
      EXPECT_EQ(a.status, STATUS_SUCCESS);
      EXPECT_EQ(a.result, needed);
      // One byte short of the whole record.
      if (needed > shape.fixed) {
        a = QueryInto(v, shape.info_class, needed - 1);
        EXPECT_EQ(a.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(a.result, needed);
        // Exactly the fixed part.
        a = QueryInto(v, shape.info_class, shape.fixed);
        EXPECT_EQ(a.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(a.result, needed);
      }
      // One byte short of the fixed part, and nothing at all.
      a = QueryInto(v, shape.info_class, shape.fixed - 1);
      EXPECT_EQ(a.status, STATUS_BUFFER_TOO_SMALL);
      // The full size is reported even when nothing could be written, so a caller can learn it
      // from a first call and allocate once.
      EXPECT_EQ(a.result, needed);
      EXPECT_EQ(a.bytes, std::vector<uint8_t>(shape.fixed - 1, kGuard)) << "too small writes nothing";
      // The null buffer goes with a length of 0, so this also shows that the size can be asked for
      // without any memory.
      a = QueryInto(v, shape.info_class, 0);
      EXPECT_EQ(a.status, STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(a.result, needed);
    }
  }
}

TEST(ValueRecords, FullRecordContents) {
  RegValue v = MakeValue(u"abcde", REG_BINARY, 3);
  Answer a = QueryInto(v, KeyValueFullInformation, 64);
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(a.bytes.data());
  EXPECT_EQ(full->TitleIndex, 0u);
  EXPECT_EQ(full->Type, static_cast<ULONG>(REG_BINARY));
  EXPECT_EQ(full->NameLength, 10u);
  EXPECT_EQ(full->DataOffset, 32u);  // 20 + 10 = 30, on to the next 4-byte boundary
  EXPECT_EQ(full->DataOffset % 4, 0u);
  EXPECT_EQ(full->DataLength, 3u);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(full->Name), 5), u"abcde");
  // The three data bytes begin at DataOffset, so they fill 32 to 34; bytes 30 and 31 are the
  // padding after the name.
  EXPECT_EQ(std::vector<uint8_t>(a.bytes.begin() + 32, a.bytes.begin() + 35), v.data);
  a = QueryInto(v, KeyValueFullInformationAlign64, 64);
  // The pointer has to be taken again after each query, since assigning to the answer replaces the
  // vector it pointed into.
  full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(a.bytes.data());
  // 30 rounds up to 32 at a boundary of 4 and of 8 alike, so this value can't tell the two classes
  // apart.
  EXPECT_EQ(full->DataOffset, 32u);
  // The next value can: 34 goes to 36 at a 4-byte boundary and to 40 at an 8-byte one.
  RegValue w = MakeValue(u"abcdefg", REG_BINARY, 1);  // 20 + 14 = 34
  a = QueryInto(w, KeyValueFullInformation, 64);
  EXPECT_EQ(reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(a.bytes.data())->DataOffset, 36u);
  a = QueryInto(w, KeyValueFullInformationAlign64, 64);
  EXPECT_EQ(reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(a.bytes.data())->DataOffset, 40u);
}

TEST(ValueRecords, OverflowFillsTheFixedPartSoTheCallerCanGrow) {
  RegValue v = MakeValue(u"Name", REG_DWORD, 4);
  // 12 bytes hold the fixed part and none of the 4 data bytes, so the call overflows, yet the type
  // and data length are already there to read.
  Answer a = QueryInto(v, KeyValuePartialInformation, 12);
  ASSERT_EQ(a.status, STATUS_BUFFER_OVERFLOW);
  auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(a.bytes.data());
  EXPECT_EQ(partial->Type, static_cast<ULONG>(REG_DWORD));
  EXPECT_EQ(partial->DataLength, 4u);
  // The fixed 20 bytes and a single character. The whole record needs 20 + 8 = 28, already
  // aligned, plus 4 bytes of data, so 32. The lengths describe the stored value and not the part
  // that was copied.
  a = QueryInto(v, KeyValueFullInformation, 22);
  ASSERT_EQ(a.status, STATUS_BUFFER_OVERFLOW);
  auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(a.bytes.data());
  EXPECT_EQ(full->DataLength, 4u);
  EXPECT_EQ(full->NameLength, 8u);
  EXPECT_EQ(full->Name[0], L'N');  // what fits of the name
}

TEST(ValueRecords, HugeValuesNeverOverrunTheFrameworkBuffers) {
  // A driver reads into fixed 128- and 512-byte buffers: a value of any size must answer with
  // an error and leave the bytes past the buffer alone.
  for (size_t size : {100u, 108u, 109u, 500u, 1u << 16, 1u << 20}) {
    RegValue v = MakeValue(u"Configuration", REG_BINARY, size);
    for (ULONG length : {128u, 512u}) {
      Answer a = QueryInto(v, KeyValueFullInformation, length);
      ULONG needed = 48 + static_cast<ULONG>(size);  // 20 + 26 = 46 -> 48
      EXPECT_EQ(a.result, needed);
      // None of the sizes fits in 128 bytes, since the smallest needs 148. In 512 bytes the first
      // three fit, at 148, 156 and 157, and from 500 on, at 548, they do not. QueryInto checks the
      // guard zone each time.
      EXPECT_EQ(a.status, needed <= length ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW);
    }
  }
  // Here the name is what overruns: 12 + 300 * 2 = 612, with the data left out of the basic
  // record.
  RegValue long_name = MakeValue(std::u16string(300, u'n'), REG_DWORD, 4);
  Answer a = QueryInto(long_name, KeyValueBasicInformation, 128);
  EXPECT_EQ(a.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(a.result, 612u);
}

TEST(ValueRecords, UnknownClassIsRefused) {
  RegValue v = MakeValue(u"x", REG_DWORD, 4);
  // 64 bytes would hold this small value in any of the known classes, so the refusal is due to the
  // class and not to the size.
  Answer a = QueryInto(v, static_cast<KEY_VALUE_INFORMATION_CLASS>(9), 64);
  EXPECT_EQ(a.status, STATUS_INVALID_PARAMETER);
}

// The same edges as for values, here for a key with a 12-byte name and a 6-byte class name. The
// figures in the key information are passed in ready-made, so no registry or machine is involved.
TEST(KeyRecords, SizeAnswersAtEveryEdge) {
  sim::RegKeyInfo info;
  info.name = u"ifc_02";
  info.class_name = u"Cls";
  info.last_write_time = 0x0123456789ABCDEFll;
  info.subkeys = 2;
  info.values = 3;
  info.max_subkey_name_bytes = 24;
  info.max_value_data_bytes = 100;
  // The name class reports this full path and not the short name: 33 characters make 66 bytes, and
  // with the 4-byte length 70.
  std::u16string path = u"\\Registry\\Machine\\SOFTWARE\\ifc_02";
  struct Case {
    KEY_INFORMATION_CLASS info_class;
    ULONG fixed;
    ULONG needed;
  } cases[] = {
      {KeyBasicInformation, 16, 16 + 12},
      {KeyNodeInformation, 24, 24 + 12 + 6},
      {KeyFullInformation, 44, 44 + 6},
      {KeyNameInformation, 4, 4 + static_cast<ULONG>(path.size() * 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << c.info_class);
    // Every record here has a variable part, so one byte short of the whole is still at least the
    // fixed part and must overflow. The last length, 0, goes with a null buffer.
    for (ULONG length : {c.needed + 4, c.needed, c.needed - 1, c.fixed, c.fixed - 1, 0u}) {
      std::vector<uint8_t> buffer(length + 64, kGuard);
      ULONG result = 0;
      NTSTATUS status = sim::FillKeyInformation(info, path, c.info_class,
                                                length ? buffer.data() : nullptr, length, &result);
      EXPECT_EQ(result, c.needed);
      // The order of the tests matters: the full size is compared first, because any length that
      // reaches it also reaches the fixed part.
      NTSTATUS expect = length >= c.needed  ? STATUS_SUCCESS
                        : length >= c.fixed ? STATUS_BUFFER_OVERFLOW
                                            : STATUS_BUFFER_TOO_SMALL;
      EXPECT_EQ(status, expect) << "length " << length;
      for (size_t i = length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kGuard) << i;
    }
  }
  std::vector<uint8_t> buffer(128, 0);
  ULONG result = 0;
  ASSERT_EQ(sim::FillKeyInformation(info, path, KeyNodeInformation, buffer.data(), 128, &result),
            STATUS_SUCCESS);
  auto* node = reinterpret_cast<KEY_NODE_INFORMATION*>(buffer.data());
  EXPECT_EQ(node->LastWriteTime.QuadPart, info.last_write_time);
  EXPECT_EQ(node->NameLength, 12u);
  // The class name follows the key name directly: 24 + 12 = 36, with 6 bytes to read from there.
  EXPECT_EQ(node->ClassOffset, 36u);
  EXPECT_EQ(node->ClassLength, 6u);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer.data() + 36), 3), u"Cls");
  ASSERT_EQ(sim::FillKeyInformation(info, path, KeyFullInformation, buffer.data(), 128, &result),
            STATUS_SUCCESS);
  // This pointer stays good for the later call, which fills the same buffer again.
  auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer.data());
  EXPECT_EQ(full->SubKeys, 2u);
  EXPECT_EQ(full->Values, 3u);
  EXPECT_EQ(full->MaxNameLen, 24u);
  EXPECT_EQ(full->MaxValueDataLen, 100u);
  EXPECT_EQ(full->ClassOffset, 44u);
  // Without a class name the offset must be rewritten as the "none" mark. The buffer still holds
  // 44 from the call before, so a fill that skipped the field would be caught.
  info.class_name.clear();
  ASSERT_EQ(sim::FillKeyInformation(info, path, KeyFullInformation, buffer.data(), 128, &result),
            STATUS_SUCCESS);
  EXPECT_EQ(full->ClassOffset, MAXULONG);  // no class
  EXPECT_EQ(result, 44u);
}

}  // namespace
