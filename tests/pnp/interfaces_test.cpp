// Device interfaces: link names as Windows forms them, enabling and disabling, the listings for
// drivers and programs, and what removal does to them.
#include "tests/pnp/pnp_fixture.h"

namespace {

// Copies up to the NUL, so `p` must be terminated and not null. The copy lets WCHAR strings
// compare with the char16_t literals used here.
std::u16string Text(PCWSTR p) {
  std::u16string out;
  while (*p != 0) out.push_back(static_cast<char16_t>(*p++));
  return out;
}

// Length counts bytes, not characters, and leaves the NUL out: a four-character name has Length 8.
std::u16string U16(const UNICODE_STRING& s) { return std::u16string(reinterpret_cast<const char16_t*>(s.Buffer), s.Length / 2); }

// Splits a list of NUL-terminated strings that ends with an empty one. For "ab", NUL, "c", NUL,
// NUL the pointer moves by 3, then by 2, and stops on the last NUL. A list that starts with NUL
// gives an empty vector.
std::vector<std::u16string> MultiSz(PWSTR list) {
  std::vector<std::u16string> out;
  for (PWSTR p = list; *p != 0;) {
    out.push_back(Text(p));
    p += out.back().size() + 1;
  }
  return out;
}

// Turns ROOT\TESTFN\0000 into ROOT#TESTFN#0000, the form an instance path takes inside a link
// name, where a backslash would start a new component.
std::u16string Hashed(std::u16string text) {
  for (auto& c : text) {
    if (c == u'\\') c = u'#';
  }
  return text;
}

// Lower case matters: links are compared exactly and carry the GUID this way, while the
// DeviceClasses key below spells it in upper case.
const std::u16string kGuidText = u"{5a3c6e10-1f2b-4c3d-9e8f-0123456789ab}";

}  // namespace

TEST_F(PnpTest, InterfaceLinksAreNamedAfterTheInstancePathAndEnabledAtStart) {
  PlugBus();
  sim::Devnode* child0 = Child(0);
  auto enabled = pnp().Interfaces(pnptest::kTestInterface);
  ASSERT_EQ(enabled.size(), 2u);
  EXPECT_EQ(enabled[0]->link, u"\\??\\" + Hashed(child0->instance_path) + u"#" + kGuidText);
  EXPECT_EQ(enabled[0]->UserPath(), u"\\\\?\\" + Hashed(child0->instance_path) + u"#" + kGuidText);
  EXPECT_EQ(enabled[0]->devnode, child0);

  PWSTR list = nullptr;
  ASSERT_EQ(IoGetDeviceInterfaces(&pnptest::kTestInterface, nullptr, 0, &list), STATUS_SUCCESS);
  EXPECT_EQ(MultiSz(list), (std::vector<std::u16string>{enabled[0]->link, enabled[1]->link}));
  // The list belongs to the caller and is freed before `list` is reused for the next query.
  ExFreePool(list);
  ASSERT_EQ(IoGetDeviceInterfaces(&pnptest::kTestInterface, child0->pdo, 0, &list), STATUS_SUCCESS);
  EXPECT_EQ(MultiSz(list), std::vector<std::u16string>{enabled[0]->link});
  ExFreePool(list);

  std::u16string key = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\"
                       u"{5A3C6E10-1F2B-4C3D-9E8F-0123456789AB}\\##?#" +
                       Hashed(child0->instance_path) + u"#" + kGuidText + u"\\#";
  EXPECT_EQ(registry().GetString(key, u"SymbolicLink"), enabled[0]->UserPath());
  EXPECT_EQ(registry().GetDword(key + u"\\Control", u"Linked"), 1u);
}

TEST_F(PnpTest, RemovalDisablesInterfacesButKeepsThemRegistered) {
  sim::Devnode* bus = PlugBus();
  ASSERT_EQ(pnp().Disable(bus), STATUS_SUCCESS);
  EXPECT_TRUE(pnp().Interfaces(pnptest::kTestInterface).empty());
  // With `true` the disabled interfaces are listed too, so both children's registrations are seen
  // to outlive their devices.
  EXPECT_EQ(pnp().Interfaces(pnptest::kTestInterface, true).size(), 2u);
  PWSTR list = nullptr;
  ASSERT_EQ(IoGetDeviceInterfaces(&pnptest::kTestInterface, nullptr, 0, &list), STATUS_SUCCESS);
  // Having nothing enabled is a success with an empty list, not a failure, so there is still a
  // list to free.
  EXPECT_TRUE(MultiSz(list).empty());
  ExFreePool(list);
  ASSERT_EQ(IoGetDeviceInterfaces(&pnptest::kTestInterface, nullptr, DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list),
            STATUS_SUCCESS);
  EXPECT_EQ(MultiSz(list).size(), 2u);
  ExFreePool(list);
}

TEST_F(PnpTest, RegisterAndSetStateAnswerAsWindowsDoes) {
  sim::Devnode* modem = PlugWakeable(u"modem");
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, L"ref");
  UNICODE_STRING link{};
  ASSERT_EQ(IoRegisterDeviceInterface(modem->pdo, &pnptest::kTestInterface, &reference, &link), STATUS_SUCCESS);
  EXPECT_EQ(U16(link), u"\\??\\ROOT#TESTFN#0000#" + kGuidText + u"\\ref");
  EXPECT_EQ(link.Buffer[link.Length / 2], 0);  // NUL-terminated
  // Registering the same device, GUID and reference twice gives the same name in a second buffer,
  // so each string is freed on its own.
  UNICODE_STRING again{};
  ASSERT_EQ(IoRegisterDeviceInterface(modem->pdo, &pnptest::kTestInterface, &reference, &again), STATUS_SUCCESS);
  EXPECT_EQ(U16(again), U16(link));
  RtlFreeUnicodeString(&again);

  // Registration alone leaves an interface disabled. Asking for the state it already has is
  // reported with a different status each way, so the order of these four calls decides what each
  // one answers.
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);  // not enabled yet
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
  RtlFreeUnicodeString(&link);

  UNICODE_STRING unknown;
  RtlInitUnicodeString(&unknown, L"\\??\\ROOT#NOSUCH#0000#{5a3c6e10-1f2b-4c3d-9e8f-0123456789ab}");
  EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
  UNICODE_STRING out{};
  EXPECT_EQ(IoRegisterDeviceInterface(nullptr, &pnptest::kTestInterface, nullptr, &out), STATUS_INVALID_PARAMETER);
  // The top of the stack is the function device, not the PDO, and registration refuses it. The
  // reference taken here must be dropped afterwards.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(modem->pdo);
  EXPECT_EQ(IoRegisterDeviceInterface(top, &pnptest::kTestInterface, nullptr, &out), STATUS_INVALID_DEVICE_REQUEST);
  ObDereferenceObject(top);
}
