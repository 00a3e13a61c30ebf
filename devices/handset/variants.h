// Handset variants: the default handset's firmware with another, small descriptor set, each
// showing one way the composite bus driver groups interfaces into functions (interface
// associations, audio control, WHCM, several subclass-0x88 interfaces with LINK and MODE
// descriptors, gaps in the interface numbers), and a "Scenarios" tree a test can write into the
// bus device's driver key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/handset/handset.h"

namespace sim::usb {

// One value below the driver key: its subkey path (relative, "" for the key itself), name, type
// (REG_DWORD 4, REG_SZ 1, REG_BINARY 3) and data as stored.
struct DriverKeyValue {
  std::u16string key;
  std::u16string name;
  uint32_t type = 4;
  Bytes data;
  static DriverKeyValue Dword(std::u16string key, std::u16string name, uint32_t value);
  static DriverKeyValue String(std::u16string key, std::u16string name, const std::u16string& text);
  static DriverKeyValue Binary(std::u16string key, std::u16string name, Bytes data);
};

struct HandsetVariant {
  std::string name;
  std::string summary;
  // The one configuration descriptor; empty for the default handset's own.
  Bytes configuration;
  // The scenario the variant comes with (may be empty).
  std::vector<DriverKeyValue> scenario;
};

// The table of variants; the first is the default handset.
const std::vector<HandsetVariant>& HandsetVariants();
const HandsetVariant* FindHandsetVariant(const std::string& name);
std::shared_ptr<Handset> MakeHandset(const HandsetVariant& variant, HandsetOptions options = {});

}  // namespace sim::usb
