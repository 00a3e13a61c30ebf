// The handset variants' descriptor sets.
#include "devices/handset/variants.h"

namespace sim::usb {

namespace {

// CS_INTERFACE, the type byte USB class specifications give to functional descriptors inside an
// interface.
constexpr uint8_t kCs = 0x24;

// The length byte covers four fixed bytes plus one per subordinate interface, so Union(0, {1, 2})
// gives 06 24 06 00 01 02.
Bytes Union(uint8_t control, std::vector<uint8_t> subordinates) {
  Bytes d{static_cast<uint8_t>(4 + subordinates.size()), kCs, 0x06, control};
  d.insert(d.end(), subordinates.begin(), subordinates.end());
  return d;
}
// Follows the same length rule as Union: Modes(0x11, {0x01, 0x02}) gives 06 44 11 01 01 02.
Bytes Modes(uint8_t subtype, std::vector<uint8_t> modes) {
  Bytes d{static_cast<uint8_t>(4 + modes.size()), 0x44, subtype, 0x01};
  d.insert(d.end(), modes.begin(), modes.end());
  return d;
}
Bytes Header() { return {5, kCs, 0x00, 0x10, 0x01}; }
// Alternate setting 0 has no endpoints, so the bulk pair exists only while the host has setting 1
// selected.
Bytes Data(uint8_t number, uint8_t in, uint8_t out) {
  Bytes b = desc::Interface(number, 0, 0, 0x0A, 0, 0);
  desc::Append(b, desc::Interface(number, 1, 2, 0x0A, 0, 0));
  desc::Append(b, desc::Endpoint(in, 0x02, 64, 0));
  desc::Append(b, desc::Endpoint(out, 0x02, 64, 0));
  return b;
}
Bytes Acm(uint8_t number, uint8_t data, uint8_t notify) {
  Bytes b = desc::Interface(number, 0, 1, 0x02, 0x02, 0x01);
  desc::Append(b, Header());
  desc::Append(b, Union(number, {data}));
  desc::Append(b, desc::Endpoint(notify, 0x03, 16, 16));
  return b;
}
Bytes Vendor(uint8_t number, uint8_t in, uint8_t out) {
  Bytes b = desc::Interface(number, 0, 2, 0xFF, 0xFF, 0xFF);
  desc::Append(b, desc::Endpoint(in, 0x02, 64, 0));
  desc::Append(b, desc::Endpoint(out, 0x02, 64, 0));
  return b;
}
// An empty link list leaves its mode descriptor out instead of adding one without modes.
Bytes Mcpc(uint8_t number, uint8_t data, uint8_t notify, std::vector<uint8_t> link0, std::vector<uint8_t> link1) {
  Bytes b = desc::Interface(number, 0, 1, 0x02, 0x88, 0x00);
  desc::Append(b, Header());
  if (!link0.empty()) desc::Append(b, Modes(0x11, link0));
  if (!link1.empty()) desc::Append(b, Modes(0x12, link1));
  desc::Append(b, Union(number, {data}));
  desc::Append(b, desc::Endpoint(notify, 0x03, 16, 16));
  return b;
}
// Steps through the body by each descriptor's length byte and counts interface descriptors with
// alternate setting 0, so the two settings from Data count as one interface. A length below 2 ends
// the walk, because a zero would not advance it.
uint8_t Count(const Bytes& body) {
  uint8_t n = 0;
  for (size_t i = 0; i + 1 < body.size() && body[i] >= 2; i += body[i])
    if (body[i + 1] == 4 && body[i + 3] == 0) n++;
  return n;
}
// The interface total comes from the body itself, so a variant can gain an interface without a
// second number to update.
Bytes Config(const Bytes& body) { return desc::Configuration(1, 0xA0, 250, Count(body), body); }

std::vector<HandsetVariant> Build() {
  std::vector<HandsetVariant> v;
  // The empty configuration makes MakeHandset keep the handset's own descriptors. This entry has
  // to stay first, as the header promises.
  v.push_back({"handset", "the handset as it ships: ACM modem, MCPC with LINK-0 and LINK-1 modes, two MDLM channels", {}, {}});

  // The association names first interface 0 and a count of 2, and it has to precede the interfaces
  // it groups. Count skips it because its type is 0x0B, which leaves 3 interfaces for this body.
  Bytes iad{8, 0x0B, 0, 2, 0x02, 0x02, 0x01, 0x04};
  desc::Append(iad, Acm(0, 1, 0x81));
  desc::Append(iad, Data(1, 0x82, 0x02));
  desc::Append(iad, Vendor(2, 0x83, 0x03));
  v.push_back({"iad", "an association of interfaces 0-1 before an ACM pair, and a vendor interface", Config(iad), {}});

  Bytes audio = desc::Interface(0, 0, 0, 0x01, 0x01, 0x00);
  // The last three bytes are the collection: a count of 2, then streaming interfaces 1 and 2.
  // Vendor interface 3 is not listed and so stays outside it.
  desc::Append(audio, {10, kCs, 0x01, 0x00, 0x01, 0x1E, 0x00, 0x02, 1, 2});
  desc::Append(audio, desc::Interface(1, 0, 0, 0x01, 0x02, 0x00));
  desc::Append(audio, desc::Interface(2, 0, 0, 0x01, 0x02, 0x00));
  desc::Append(audio, Vendor(3, 0x81, 0x01));
  v.push_back({"audio", "an audio-control collection of two streaming interfaces, and a vendor interface",
               Config(audio), {}});

  Bytes whcm = desc::Interface(0, 0, 0, 0x02, 0x08, 0x00);
  desc::Append(whcm, Header());
  // This union claims both interfaces of the ACM pair, while interface 1 carries its own union
  // over interface 2, so the groupings nest.
  desc::Append(whcm, Union(0, {1, 2}));
  desc::Append(whcm, Acm(1, 2, 0x81));
  desc::Append(whcm, Data(2, 0x82, 0x02));
  v.push_back({"whcm", "a WHCM interface without endpoints over an ACM pair", Config(whcm), {}});

  Bytes mcpc = Mcpc(0, 1, 0x81, {0x01, 0x02}, {0x03});
  desc::Append(mcpc, Data(1, 0x82, 0x02));
  // Shares first LINK-0 mode 0x01 with interface 0 but differs in the second, 0x04 against 0x02.
  // The empty second list means no 0x12 descriptor.
  desc::Append(mcpc, Mcpc(2, 3, 0x83, {0x01, 0x04}, {}));
  desc::Append(mcpc, Data(3, 0x84, 0x04));
  v.push_back({"mcpc", "two subclass-0x88 interfaces whose first LINK-0 modes are equal", Config(mcpc), {}});

  // Count yields 3 here although the highest interface number is 4, so the total cannot be used as
  // a bound on the numbers.
  Bytes gap = Acm(0, 2, 0x81);
  desc::Append(gap, Data(2, 0x82, 0x02));
  desc::Append(gap, Vendor(4, 0x83, 0x03));
  v.push_back({"gap",
               "interfaces 0, 2 and 4: with FakeMissingInterfaces the missing numbers get placeholders",
               Config(gap),
               {DriverKeyValue::Dword(u"Scenarios", u"Scenario", 1),
                DriverKeyValue::Dword(u"Scenarios\\Scenario_1", u"FakeMissingInterfaces", 1)}});

  // No configuration is given, so the ifc_ keys refer to interfaces of the handset's own
  // descriptors. The Scenario value 2 matches the Scenario_2 subkey.
  v.push_back({"scenario", "the handset with a scenario: templates, a hidden and a disabled function, an added interface",
               {},
               {DriverKeyValue::Dword(u"Scenarios", u"Scenario", 2),
                DriverKeyValue::String(u"Scenarios\\Scenario_2\\ifc_00", u"HardwareId", u"ZE88\\Modem_$PID$,"),
                DriverKeyValue::String(u"Scenarios\\Scenario_2\\ifc_00", u"HardwareIdList",
                                       u"ZE88\\Modem_$PID&Rev_$REV$,ZE88\\Modem_$PID$,$,"),
                DriverKeyValue::Dword(u"Scenarios\\Scenario_2\\ifc_04", u"NoDisplayInUI", 1),
                DriverKeyValue::Dword(u"Scenarios\\Scenario_2\\ifc_02", u"DisableIfc", 1),
                DriverKeyValue::Dword(u"Scenarios\\Scenario_2\\ifc_04\\AdditionalIfcs", u"0000", 5)}});
  return v;
}

// Writes the low byte first whatever the byte order of the machine running the simulation; 2
// becomes 02 00 00 00.
Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

}  // namespace

DriverKeyValue DriverKeyValue::Dword(std::u16string key, std::u16string name, uint32_t value) {
  return {std::move(key), std::move(name), 4, Le32(value)};
}
// Stores UTF-16 little-endian with a two-byte terminator, which counts as part of the data: u"ab"
// becomes 61 00 62 00 00 00, and an empty text still gives two bytes.
DriverKeyValue DriverKeyValue::String(std::u16string key, std::u16string name, const std::u16string& text) {
  Bytes data;
  for (char16_t c : text) {
    data.push_back(static_cast<uint8_t>(c));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return {std::move(key), std::move(name), 1, std::move(data)};
}
DriverKeyValue DriverKeyValue::Binary(std::u16string key, std::u16string name, Bytes data) {
  return {std::move(key), std::move(name), 3, std::move(data)};
}

// Built on the first call and const from then on, so the pointers FindHandsetVariant returns stay
// valid until the program's static objects are destroyed.
const std::vector<HandsetVariant>& HandsetVariants() {
  static const std::vector<HandsetVariant> variants = Build();
  return variants;
}

// The match is exact and case-sensitive; an unknown name gives nullptr, which callers must check.
const HandsetVariant* FindHandsetVariant(const std::string& name) {
  for (const auto& v : HandsetVariants())
    if (v.name == name) return &v;
  return nullptr;
}

// Applies only the descriptors. The variant's scenario is not touched here, so whoever needs it
// must write it to the driver key separately.
std::shared_ptr<Handset> MakeHandset(const HandsetVariant& variant, HandsetOptions options) {
  auto handset = std::make_shared<Handset>(options);
  if (!variant.configuration.empty()) handset->SetConfiguration(0, variant.configuration);
  return handset;
}

}  // namespace sim::usb
