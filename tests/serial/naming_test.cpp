// The port's registry parameters and its names: ring sizes and line settings from the driver
// key, a value of the wrong type failing the device's addition, the COM name with its SERIALCOMM
// entry, Ports string and COM-port interface, and the framework's name alone when registration
// is turned off.
#include "tests/serial/serial_fixture.h"

#include "platform/kernel/io/sim_io.h"
#include "platform/kernel/sim/exports.h"

namespace {

using serialtest::SerialTest;

// Plugs the simulated modem with chosen registry values and checks which names the driver
// publishes and how it turns its parameters into settings. Values must be in the driver key before
// the device is added, so the tests give them to Plug as a seeding callback or set a fixture flag
// before calling it. The helpers query the simulator's registry, links and interfaces afresh on
// each call, so asking the same helper before and after Unplug shows what was withdrawn. Settings
// a program can see are checked by opening the port and asking through the Win32 calls.
constexpr std::u16string_view kSerialComm = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr std::u16string_view kPorts = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

class NamingTest : public SerialTest {
 protected:
  // Returns the data of the values, which are the port names, and drops the value names. The order
  // is that of ValueNames.
  std::vector<std::u16string> SerialCommPorts() {
    std::vector<std::u16string> ports;
    for (const auto& name : reg().ValueNames(kSerialComm)) ports.push_back(*reg().GetString(kSerialComm, name));
    return ports;
  }
  // Matches the end of a link, so the object directory in front does not matter. Callers pass the
  // leading backslash: it makes the last path component match whole, where a bare COM5 would also
  // match a link ending in XCOM5.
  bool LinkExists(std::u16string_view name) {
    for (const auto& l : sim::io::Links()) {
      // The length test must come first: with a link shorter than the name the unsigned
      // subtraction would wrap and compare would throw.
      if (l.link.size() >= name.size() && l.link.compare(l.link.size() - name.size(), name.size(), name) == 0) return true;
    }
    return false;
  }
  // The DOS name the framework made from its template, or empty.
  std::u16string FrameworkDosName() {
    for (const auto& l : sim::io::Links()) {
      // The search includes the backslash and the result leaves it out, so a link ending in
      // \ze88mdm0 gives ze88mdm0.
      size_t at = l.link.rfind(u"\\ze88mdm");
      if (at != std::u16string::npos) return l.link.substr(at + 1);
    }
    return {};
  }
  size_t ComInterfaces() { return pnp().Interfaces(GUID_DEVINTERFACE_COMPORT).size(); }
  // A running total that Unplug does not reset: one call after start becomes two after the
  // release.
  size_t CmCalls() { return sim::Exports::Of(machine()).serial_calls().size(); }
};

TEST_F(NamingTest, ComNameHasItsSerialCommEntryInterfaceAndRegistrationUntilUnplugged) {
  ASSERT_NE(Plug(), nullptr);
  ASSERT_TRUE(started());
  // Compares the whole list, so a second entry would fail as well as a wrong one.
  EXPECT_EQ(SerialCommPorts(), std::vector<std::u16string>{u"COM5"});
  EXPECT_TRUE(LinkExists(u"\\COM5"));
  EXPECT_EQ(ComInterfaces(), 1u);
  EXPECT_EQ(CmCalls(), 1u);  // registered with ze88cm at start
  Unplug();
  EXPECT_TRUE(SerialCommPorts().empty());
  EXPECT_FALSE(LinkExists(u"\\COM5"));
  EXPECT_EQ(ComInterfaces(), 0u);
  EXPECT_EQ(CmCalls(), 2u);  // and released at stop
}

TEST_F(NamingTest, WithRegistrationOffOnlyTheFrameworkNameIsLinked) {
  ASSERT_NE(Plug({}, [](sim::Registry& r, const std::u16string& driver, const std::u16string&) {
              r.SeedDword(driver, u"DisableCommPortRegistration", 1);
            }),
            nullptr);
  ASSERT_TRUE(started());
  EXPECT_TRUE(SerialCommPorts().empty());
  EXPECT_FALSE(LinkExists(u"\\COM5"));
  std::u16string name = FrameworkDosName();
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // also stops the test when no framework link was found, since the name is then empty.
  ASSERT_EQ(name.rfind(u"ze88mdm", 0), 0u);
  EXPECT_EQ(ComInterfaces(), 0u);
  EXPECT_EQ(CmCalls(), 0u);
  // Copying UTF-16 units into chars one by one is enough only because the name is plain ASCII.
  std::string path = "\\\\.\\" + std::string(name.begin(), name.end());
  // The path has to be given here because no COM5 link exists for the port.
  file_ = Open(0, path.c_str());
  EXPECT_NE(file_, INVALID_HANDLE_VALUE);
}

TEST_F(NamingTest, WithoutPortNameTheSerialCommEntryNamesTheFrameworkName) {
  // Has to be cleared before Plug, which is when the fixture seeds the key.
  seed_port_name_ = false;
  ASSERT_NE(Plug(), nullptr);
  ASSERT_TRUE(started());
  auto ports = SerialCommPorts();
  // Guards the index below: an empty list must end the test here.
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].rfind(u"ze88mdm", 0), 0u);
  EXPECT_FALSE(LinkExists(u"\\COM5"));
}

