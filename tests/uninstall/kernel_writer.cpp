// A driver's registry writes, for the tests that read them back through Win32.
#include "tests/uninstall/kernel_writer.h"

#include <wdm.h>

#include <string>

namespace uninstall_test {

bool KernelWriteString(const char16_t* path, const char16_t* name, const char16_t* text) {
  std::u16string full(path);
  // RtlCreateRegistryKey makes one element at a time, as on Windows.
  for (size_t at = full.find(u'\\', 1); ; at = full.find(u'\\', at + 1)) {
    std::u16string part = full.substr(0, at);
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, (PWSTR)part.c_str());
    if (at == std::u16string::npos) break;
  }
  std::u16string value(text);
  return NT_SUCCESS(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, (PCWSTR)path, (PCWSTR)name,
                                          REG_SZ, (PVOID)value.c_str(),
                                          (ULONG)((value.size() + 1) * sizeof(char16_t))));
}

}  // namespace uninstall_test
