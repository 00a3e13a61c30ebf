// Writes registry values the way a driver does (RtlCreateRegistryKey, RtlWriteRegistryValue),
// from a file of its own: the kernel's and Win32's headers are not meant to meet in one file.
#pragma once

namespace uninstall_test {

// Creates each key of the absolute NT path in turn and writes a REG_SZ with its terminator.
// True when every step succeeded.
bool KernelWriteString(const char16_t* path, const char16_t* name, const char16_t* text);

}  // namespace uninstall_test
