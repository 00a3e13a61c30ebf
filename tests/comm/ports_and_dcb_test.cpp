// The machine's COM ports as a program lists them, and the mode-command texts BuildCommDCB
// reads.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/kernel/sim/registry.h"
#include "platform/win32/comports.h"
#include "platform/win32/sim/system.h"
#include "tests/support/sim_test.h"

namespace {

// The ports under test are plain registry values: AddPort writes them as a driver would publish
// them, and GetCommPorts and ListComPorts read them back. No serial driver is loaded.
class ComPortsTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    machine().Get<sim::win32::System>();
  }
  // The value's name is the device and its data is the port name, so two devices may be added in
  // any order of port number.
  void AddPort(const char16_t* device, const char16_t* port) {
    machine().Get<sim::Registry>().SeedString(sim::kSerialCommKey, device, port);
  }
  std::vector<ULONG> Ports(ULONG room, ULONG* result, ULONG* found) {
    // 0xDEAD marks entries the call did not write. The spare entry is cut off again, so the result
    // has exactly room elements. With no room the call gets a null pointer.
    std::vector<ULONG> numbers(room + 1, 0xDEAD);
    *result = GetCommPorts(room ? numbers.data() : nullptr, room, found);
    numbers.resize(room);
    return numbers;
  }
};

TEST_F(ComPortsTest, NoDeviceMapMeansNoPort) {
  ULONG found = 99;
  EXPECT_EQ(GetCommPorts(nullptr, 0, &found), static_cast<ULONG>(ERROR_FILE_NOT_FOUND));
  // The count must be written on failure too: 99 has to become 0.
  EXPECT_EQ(found, 0u);
  EXPECT_TRUE(sim::ListComPorts(machine()).empty());
}

TEST_F(ComPortsTest, PortsAreListedInOrderOfTheirNumbers) {
  AddPort(u"\\Device\\ze88mdm000", u"COM12");
  AddPort(u"\\Device\\Serial0", u"COM1");
  AddPort(u"\\Device\\ze88diag000", u"com3");
  AddPort(u"\\Device\\Odd", u"LPT1");  // not a COM name: not a port number
  ULONG result = 0, found = 0;
  std::vector<ULONG> numbers = Ports(8, &result, &found);
  EXPECT_EQ(result, static_cast<ULONG>(ERROR_SUCCESS));
  ASSERT_EQ(found, 3u);
  // The order is by number: sorted as text, COM12 would come before com3. The lower-case name
  // counts as well.
  EXPECT_EQ(std::vector<ULONG>(numbers.begin(), numbers.begin() + 3),
            (std::vector<ULONG>{1, 3, 12}));

  // This list holds the raw entries, so LPT1 is included and makes four. The first entry is the
  // first one added, not the lowest port.
  auto entries = sim::ListComPorts(machine());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].device, u"\\Device\\ze88mdm000");
  EXPECT_EQ(entries[0].port, u"COM12");
}