TEST_F(NamingTest, OverrideDefaultPortSettingsWritesThePortsStringOnceAndIsDeleted) {
  ASSERT_NE(Plug({}, [](sim::Registry& r, const std::u16string& driver, const std::u16string&) {
              // The value is 0 and the override is still expected to happen, so the presence of
              // the value counts and not its number.
              r.SeedDword(driver, u"OverrideDefaultPortSettings", 0);
              // Data bits, parity and stop bits in one string; with the baud rate, 8E1.5 becomes
              // 9600,E,8,1.5 in the Ports string.
              r.SeedString(driver, u"InitialLineControl", u"8E1.5");
              r.SeedDword(driver, u"InitialBaudRate", 9600);
            }),
            nullptr);
  ASSERT_TRUE(started());
  auto ports = reg().Get(kPorts, u"COM5:");
  ASSERT_TRUE(ports.has_value());
  // The length is the byte count halved, not the distance to a NUL, so a terminator stored in the
  // data would show up in the comparison.
  std::u16string text(reinterpret_cast<const char16_t*>(ports->data.data()), ports->data.size() / 2);
  EXPECT_EQ(text, u"9600,E,8,1.5");  // no terminating NUL in the data
  // With the value gone, a later start finds nothing that asks for the Ports string to be written
  // again.
  EXPECT_FALSE(reg().Get(driver_key_, u"OverrideDefaultPortSettings").has_value());
  file_ = Open();
  DCB dcb;
  // The same initial settings must also reach the port itself, not just the Ports string.
  ASSERT_TRUE(GetCommState(file_, &dcb));
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, EVENPARITY);
  EXPECT_EQ(dcb.StopBits, ONE5STOPBITS);
}

TEST_F(NamingTest, RingSizeFromTheParameters) {
  struct Row {
    const char* name;
    std::function<void(sim::Registry&, const std::u16string&)> seed;
    // Expected receive queue in bytes. 57344 is the default, used when the value is absent or
    // below 512. The two-byte binary 00 10 is read as little-endian 0x1000, which is 4096.
    DWORD ring;
  };
  const Row rows[] = {
      {"absent", [](sim::Registry&, const std::u16string&) {}, 57344},
      {"below 512", [](sim::Registry& r, const std::u16string& k) { r.SeedDword(k, u"ReceiveQueueSize", 100); }, 57344},
      {"4096", [](sim::Registry& r, const std::u16string& k) { r.SeedDword(k, u"ReceiveQueueSize", 4096); }, 4096},
      {"short binary",
       [](sim::Registry& r, const std::u16string& k) { r.Seed(k, u"ReceiveQueueSize", REG_BINARY, {0x00, 0x10}); },
       4096},
      {"streams limited to 31",
       [](sim::Registry& r, const std::u16string& k) {
         r.SeedDword(k, u"EnableRxBulkStream", 1);
         // 40 is cut to 31, and the ring holds one queue size for each stream object: 31 * 57344 =
         // 1777664 bytes.
         r.SeedDword(k, u"nRxBulkStreamObjects", 40);
       },
       31 * 57344},
      {"huge value bounded",
       [](sim::Registry& r, const std::u16string& k) {
         // 0x80000000 * 31 does not fit in 32 bits; the expected result is the 64 MiB ceiling, not
         // a wrapped product.
         r.SeedDword(k, u"ReceiveQueueSize", 0x80000000u);
         r.SeedDword(k, u"EnableRxBulkStream", 1);
         r.SeedDword(k, u"nRxBulkStreamObjects", 31);
       },
       64u * 1024 * 1024},
  };
  uint16_t product = 0x0D00;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::usb::LoopbackOptions o;
    // A new product number makes each row a new device with its own driver key, so values seeded
    // for one row do not reach the next.
    o.product = product++;
    ASSERT_NE(Plug(o, [&](sim::Registry& r, const std::u16string& driver, const std::u16string&) { row.seed(r, driver); }),
              nullptr);
    ASSERT_TRUE(started());
    file_ = Open();
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
    COMMPROP prop;
    ASSERT_TRUE(GetCommProperties(file_, &prop));
    EXPECT_EQ(prop.dwCurrentRxQueue, row.ring);
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    Unplug();
  }
}

TEST_F(NamingTest, AParameterOfTheWrongTypeFailsTheDevicesAddition) {
  ASSERT_NE(Plug({}, [](sim::Registry& r, const std::u16string& driver, const std::u16string&) {
              // The digits are fine but the type is a string where a DWORD is expected. Plug still
              // returns a device node, so the failure shows only in its state and problem code.
              r.SeedString(driver, u"ReceiveQueueSize", u"4096");
            }),
            nullptr);
  EXPECT_FALSE(started());
  EXPECT_EQ(devnode_->problem, sim::kProblemFailedAdd);
  EXPECT_TRUE(SerialCommPorts().empty());
}

}  // namespace
