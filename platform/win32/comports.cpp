// The listing of the machine's COM ports from the SERIALCOMM device map, read as a program
// reads it (user-mode access to the registry).
#include "platform/win32/comports.h"

#include <windows.h>

#include <algorithm>

#include "platform/kernel/sim/registry.h"

namespace sim {

namespace {

// Reads the device map with a program's rights. A failing open is reported as its status.
NTSTATUS ReadSerialComm(Machine& machine, std::vector<ComPortEntry>* entries) {
  Registry& registry = machine.Get<Registry>();
  RegOpenKey key;
  NTSTATUS status = registry.Open(nullptr, kSerialCommKey, KEY_READ, RegCaller::kUser, &key);
  if (!NT_SUCCESS(status)) return status;
  // The index grows until EnumerateValue answers STATUS_NO_MORE_ENTRIES, the normal end of the
  // list. A real failure goes back to the caller, with the entries read so far left in the vector.
  for (ULONG index = 0;; ++index) {
    RegValue value;
    status = registry.EnumerateValue(key, index, &value);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    if (!NT_SUCCESS(status)) return status;
    if (value.type != REG_SZ) continue;
    // The data's length is in bytes, two to a UTF-16 unit: "COM5" stored with its NUL is ten
    // bytes, so five units, and the cut at the first NUL leaves four.
    std::u16string text(reinterpret_cast<const char16_t*>(value.data.data()),
                        value.data.size() / 2);
    size_t nul = text.find(u'\0');
    if (nul != std::u16string::npos) text.resize(nul);
    entries->push_back(ComPortEntry{value.name, text});
  }
  return STATUS_SUCCESS;
}

// "COMn" (any case) with n from 1 to 255.
bool PortNumber(const std::u16string& name, ULONG* number) {
  // Four characters fit "COM1" and six fit "COM255", so at most three digits reach the sum below
  // and it cannot overflow.
  if (name.size() < 4 || name.size() > 6) return false;
  auto upper = [](char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
  };
  if (upper(name[0]) != u'C' || upper(name[1]) != u'O' || upper(name[2]) != u'M') return false;
  ULONG n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (name[i] < u'0' || name[i] > u'9') return false;
    n = n * 10 + (name[i] - u'0');
  }
  // The test of the first digit refuses leading zeros, so "COM05" does not count as COM5.
  if (n == 0 || n > 255 || name[3] == u'0') return false;
  *number = n;
  return true;
}

}  // namespace

std::vector<ComPortEntry> ListComPorts(Machine& machine) {
  std::vector<ComPortEntry> entries;
  // The status is dropped: a key that cannot be opened gives an empty list.
  ReadSerialComm(machine, &entries);
  return entries;
}

}  // namespace sim

extern "C" ULONG WINAPI GetCommPorts(PULONG lpPortNumbers, ULONG uPortNumbersCount,
                                     PULONG puPortNumbersFound) {
  // A null array is accepted with a count of zero, which lets a program ask only how many ports
  // there are.
  if (puPortNumbersFound == nullptr || (lpPortNumbers == nullptr && uPortNumbersCount != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<sim::ComPortEntry> entries;
  NTSTATUS status = sim::ReadSerialComm(sim::Machine::Require(), &entries);
  // A missing key means no ports and ends in ERROR_FILE_NOT_FOUND below.
  if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) {
    *puPortNumbersFound = 0;
    return RtlNtStatusToDosError(status);
  }
  std::vector<ULONG> numbers;
  for (const auto& entry : entries) {
    ULONG number = 0;
    if (sim::PortNumber(entry.port, &number) &&
        std::find(numbers.begin(), numbers.end(), number) == numbers.end()) {
      numbers.push_back(number);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  *puPortNumbersFound = static_cast<ULONG>(numbers.size());
  if (numbers.empty()) return ERROR_FILE_NOT_FOUND;
  // The count reported is the full one even when the array is short: ports 3, 5 and 12 with room
  // for two give 3 and 5, a count of 3 and ERROR_MORE_DATA.
  ULONG copied = std::min<ULONG>(uPortNumbersCount, static_cast<ULONG>(numbers.size()));
  std::copy(numbers.begin(), numbers.begin() + copied, lpPortNumbers);
  return copied < numbers.size() ? ERROR_MORE_DATA : ERROR_SUCCESS;
}
