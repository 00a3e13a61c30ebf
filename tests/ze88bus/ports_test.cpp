// The handset as programs see it once the driver set is installed: the bus driver's children
// carry the modem driver and the two diagnostic drivers, the COM-port listing names their ports,
// and programs use the modem port and both diagnostic ports of one handset at the same time with
// CreateFile and the comm functions; the handset unplugged with every port open and requests
// pending ends them all, nothing left.
#include <windows.h>

#include <algorithm>
#include <map>
#include <string>

#include "platform/win32/sim/system.h"
#include "tests/ze88bus/bus_fixture.h"

namespace bustest {
namespace {

namespace hs = sim::usb::handset;

HANDLE OpenPort(const std::string& com, DWORD flags = 0) {
  return CreateFileA(("\\\\.\\" + com).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                     nullptr);
}

class PortsTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    machine().Get<sim::win32::System>();
  }

  // HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: device name to COM name, as a program reads it.
  std::map<std::string, std::string> ComPorts() {
    std::map<std::string, std::string> out;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
      return out;
    for (DWORD i = 0;; ++i) {
      char name[256], data[64];
      DWORD name_length = sizeof name, data_length = sizeof data, type = 0;
      if (RegEnumValueA(key, i, name, &name_length, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_length) !=
          ERROR_SUCCESS)
        break;
      out[name] = std::string(data, strnlen(data, data_length));
    }
    RegCloseKey(key);
    return out;
  }
  HANDLE Open(const std::string& com, DWORD flags = 0) { return OpenPort(com, flags); }
  // The handset plugged in with the driver set on its children; the COM names of the modem
  // port and the two diagnostic ports.
  struct Ports {
    std::string modem, diag, hsp;
  };
  Ports PlugHandset() {
    plugged = &Plug("handset");
    EXPECT_TRUE(Started(*plugged));
    for (sim::Devnode* c : Children(*plugged)) EXPECT_EQ(c->state, sim::DevnodeState::kStarted) << pnp().Dump();
    auto ports = ComPorts();
    return {ports["\\Device\\ze88mdm0"], ports["\\Device\\ze88diag0"], ports["\\Device\\ze88hsp0"]};
  }

  Plugged* plugged = nullptr;
};

// One program's run: `rounds` requests and their answers through its port.
struct Program {
  std::string com;
  bool modem = false;  // AT commands and their answers; else blocks the firmware echoes
  int rounds = 0;
  int done = 0;
  LONGLONG first = 0, last = 0;  // virtual time of the first and the last answer
  std::string failure;

  static DWORD WINAPI Run(LPVOID self) {
    static_cast<Program*>(self)->Body();
    return 0;
  }
  void Body() {
    HANDLE file = OpenPort(com);
    if (file == INVALID_HANDLE_VALUE) {
      failure = com + ": open failed " + std::to_string(GetLastError());
      return;
    }
    // A read ends 20 ms after the last byte, at the latest after 500 ms.
    COMMTIMEOUTS t = {20, 0, 500, 0, 0};
    SetCommTimeouts(file, &t);
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    GetCommState(file, &dcb);
    if (modem) {
      dcb.BaudRate = CBR_57600;
      if (!SetCommState(file, &dcb)) failure = com + ": SetCommState failed";
      EscapeCommFunction(file, SETDTR);
    }
    for (int i = 0; i < rounds && failure.empty(); ++i) {
      std::string request, answer;
      if (modem) {
        request = i % 2 != 0 ? "ATI\r" : "AT\r";
      } else {
        for (int k = 0; k < 48; ++k) request.push_back(static_cast<char>('A' + (i + k) % 26));
      }
      DWORD n = 0;
      if (!WriteFile(file, request.data(), static_cast<DWORD>(request.size()), &n, nullptr) || n != request.size()) {
        failure = com + ": write failed";
        break;
      }
      // The answer: the echo of the block, or the modem's final result.
      for (int reads = 0; reads < 16; ++reads) {
        char buffer[64];
        DWORD want = modem ? sizeof buffer : static_cast<DWORD>(request.size() - answer.size());
        if (!ReadFile(file, buffer, want, &n, nullptr)) break;
        answer.append(buffer, n);
        if (modem ? answer.find("OK\r\n") != std::string::npos : answer.size() >= request.size()) break;
        if (n == 0) break;
      }
      bool good = modem ? answer.find("OK\r\n") != std::string::npos : answer == request;
      if (!good) {
        failure = com + ": round " + std::to_string(i) + " answered \"" + answer + "\"";
        break;
      }
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      if (done++ == 0) first = now.QuadPart;
      last = now.QuadPart;
    }
    CloseHandle(file);
  }
};

