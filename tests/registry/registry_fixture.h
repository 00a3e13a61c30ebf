// Helpers of the registry tests that run on a machine.
#pragma once

#include <gtest/gtest.h>
#include <wdm.h>

#include <string>

#include "platform/kernel/sim/registry.h"
#include "tests/support/sim_test.h"

// A UNICODE_STRING over its own copy of a text.
class UnicodeText {
 public:
  // Buffer points into the object's own copy, so the object must stay in place and outlive each
  // use of get(). Lengths are in bytes: four characters give 8. MaximumLength leaves out the NUL.
  explicit UnicodeText(std::u16string_view text) : text_(text) {
    string_.Buffer = reinterpret_cast<PWSTR>(text_.data());
    string_.Length = static_cast<USHORT>(text_.size() * 2);
    string_.MaximumLength = string_.Length;
  }
  PUNICODE_STRING get() { return &string_; }

 private:
  std::u16string text_;
  UNICODE_STRING string_;
};

class RegistryMachineTest : public SimTest {
 protected:
  sim::Registry& reg() { return machine().Get<sim::Registry>(); }
  sim::HandleTable& handles() { return machine().Get<sim::HandleTable>(); }

  // The caller owns the handle and must close it with ZwClose. A failed open is reported but does
  // not end the test, and null comes back.
  HANDLE OpenAbsolute(std::u16string_view path, ACCESS_MASK access) {
    UnicodeText name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwOpenKey(&key, access, &oa), STATUS_SUCCESS) << sim::RegNarrow(path);
    return key;
  }
  HANDLE CreateAbsolute(std::u16string_view path) {
    // The path has to exist first, because ZwOpenKey opens keys and does not create them.
    reg().CreatePath(path);
    return OpenAbsolute(path, KEY_ALL_ACCESS);
  }
};
