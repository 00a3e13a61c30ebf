// Identifier templates, the children's identifiers and the instance hash: the expander on its
// own, then the identifiers the bus driver built for the plugged-in handset.
#include <string>

#include "tests/ze88bus/bus_fixture.h"

namespace bustest {
namespace {

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A token table of the three rows the examples use.
struct Tokens {
  ZOLVCDCBUS_TOKEN_TABLE table{};
  explicit Tokens(std::initializer_list<std::pair<const char16_t*, const char16_t*>> rows) {
    table.Rows = table.Storage;
    for (const auto& [name, value] : rows) {
      RtlInitUnicodeString(&table.Storage[table.Count].Name, reinterpret_cast<PCWSTR>(name));
      RtlInitUnicodeString(&table.Storage[table.Count].Value, reinterpret_cast<PCWSTR>(value));
      table.Count++;
    }
  }
};

class TemplateTest : public BusTest {
 protected:
  // The expansion with NULs shown as '|', or "fail" when it failed.
  std::string Expand(const std::u16string& tpl) {
    Tokens tokens({{u"VID", u"1234"}, {u"PID", u"00ab"}, {u"IFC", u"02"}});
    UNICODE_STRING out = {0, 0, nullptr};
    NTSTATUS status = ZOLVCDCBUS_ExpandIdTemplate(&out, &tokens.table, reinterpret_cast<PCWSTR>(tpl.c_str()));
    std::string text = NT_SUCCESS(status) ? Text(out) : "fail";
    if (NT_SUCCESS(status)) {
      EXPECT_EQ(out.Buffer[out.Length / 2], 0) << "the NUL after the characters";
    }
    ZOLVUSB_FreeCountedString(&out);
    return text;
  }
};

TEST_F(TemplateTest, TokensSeparatorsAndErrors) {
  struct Case {
    const char16_t* tpl;
    const char* out;
  } cases[] = {
      {u"USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,", "USB\\Vid_1234&Pid_00ab&Mi_02|"},
      {u"$$1${IFC}", "$102"},
      {u"a$,b$,$,", "a|b||"},
      {u"${VID}${PID}", "123400ab"},
      {u"plain", "plain"},
      {u"$VIDX", "fail"},        // the longest run names VIDX
      {u"$vid", "fail"},         // names are case-sensitive
      {u"x$", "fail"},           // a $ at the end
      {u"${VID", "fail"},        // no closing brace
      {u"${}", "fail"},          // empty name
      {u"${V-D}", "fail"},       // another character inside the braces
      {u"$&", "fail"},           // empty name
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.tpl), c.out) << std::string(c.out);
}

TEST_F(TemplateTest, AnExpansionPastTheCapFailsWithoutOverrun) {
  // 8192 tokens of four characters: 32768 characters, past the 32766 the sink grows to.
  std::u16string tpl;
  for (int i = 0; i < 8192; ++i) tpl += u"$VID";
  EXPECT_EQ(Expand(tpl), "fail");
  std::u16string fits;
  for (int i = 0; i < 8191; ++i) fits += u"$VID";  // 32764 characters
  EXPECT_EQ(Expand(fits).size(), 32764u);
}

TEST_F(TemplateTest, CrcVectorsAndItsIrregularEntry) {
  const std::string digits = "123456789", abc = "abc";
  EXPECT_EQ(ZOLVCDCBUS_UpdateCrc16(reinterpret_cast<const UCHAR*>(digits.data()), 9, 0), 0x593C);
  EXPECT_EQ(ZOLVCDCBUS_UpdateCrc16(reinterpret_cast<const UCHAR*>(abc.data()), 3, 0), 0x9738);
  EXPECT_EQ(ZOLVCDCBUS_UpdateCrc16(nullptr, 3, 0x1234), 0x1234);
  // Byte by byte is the same as all at once.
  USHORT crc = 0;
  for (char c : digits) crc = ZOLVCDCBUS_UpdateCrc16(reinterpret_cast<const UCHAR*>(&c), 1, crc);
  EXPECT_EQ(crc, 0x593C);
}

TEST_F(TemplateTest, WhenTheInstanceIdCarriesTheHash) {
  ZOLVCDCBUS_BUS_CONTEXT context{};
  struct Case {
    ULONG policy;
    const char16_t* parent;  // null: absent
    bool hash;
  } cases[] = {
      {0, u"6&1a2b3c&0&2", false},          {1, u"6&1a2b3c&0&2", true},        {2, nullptr, true},
      {2, u"USB\\VID_1\\dummy", true},      {2, u"Serial Number", true},       {2, u"INST_0001x", true},
      {2, u"XINST_1", false},               {2, u"", false},                   {2, u"USB\\", false},
      {2, u"a\\inst_9", true},              {3, nullptr, false},
  };
  for (const auto& c : cases) {
    context.IdDescriptorHashPolicy = c.policy;
    EXPECT_EQ(ZOLVCDCBUS_ShouldHashInstanceId(&context, reinterpret_cast<PCWSTR>(c.parent)), c.hash)
        << c.policy << " " << (c.parent ? sim::RegNarrow(c.parent) : "(absent)");
  }
  EXPECT_FALSE(ZOLVCDCBUS_ShouldHashInstanceId(nullptr, nullptr));
}

class IdsTest : public BusTest {
 protected:
  // The answer of the record to one ID query, as a child would give it; NULs as '|'.
  std::string Answer(PZOLVCDCBUS_BUS_CONTEXT context, PZOLVCDCBUS_FUNCTION f, BUS_QUERY_ID_TYPE type,
                     NTSTATUS* status = nullptr) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    NTSTATUS s = ZOLVCDCBUS_ChildQueryId(context, f, irp, type);
    if (status != nullptr) *status = s;
    std::string out;
    auto* text = reinterpret_cast<PWSTR>(irp->IoStatus.Information);
    if (text != nullptr) {
      // The lists are exactly as long as their block; an instance ID ends at its NUL.
      size_t chars = pool().SizeOf(text) / 2;
      for (size_t i = 0; i < chars; ++i) {
        out.push_back(text[i] == 0 ? '|' : static_cast<char>(text[i]));
        if (type == BusQueryInstanceID && text[i] == 0) break;
      }
      ExFreePool(text);
    }
    IoFreeIrp(irp);
    return out;
  }
};

