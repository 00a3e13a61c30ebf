// The key and value information records of the Zw routines, filled to the Windows x64 layouts.
// Nothing is ever written past the caller's Length, whatever the size of the names and data.
#include <wdm.h>

#include <algorithm>

#include "platform/kernel/cm/zw_internal.h"

namespace sim {

namespace {

// Where a record's pieces go, checked against the caller's length.
class Record {
 public:
  // Borrows the caller's buffer, which may be NULL; every write is then dropped.
  Record(PVOID buffer, ULONG length) : base_(static_cast<PUCHAR>(buffer)), length_(length) {}
  bool Fits(uint64_t end) const { return base_ != nullptr && end <= length_; }
  template <class T>
  void Put(size_t offset, T value) {
    // A field is written whole or not at all. memcpy also spares the caller's buffer any alignment
    // demand.
    if (Fits(offset + sizeof(T))) memcpy(base_ + offset, &value, sizeof(T));
  }
  // Copies what fits of [data, data + size) to offset.
  void PutPartial(size_t offset, const void* data, size_t size) {
    // Testing the offset first keeps the subtraction below from wrapping. With length 20, offset
    // 16 and size 10, the 4 bytes that fit are copied.
    if (base_ == nullptr || offset >= length_ || size == 0) return;
    size_t room = std::min<size_t>(size, length_ - offset);
    memcpy(base_ + offset, data, room);
  }