// Three programs, one per port, send and receive at once; every round of each is answered, and
// their runs overlap in time.
TEST_F(PortsTest, ThreeProgramsUseTheModemAndBothDiagnosticPortsAtOnce) {
  Ports ports = PlugHandset();
  ASSERT_FALSE(ports.modem.empty()) << pnp().Dump();
  ASSERT_FALSE(ports.diag.empty());
  ASSERT_FALSE(ports.hsp.empty());
  EXPECT_EQ(ComPorts().size(), 4u);  // the MCPC mode child's modem port too
  Program programs[3];
  const std::string coms[3] = {ports.modem, ports.diag, ports.hsp};
  HANDLE threads[3];
  for (int i = 0; i < 3; ++i) {
    programs[i].com = coms[i];
    programs[i].modem = i == 0;
    programs[i].rounds = i == 0 ? 12 : 64;
    threads[i] = CreateThread(nullptr, 0, Program::Run, &programs[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  ASSERT_EQ(WaitForMultipleObjects(3, threads, TRUE, INFINITE), WAIT_OBJECT_0);
  for (HANDLE t : threads) CloseHandle(t);
  LONGLONG latest_first = 0, earliest_last = INT64_MAX;
  for (const Program& p : programs) {
    EXPECT_EQ(p.failure, "");
    EXPECT_EQ(p.done, p.rounds) << p.com;
    latest_first = std::max(latest_first, p.first);
    earliest_last = std::min(earliest_last, p.last);
  }
  EXPECT_LT(latest_first, earliest_last) << "the three programs did not run at the same time";
  // What each channel carried reached its own interface only.
  const sim::usb::Handset& h = *plugged->handset;
  EXPECT_EQ(h.options().speed, sim::usb::Speed::Full);
  EXPECT_NE(std::string(h.modem_received().begin(), h.modem_received().end()).find("ATI\rAT\r"), std::string::npos);
  EXPECT_EQ(plugged->handset->received(hs::kDiagOut).size(), 64u * 48u);
  EXPECT_EQ(plugged->handset->received(hs::kHspOut).size(), 64u * 48u);
  EXPECT_EQ(h.line_coding()[0] | (h.line_coding()[1] << 8) | (h.line_coding()[2] << 16), 57600);
  Unplug(*plugged);
  ExpectNothingLeft();
}

// The handset goes while the modem port and both diagnostic ports are open, each with a read
// waiting: every read ends with an error, the ports close, the children and the bus device go,
// and nothing is left.
TEST_F(PortsTest, UnplugWithAllThreePortsOpenAndReadsPending) {
  Ports ports = PlugHandset();
  const std::string coms[3] = {ports.modem, ports.diag, ports.hsp};
  HANDLE files[3];
  OVERLAPPED reads[3] = {};
  char buffers[3][32];
  for (int i = 0; i < 3; ++i) {
    files[i] = Open(coms[i], FILE_FLAG_OVERLAPPED);
    ASSERT_NE(files[i], INVALID_HANDLE_VALUE) << coms[i];
    COMMTIMEOUTS t = {0, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(files[i], &t));
    reads[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(files[i], buffers[i], sizeof buffers[i], nullptr, &reads[i]));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING)) << coms[i];
  }
  Unplug(*plugged);
  for (int i = 0; i < 3; ++i) {
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(files[i], &reads[i], &n, TRUE)) << coms[i];
    EXPECT_EQ(n, 0u);
    CloseHandle(reads[i].hEvent);
    // A port of a gone handset is not opened again.
    EXPECT_EQ(Open(coms[i]), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(files[i]));
  }
  pnp().WaitIdle();
  EXPECT_TRUE(ComPorts().empty());
  ExpectNothingLeft();
}

// Both diagnostic ports open with a write and a read each in flight when the handset goes.
TEST_F(PortsTest, UnplugWithBothDiagnosticPortsOpenAndWritesHeld) {
  Ports ports = PlugHandset();
  plugged->handset->HoldOut(hs::kDiagOut, true);
  plugged->handset->HoldOut(hs::kHspOut, true);
  const std::string coms[2] = {ports.diag, ports.hsp};
  HANDLE files[2];
  OVERLAPPED writes[2] = {}, reads[2] = {};
  char data[64] = {}, buffers[2][64];
  for (int i = 0; i < 2; ++i) {
    files[i] = Open(coms[i], FILE_FLAG_OVERLAPPED);
    ASSERT_NE(files[i], INVALID_HANDLE_VALUE) << coms[i];
    writes[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    reads[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(WriteFile(files[i], data, sizeof data, nullptr, &writes[i]));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(ReadFile(files[i], buffers[i], sizeof buffers[i], nullptr, &reads[i]));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  scheduler().RunUntilIdle();
  Unplug(*plugged);
  for (int i = 0; i < 2; ++i) {
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(files[i], &writes[i], &n, TRUE)) << coms[i];
    EXPECT_FALSE(GetOverlappedResult(files[i], &reads[i], &n, TRUE)) << coms[i];
    CloseHandle(writes[i].hEvent);
    CloseHandle(reads[i].hEvent);
    CloseHandle(files[i]);
  }
  pnp().WaitIdle();
  ExpectNothingLeft();
}

}  // namespace
}  // namespace bustest