TEST_F(ComPortsTest, TooShortAnArrayGetsTheFirstPortsAndTheCount) {
  AddPort(u"\\Device\\A", u"COM4");
  AddPort(u"\\Device\\B", u"COM2");
  AddPort(u"\\Device\\C", u"COM9");
  ULONG result = 0, found = 0;
  std::vector<ULONG> numbers = Ports(2, &result, &found);
  EXPECT_EQ(result, static_cast<ULONG>(ERROR_MORE_DATA));
  EXPECT_EQ(found, 3u);
  // Sorting comes before cutting: of 4, 2 and 9 the two lowest are returned, not the first two
  // added. The count above still tells the full three.
  EXPECT_EQ(numbers, (std::vector<ULONG>{2, 4}));
  // A null array with no room is a valid way to ask for the count; a null array with room for one
  // is a bad argument.
  EXPECT_EQ(GetCommPorts(nullptr, 0, &found), static_cast<ULONG>(ERROR_MORE_DATA));
  EXPECT_EQ(GetCommPorts(nullptr, 1, &found), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

TEST_F(ComPortsTest, ADeviceMapAProgramMayNotReadFails) {
  AddPort(u"\\Device\\A", u"COM4");
  // Only user callers are denied, which tells a map that may not be read from one that doesn't
  // exist: access denied here, file not found without the key.
  machine().Get<sim::Registry>().SetAccessRule(sim::kSerialCommKey, sim::RegCaller::kUser,
                                               sim::RegKey::kDenyAnyOpen);
  ULONG found = 7;
  EXPECT_EQ(GetCommPorts(nullptr, 0, &found), static_cast<ULONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(found, 0u);
}

// The last error is the simulated thread's: these run on a machine too.
class BuildCommDcb : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Called for its effect: the Windows side must be in the machine before the last error is set
    // or read.
    machine().Get<sim::win32::System>();
  }
};

// Each case states only how the text changes the DCB. The test applies expect to a fresh Start()
// and compares whole structures, so a field that changes unasked fails too.
struct DcbCase {
  const char* text;
  std::function<void(DCB&)> expect;  // applied to the starting DCB: the expected result
};

DCB Start() {
  DCB dcb;
  // Clears padding and reserved bits as well, since Same compares bytes.
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  // No text below asks for 1200, so finding it afterwards means the baud rate was left alone.
  dcb.BaudRate = 1200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutX = dcb.fInX = TRUE;  // flow control on before: the text turns it off unless it asks
  dcb.fOutxCtsFlow = TRUE;
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}

// What a text does to flow control before its own options count: both kinds of handshake go off,
// and DTR and RTS are simply held on. The cases call it first and then add what their text asks
// for.
void NoFlow(DCB& d) {
  d.fOutX = d.fInX = FALSE;
  d.fOutxCtsFlow = d.fOutxDsrFlow = FALSE;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fRtsControl = RTS_CONTROL_ENABLE;
}

bool Same(const DCB& a, const DCB& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(BuildCommDcb, ReadsBothFormsOfTheModeText) {
  const DcbCase cases[] = {
      {"COM1: 9600,n,8,1",
       [](DCB& d) {
         NoFlow(d);
         d.BaudRate = 9600;
       }},
      {"96,e,7,2",
       [](DCB& d) {
         // 96 is the short form of 9600.
         NoFlow(d);
         d.BaudRate = 9600;
         d.Parity = EVENPARITY;
         d.ByteSize = 7;
         d.StopBits = TWOSTOPBITS;
       }},
      {"com2:19200,o,8,1,x",
       [](DCB& d) {
         NoFlow(d);
         d.BaudRate = 19200;
         // The fourth value is followed by x, which turns on XON/XOFF in both directions; NoFlow
         // has just cleared it, so the order matters.
         d.Parity = ODDPARITY;
         d.fOutX = d.fInX = TRUE;
       }},
      {"COM3: 57600,n,8,1,p",
       [](DCB& d) {
         NoFlow(d);
         d.BaudRate = 57600;
         // A closing p asks for hardware handshake: CTS and DSR for output, DTR and RTS for input.
         d.fOutxCtsFlow = d.fOutxDsrFlow = TRUE;
         d.fDtrControl = DTR_CONTROL_HANDSHAKE;
         d.fRtsControl = RTS_CONTROL_HANDSHAKE;
       }},
      {"110",
       [](DCB& d) {
         NoFlow(d);
         d.BaudRate = 110;
         // At 110 baud the default is two stop bits. The next case names one stop bit, and that
         // wins over the default.
         d.StopBits = TWOSTOPBITS;
       }},
      {"110,n,8,1",
       [](DCB& d) {
         NoFlow(d);
         d.BaudRate = 110;
       }},
      {"baud=115200 parity=M data=5 stop=1.5",
       [](DCB& d) {
         NoFlow(d);
         d.BaudRate = 115200;
         d.Parity = MARKPARITY;
         d.ByteSize = 5;
         d.StopBits = ONE5STOPBITS;
       }},
      {"COM4: baud=2400 xon=on dtr=off rts=tg octs=on odsr=on idsr=on to=on",
       [](DCB& d) {
         // The to option concerns time-outs, which a DCB has no field for: it must be accepted and
         // leave no trace here.
         NoFlow(d);
         d.BaudRate = 2400;
         d.fOutX = d.fInX = TRUE;
         d.fDtrControl = DTR_CONTROL_DISABLE;
         d.fRtsControl = RTS_CONTROL_TOGGLE;
         d.fOutxCtsFlow = d.fOutxDsrFlow = TRUE;
         d.fDsrSensitivity = TRUE;
       }},
      {"parity=s dtr=hs rts=hs",
       [](DCB& d) {
         // With no baud given, the rate stays at 1200 from Start, as do the data and stop bits.
         NoFlow(d);
         d.Parity = SPACEPARITY;
         d.fDtrControl = DTR_CONTROL_HANDSHAKE;
         d.fRtsControl = RTS_CONTROL_HANDSHAKE;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DCB got = Start();
    DCB expected = Start();
    c.expect(expected);
    ASSERT_TRUE(BuildCommDCBA(c.text, &got));
    EXPECT_TRUE(Same(got, expected))
        << "baud " << got.BaudRate << " parity " << int(got.Parity) << " data " << int(got.ByteSize)
        << " stop " << int(got.StopBits);
  }
}

TEST_F(BuildCommDcb, RefusesBadTextAndLeavesTheDcbAlone) {
  // Empty or unknown values, an unknown key, and anything after a complete comma form are refused.
  // Data bits 4 and 9 lie just outside 5 to 8. Toggle is a setting of RTS, so dtr=tg fails
  // although rts=tg is accepted above.
  for (const char* text : {"baud=", "baud=fast", "parity=q", "data=9", "data=4", "stop=3",
                           "xon=maybe", "speed=9600", "9600,n,8,1,z", "9600,n,8,1,x,y", "9600,nn",
                           "dtr=tg"}) {
    SCOPED_TRACE(text);
    DCB dcb = Start();
    // Cleared so that the error read below must come from this call and not from the text before.
    SetLastError(0);
    EXPECT_FALSE(BuildCommDCBA(text, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Even where the start of the text is good, as in 9600,n,8,1,z, nothing of it may reach the
    // DCB.
    EXPECT_TRUE(Same(dcb, Start()));
  }
}

}  // namespace