 private:
  PUCHAR base_;
  ULONG length_;
};

// The common answer for a record of `fixed` bytes that needs `total`: STATUS_BUFFER_TOO_SMALL
// when not even the fixed part fits (nothing written), STATUS_BUFFER_OVERFLOW when only part of
// it does (the fixed part and what fits of the name written), success when all of it does.
NTSTATUS SizeAnswer(ULONG length, ULONG fixed, uint64_t total, PULONG result_length) {
  // Checked before the cast, which would otherwise cut the size down to a small, wrong number;
  // *result_length stays untouched here.
  if (total > MAXULONG) return STATUS_INSUFFICIENT_RESOURCES;
  // Set ahead of the length checks, so a caller whose buffer is too small learns what to allocate.
  if (result_length != nullptr) *result_length = static_cast<ULONG>(total);
  if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
  if (length < total) return STATUS_BUFFER_OVERFLOW;
  return STATUS_SUCCESS;
}

// The alignment must be a power of two for the mask to work: 18 becomes 20 for 4 and 24 for 8.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// NULL with length 0 is allowed as a pure size query: SizeAnswer then reports the total and
// returns STATUS_BUFFER_TOO_SMALL.
bool BadBuffer(PVOID buffer, ULONG length) { return buffer == nullptr && length != 0; }

}  // namespace

// Each case works out the offset of its variable part and the total size, lets SizeAnswer choose
// the status, and writes only on success or overflow. On overflow the fixed fields still carry the
// full lengths, not the lengths copied.
NTSTATUS FillValueInformation(const RegValue& value, KEY_VALUE_INFORMATION_CLASS info_class,
                              PVOID buffer, ULONG length, PULONG result_length) {
  if (BadBuffer(buffer, length)) return STATUS_INVALID_PARAMETER;
  Record out(buffer, length);
  // Names are counted in bytes and go out without a terminator.
  uint64_t name_bytes = value.name.size() * sizeof(WCHAR);
  uint64_t data_bytes = value.data.size();
  switch (info_class) {
    case KeyValueBasicInformation: {
      // The offset of Name, not sizeof, which would add the placeholder character and padding: 12
      // bytes here instead of 16.
      const ULONG fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
      NTSTATUS status = SizeAnswer(length, fixed, fixed + name_bytes, result_length);
      if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
      out.Put<ULONG>(offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex), 0);
      out.Put<ULONG>(offsetof(KEY_VALUE_BASIC_INFORMATION, Type), value.type);
      out.Put<ULONG>(offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength),
                     static_cast<ULONG>(name_bytes));
      out.PutPartial(fixed, value.name.data(), name_bytes);
      return status;
    }
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
      const ULONG fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
      // Data follows the name at the next aligned offset, counted from the start of the record. A
      // four-character name ends at 20 + 8 = 28, so the data starts at 28 for the plain class and
      // at 32 for Align64.
      uint64_t data_offset =
          AlignUp(fixed + name_bytes, info_class == KeyValueFullInformation ? 4 : 8);
      NTSTATUS status = SizeAnswer(length, fixed, data_offset + data_bytes, result_length);
      if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
      out.Put<ULONG>(offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), 0);
      out.Put<ULONG>(offsetof(KEY_VALUE_FULL_INFORMATION, Type), value.type);
      out.Put<ULONG>(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset),
                     static_cast<ULONG>(data_offset));
      out.Put<ULONG>(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength),
                     static_cast<ULONG>(data_bytes));
      out.Put<ULONG>(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength),
                     static_cast<ULONG>(name_bytes));
      out.PutPartial(fixed, value.name.data(), name_bytes);
      // Data is written only when the whole record fits, while the name above may be cut short. A
      // caller that gets STATUS_BUFFER_OVERFLOW must not read at DataOffset.
      if (status == STATUS_SUCCESS) out.PutPartial(data_offset, value.data.data(), data_bytes);
      return status;
    }
    case KeyValuePartialInformation: {
      // Data starts at 12, so a 4-byte value needs 16 bytes. Lengths 12 to 15 get the header alone
      // and STATUS_BUFFER_OVERFLOW.
      const ULONG fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
      NTSTATUS status = SizeAnswer(length, fixed, fixed + data_bytes, result_length);
      if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
      out.Put<ULONG>(offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), 0);
      out.Put<ULONG>(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), value.type);
      out.Put<ULONG>(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength),
                     static_cast<ULONG>(data_bytes));
      if (status == STATUS_SUCCESS) out.PutPartial(fixed, value.data.data(), data_bytes);
      return status;
    }
    case KeyValuePartialInformationAlign64: {
      // { ULONG Type; ULONG DataLength; UCHAR Data[] }, data on an 8-byte boundary.
      const ULONG fixed = 8;
      NTSTATUS status = SizeAnswer(length, fixed, fixed + data_bytes, result_length);
      if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
      // This layout has no TitleIndex, so Type moves to offset 0 and DataLength to 4.
      out.Put<ULONG>(0, value.type);
      out.Put<ULONG>(4, static_cast<ULONG>(data_bytes));
      if (status == STATUS_SUCCESS) out.PutPartial(fixed, value.data.data(), data_bytes);
      return status;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// Works as FillValueInformation does, for keys. full_path is used by KeyNameInformation alone; the
// other classes report the key's own name or its class.
NTSTATUS FillKeyInformation(const RegKeyInfo& key, std::u16string_view full_path,
                            KEY_INFORMATION_CLASS info_class, PVOID buffer, ULONG length,
                            PULONG result_length) {
  if (BadBuffer(buffer, length)) return STATUS_INVALID_PARAMETER;
  Record out(buffer, length);
  uint64_t name_bytes = key.name.size() * sizeof(WCHAR);
  uint64_t class_bytes = key.class_name.size() * sizeof(WCHAR);
  // Wrapped so that Put copies all 8 bytes of the time as one field.
  LARGE_INTEGER time;
  time.QuadPart = key.last_write_time;
  switch (info_class) {
    case KeyBasicInformation: {
      const ULONG fixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
      NTSTATUS status = SizeAnswer(length, fixed, fixed + name_bytes, result_length);
      if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
      out.Put(offsetof(KEY_BASIC_INFORMATION, LastWriteTime), time);
      out.Put<ULONG>(offsetof(KEY_BASIC_INFORMATION, TitleIndex), 0);
      out.Put<ULONG>(offsetof(KEY_BASIC_INFORMATION, NameLength), static_cast<ULONG>(name_bytes));
      out.PutPartial(fixed, key.name.data(), name_bytes);
      return status;
    }
    case KeyNodeInformation: {
      const ULONG fixed = FIELD_OFFSET(KEY_NODE_INFORMATION, Name);
      // The class name follows the key name directly; both are 2-byte characters, so no padding is
      // needed. A three-character key name puts it at 24 + 6 = 30.
      uint64_t class_offset = fixed + name_bytes;
      NTSTATUS status =
          SizeAnswer(length, fixed, class_offset + class_bytes, result_length);
      if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
      out.Put(offsetof(KEY_NODE_INFORMATION, LastWriteTime), time);
      out.Put<ULONG>(offsetof(KEY_NODE_INFORMATION, TitleIndex), 0);
      // MAXULONG marks a key without a class, since a real offset would point just past the name.
      out.Put<ULONG>(offsetof(KEY_NODE_INFORMATION, ClassOffset),
                     class_bytes != 0 ? static_cast<ULONG>(class_offset) : MAXULONG);
      out.Put<ULONG>(offsetof(KEY_NODE_INFORMATION, ClassLength), static_cast<ULONG>(class_bytes));
      out.Put<ULONG>(offsetof(KEY_NODE_INFORMATION, NameLength), static_cast<ULONG>(name_bytes));
      out.PutPartial(fixed, key.name.data(), name_bytes);
      // As with value data, the class is left out entirely unless everything fits.
      if (status == STATUS_SUCCESS) out.PutPartial(class_offset, key.class_name.data(), class_bytes);
      return status;
    }
    case KeyFullInformation: {
      // This record holds the class but not the key's name; the class starts at offset 44, right
      // after the counters.
      const ULONG fixed = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
      NTSTATUS status = SizeAnswer(length, fixed, fixed + class_bytes, result_length);
      if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
      out.Put(offsetof(KEY_FULL_INFORMATION, LastWriteTime), time);
      out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, TitleIndex), 0);
      out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, ClassOffset),
                     class_bytes != 0 ? fixed : MAXULONG);
      out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, ClassLength), static_cast<ULONG>(class_bytes));
      out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, SubKeys), key.subkeys);
      // The maxima are sizes in bytes, so a caller can size its enumeration buffers from them,
      // adding the fixed part of the record it asks for.
      out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, MaxNameLen), key.max_subkey_name_bytes);
      out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, MaxClassLen), key.max_class_bytes);
      out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, Values), key.values);
      out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, MaxValueNameLen), key.max_value_name_bytes);
      out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, MaxValueDataLen), key.max_value_data_bytes);
      // Unlike in KeyNodeInformation, the class is the only variable part here and is cut to what
      // fits on overflow.
      out.PutPartial(fixed, key.class_name.data(), class_bytes);
      return status;
    }
    case KeyNameInformation: {
      // Only the 4-byte NameLength precedes the path, so a path of 9 characters needs 4 + 18 = 22
      // bytes.
      const ULONG fixed = FIELD_OFFSET(KEY_NAME_INFORMATION, Name);
      uint64_t path_bytes = full_path.size() * sizeof(WCHAR);
      NTSTATUS status = SizeAnswer(length, fixed, fixed + path_bytes, result_length);
      if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
      out.Put<ULONG>(0, static_cast<ULONG>(path_bytes));
      out.PutPartial(fixed, full_path.data(), path_bytes);
      return status;
    }
    // Any other class is refused before anything is written, *result_length included.
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace sim