TEST_F(IdsTest, TheHandsetsIdentifiersAsAChildAnswersThem) {
  Plugged& p = Plug("handset");
  auto* ctx = Context(p);
  auto top = TopLevel(ctx);
  ASSERT_GE(top.size(), 1u);
  EXPECT_EQ(Answer(ctx, top[0], BusQueryDeviceID), "USB\\Vid_2e88&Pid_0a01&Mi_00||");
  EXPECT_EQ(Answer(ctx, top[0], BusQueryCompatibleIDs),
            "USB\\Class_02&SubClass_02&Prot_01|USB\\Class_02&SubClass_02|USB\\Class_02||");
  std::string hw = Answer(ctx, top[0], BusQueryHardwareIDs);
  EXPECT_EQ(hw.rfind("USB\\Vid_2e88&Pid_0a01&Rev_0100&Mi_00&Os_NT|", 0), 0u) << hw;
  EXPECT_EQ(hw.substr(hw.size() - 2), "||");
  // Policy 0: the parent instance ID (the handset's serial number) and the interface.
  EXPECT_EQ(Answer(ctx, top[0], BusQueryInstanceID), "ZE880000000001_00|");
  EXPECT_EQ(Answer(ctx, top[1], BusQueryDeviceID), "USB\\Vid_2e88&Pid_0a01&Mi_02&Link_00&Mode_01||");
  // Policy 1: the descriptor hash over the device descriptor, then the normalised configuration.
  ctx->IdDescriptorHashPolicy = 1;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(Fdo(p));
  USHORT crc = ZOLVCDCBUS_UpdateCrc16(reinterpret_cast<const UCHAR*>(ext->ConfigurationTree->DeviceDescriptor), 18, 0);
  auto* config = ext->ConfigurationTree->CurrentConfiguration->Descriptor;
  crc = ZOLVCDCBUS_UpdateCrc16(reinterpret_cast<const UCHAR*>(config), config->wTotalLength, crc);
  char expected[64];
  std::snprintf(expected, sizeof expected, "ZE880000000001&Hash_%04x&Ifc_04|", crc);
  EXPECT_EQ(Answer(ctx, top[7], BusQueryInstanceID), expected);
  // Other ID types and a missing record leave the request's status as it is.
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(Answer(ctx, top[0], BusQueryDeviceSerialNumber, &status), "");
  EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Answer(ctx, nullptr, BusQueryDeviceID, &status), "");
  EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
  // Without the bus context an instance ID query fails rather than succeed without an ID.
  EXPECT_EQ(Answer(nullptr, top[0], BusQueryInstanceID, &status), "");
  EXPECT_FALSE(NT_SUCCESS(status));
}