namespace bustest {
namespace {

// The modem port's line requests (the serial library's control helpers, sent on the programs'
// own requests) share the handset's control pipe through the bus's queue with every other
// child, while programs move data on both diagnostic ports. Under the scheduler's seeds: every
// request is answered and the line codings reach the modem's interface in the order sent; then
// the same runs with the handset unplugged at a seed-chosen moment end every program's requests,
// and nothing is left.
class PortsRaceTest : public PortsTest, public ::testing::WithParamInterface<int> {
 protected:
  sim::MachineOptions Options() override {
    sim::MachineOptions o;
    o.seed = static_cast<uint64_t>(GetParam());
    return o;
  }
};

struct LineProgram {
  std::string com;
  std::vector<DWORD> rates;
  std::string failure;
  static DWORD WINAPI Run(LPVOID self) {
    auto* p = static_cast<LineProgram*>(self);
    HANDLE file = OpenPort(p->com);
    if (file == INVALID_HANDLE_VALUE) {
      p->failure = p->com + ": open failed";
      return 0;
    }
    for (size_t i = 0; i < p->rates.size() && p->failure.empty(); ++i) {
      DCB dcb = {};
      dcb.DCBlength = sizeof dcb;
      if (!GetCommState(file, &dcb)) p->failure = p->com + ": GetCommState failed";
      dcb.BaudRate = p->rates[i];
      if (p->failure.empty() && !SetCommState(file, &dcb)) p->failure = p->com + ": SetCommState failed";
      if (p->failure.empty() && !EscapeCommFunction(file, i % 2 == 0 ? SETDTR : CLRDTR))
        p->failure = p->com + ": DTR failed";
    }
    CloseHandle(file);
    return 0;
  }
};

TEST_P(PortsRaceTest, LineRequestsOfTheModemPortRaceDataOnBothDiagnosticPortsAndTheUnplug) {
  for (bool unplug : {false, true}) {
    SCOPED_TRACE(unplug ? "unplugged meanwhile" : "to the end");
    Ports ports = PlugHandset();
    LineProgram line{ports.modem, {CBR_9600, CBR_19200, CBR_38400, CBR_57600, CBR_115200}, ""};
    Program diag[2];
    diag[0].com = ports.diag;
    diag[1].com = ports.hsp;
    for (Program& d : diag) d.rounds = 8;
    plugged->handset->ClearLog();
    HANDLE threads[3] = {CreateThread(nullptr, 0, LineProgram::Run, &line, 0, nullptr),
                         CreateThread(nullptr, 0, Program::Run, &diag[0], 0, nullptr),
                         CreateThread(nullptr, 0, Program::Run, &diag[1], 0, nullptr)};
    if (unplug) {
      scheduler().Advance(sim::Microseconds(700 * GetParam()));
      Unplug(*plugged);
    }
    ASSERT_EQ(WaitForMultipleObjects(3, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    for (HANDLE t : threads) CloseHandle(t);
    if (unplug) {
      pnp().WaitIdle();
      ExpectNothingLeft();
      continue;
    }
    EXPECT_EQ(line.failure, "");
    for (const Program& d : diag) {
      EXPECT_EQ(d.failure, "");
      EXPECT_EQ(d.done, d.rounds);
    }
    // Each rate once (the baud rate and the line control each send the coding) and in order,
    // on the modem's interface only.
    std::vector<DWORD> seen;
    for (const auto& e : plugged->handset->Requests(0x21, 0x20)) {
      EXPECT_EQ(e.setup.wIndex, hs::kModemComm);
      if (e.data.size() < 4) continue;
      DWORD rate = e.data[0] | (e.data[1] << 8) | (e.data[2] << 16) | (static_cast<DWORD>(e.data[3]) << 24);
      if (seen.empty() || seen.back() != rate) seen.push_back(rate);
    }
    EXPECT_EQ(seen, line.rates);
    auto line_states = plugged->handset->Requests(0x21, 0x22);
    EXPECT_GE(line_states.size(), line.rates.size());
    for (const auto& e : line_states) EXPECT_EQ(e.setup.wIndex, hs::kModemComm);
    Unplug(*plugged);
    ExpectNothingLeft();
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PortsRaceTest, ::testing::Range(1, 17));

}  // namespace
}  // namespace bustest
