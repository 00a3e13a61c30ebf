// Cancel against completion and against time-outs, for a read, a write and a wait: each race in
// both forced orders, then at the same instant under the scheduler's seeds. Whatever the order,
// the request ends once, with one of the two outcomes a program expects, and the port works on.
#include "tests/serial/serial_fixture.h"

#include <string>
#include <vector>

namespace {

using serialtest::SerialTest;

enum class Kind { kRead, kWrite, kWait };
enum class Rival { kCompletion, kTimeout };

struct Race {
  const char* name;
  Kind kind;
  Rival rival;
};

const Race kRaces[] = {
    {"read against its data", Kind::kRead, Rival::kCompletion},
    {"read against its total time-out", Kind::kRead, Rival::kTimeout},
    {"write against the device taking it", Kind::kWrite, Rival::kCompletion},
    {"write against its total time-out", Kind::kWrite, Rival::kTimeout},
    {"wait against an event", Kind::kWait, Rival::kCompletion},
};

class RaceTest : public SerialTest {
 protected:

  // Runs one race: the request starts, then the canceller fires after cancel_ms and the rival
  // (data, the device taking the write, an event) after rival_ms; a time-out rival is the
  // request's own 20 ms total time-out.
  void Run(const Race& race, DWORD cancel_ms, DWORD rival_ms) {
    SCOPED_TRACE(race.name);
    sim::usb::LoopbackOptions options;
    options.echo = false;
    ASSERT_NE(Plug(options), nullptr);
    file_ = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
    DWORD total = race.rival == Rival::kTimeout ? 20 : 0;
    SetTimeouts(file_, 0, 0, race.kind == Kind::kRead ? total : 0, 0, race.kind == Kind::kWrite ? total : 0);
    if (race.kind == Kind::kWait) {
      ASSERT_TRUE(SetCommMask(file_, EV_RXCHAR));
    }
    if (race.kind == Kind::kWrite) device_->set_nak_out(true);

    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buffer[10] = {};
    DWORD events = 0, n = 0;
    BOOL started = race.kind == Kind::kRead    ? ReadFile(file_, buffer, sizeof(buffer), &n, &ov)
                   : race.kind == Kind::kWrite ? WriteFile(file_, buffer, sizeof(buffer), &n, &ov)
                                               : WaitCommEvent(file_, &events, &ov);
    ASSERT_FALSE(started);
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    HANDLE file = file_;
    auto device = device_;
    auto* canceller = scheduler().CreateApplicationThread("canceller", [file, &ov, cancel_ms] {
      Sleep(cancel_ms);
      CancelIoEx(file, &ov);
    });
    sim::Thread* rival = nullptr;
    if (race.rival == Rival::kCompletion) {
      Kind kind = race.kind;
      rival = scheduler().CreateApplicationThread("rival", [device, kind, rival_ms] {
        Sleep(rival_ms);
        if (kind == Kind::kWrite) {
          device->set_nak_out(false);
        } else {
          device->Send(std::vector<uint8_t>(10, 'r'));
        }
      });
    }
    BOOL ok = GetOverlappedResult(file_, &ov, &n, TRUE);
    DWORD error = ok ? 0 : GetLastError();
    scheduler().Wait(*canceller);
    if (rival != nullptr) scheduler().Wait(*rival);
    CloseHandle(ov.hEvent);
    if (ok) {
      if (race.rival == Rival::kTimeout) {
        EXPECT_EQ(n, 0u);  // ended by its time-out with nothing moved
      } else if (race.kind == Kind::kWait) {
        EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
      } else {
        EXPECT_EQ(n, 10u);
      }
    } else {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
      EXPECT_EQ(n, 0u);
    }
    outcomes_.push_back(ok ? "completed" : "cancelled");

    // The port works on: what arrives now is read.
    device_->set_nak_out(false);
    scheduler().Advance(sim::Milliseconds(20));
    PurgeComm(file_, PURGE_RXCLEAR);
    SetTimeouts(file_, 0, 0, 1000);
    device_->Send({'o', 'k'});
    OVERLAPPED ov2{};
    ov2.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char two[2] = {};
    if (!ReadFile(file_, two, 2, &n, &ov2)) GetOverlappedResult(file_, &ov2, &n, TRUE);
    CloseHandle(ov2.hEvent);
    EXPECT_EQ(std::string(two, 2), "ok");
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    Unplug();
  }
  std::vector<std::string> outcomes_;
};

TEST_F(RaceTest, CancelFirstAndRivalFirst) {
  for (const Race& race : kRaces) {
    if (race.rival == Rival::kTimeout) {
      Run(race, 5, 0);
      Run(race, 60, 0);
    } else {
      Run(race, 5, 40);
      Run(race, 40, 5);
    }
  }
  const std::vector<std::string> expected = {"cancelled", "completed", "cancelled", "completed", "cancelled",
                                             "completed", "cancelled", "completed", "cancelled", "completed"};
  EXPECT_EQ(outcomes_, expected);
}

class SeededRaceTest : public serialtest::Seeded<RaceTest> {};

TEST_P(SeededRaceTest, AtTheSameInstant) {
  for (const Race& race : kRaces) Run(race, 20, 20);
}

// A time-out against the completion it would cut short: the device takes the write, or sends
// the read's bytes, at the tick the request's 20 ms total timer fires.
TEST_P(SeededRaceTest, TotalTimeoutAgainstCompletion) {
  for (Kind kind : {Kind::kWrite, Kind::kRead}) {
    sim::usb::LoopbackOptions options;
    options.echo = false;
    ASSERT_NE(Plug(options), nullptr);
    file_ = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
    SetTimeouts(file_, 0, 0, kind == Kind::kRead ? 20 : 0, 0, kind == Kind::kWrite ? 20 : 0);
    if (kind == Kind::kWrite) device_->set_nak_out(true);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buffer[10] = {};
    DWORD n = 0;
    BOOL started = kind == Kind::kRead ? ReadFile(file_, buffer, sizeof(buffer), &n, &ov)
                                       : WriteFile(file_, buffer, sizeof(buffer), &n, &ov);
    ASSERT_FALSE(started);
    auto device = device_;
    auto* rival = scheduler().CreateApplicationThread("rival", [device, kind] {
      Sleep(20);
      if (kind == Kind::kWrite) {
        device->set_nak_out(false);
      } else {
        device->Send(std::vector<uint8_t>(10, 'r'));
      }
    });
    // Either way a success (a time-out is one), with all the bytes or none.
    EXPECT_TRUE(GetOverlappedResult(file_, &ov, &n, TRUE));
    EXPECT_TRUE(n == 0 || n == 10) << n;
    scheduler().Wait(*rival);
    CloseHandle(ov.hEvent);
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    Unplug();
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededRaceTest, ::testing::Range(1, 13));

}  // namespace