TEST_F(IdsTest, HashChangesWithOneByteOfTheConfiguration) {
  Plugged& a = Plug("handset");
  USHORT first = ZOLVCDCBUS_DescriptorHash(ZOLVUSB_Extension(Fdo(a)), TopLevel(Context(a))[0]);
  Unplug(a);
  Plugged& same = Plug("handset", {}, u"ZE880000000002");
  EXPECT_EQ(ZOLVCDCBUS_DescriptorHash(ZOLVUSB_Extension(Fdo(same)), TopLevel(Context(same))[0]), first);
  Unplug(same);
  sim::usb::HandsetOptions options;
  options.acm_capabilities = 0x06;  // one byte of the ACM functional descriptor
  Plugged& other = Plug("handset", options, u"ZE880000000003");
  EXPECT_NE(ZOLVCDCBUS_DescriptorHash(ZOLVUSB_Extension(Fdo(other)), TopLevel(Context(other))[0]), first);
}

TEST_F(IdsTest, ScenarioTemplatesReachTheIdentifiersAsTerminatedLists) {
  // The scenario's HardwareIdList lacks the closing "$,": the list is still terminated.
  Plugged& p = Plug("scenario");
  auto* ctx = Context(p);
  auto top = TopLevel(ctx);
  EXPECT_EQ(Answer(ctx, top[0], BusQueryDeviceID), "ZE88\\Modem_0a01||");
  EXPECT_EQ(Answer(ctx, top[0], BusQueryHardwareIDs), "ZE88\\Modem_0a01&Rev_0100|ZE88\\Modem_0a01||");
  EXPECT_EQ(top.back()->NoDisplayInUI, 1);
}

TEST_F(IdsTest, TemplateFlagsAndReadErrors) {
  struct Case {
    const char* name;
    std::vector<DriverKeyValue> values;
    bool started;
    const char* model;  // of interfaces 0 and 1 of the "gap" variant (placeholder 1)
    UCHAR mtp;
  } cases[] = {
      {"an empty HardwareId disables",
       {DriverKeyValue::String(u"Scenarios\\Scenario_1\\ifc_00", u"HardwareId", u"")}, true, "00c[02p]- 01p-", 0},
      {"DisableIfc 2 keeps a placeholder", {DriverKeyValue::Dword(u"Scenarios\\scenario_1\\ifc_01", u"DisableIfc", 2)},
       true, "00c[02p] 01p", 0},
      {"a NoDisplayInUI of another type fails the start",
       {DriverKeyValue::String(u"Scenarios\\scenario_1\\ifc_00", u"NoDisplayInUI", u"1")}, false, "", 0},
      {"MTP prefix",
       {DriverKeyValue::String(u"Scenarios\\Scenario_1\\ifc_00", u"HardwareIdList", u"USB\\MS_COMP_MTP$,$,")}, true,
       "00c[02p] 01p-", 1},
      {"MTP prefix is case-sensitive",
       {DriverKeyValue::String(u"Scenarios\\Scenario_1\\ifc_00", u"HardwareIdList", u"usb\\ms_comp_mtp$,$,")}, true,
       "00c[02p] 01p-", 0},
      {"AdditionalIfcs stops at the first gap and passes over large numbers",
       {DriverKeyValue::Dword(u"Scenarios\\Scenario_1\\ifc_00\\AdditionalIfcs", u"0000", 300),
        DriverKeyValue::Dword(u"Scenarios\\Scenario_1\\ifc_00\\AdditionalIfcs", u"0001", 3),
        DriverKeyValue::Dword(u"Scenarios\\Scenario_1\\ifc_00\\AdditionalIfcs", u"0003", 4)},
       true, "00c[02p 03p] 01p-", 0},
      {"numbers as REG_BINARY of one byte",
       {DriverKeyValue::Binary(u"Scenarios\\Scenario_1\\ifc_00\\AdditionalIfcs", u"0000", {0x04})}, true,
       "00c[02p 04p] 01p-", 0},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    driver_values = c.values;
    Plugged& p = Plug("gap", {}, U("ZE8800000001" + std::to_string(10 + i)));
    EXPECT_EQ(Started(p), c.started);
    if (c.started) {
      std::string model = Summary(Context(p));
      EXPECT_EQ(model.substr(0, std::string(c.model).size()), c.model) << model;
      EXPECT_EQ(TopLevel(Context(p))[0]->Mtp, c.mtp);
    }
    Unplug(p);
  }
}

}  // namespace
}  // namespace bustest
