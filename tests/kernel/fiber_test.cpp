// Simulated threads as fibers on one host thread: the interleavings recorded before the switch to
// fibers still come out, each thread keeps its own exception state and thread-local values, and a
// stack overflow is reported with the thread's name.
#include <wdm.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sim_test.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

class FiberTest : public SimTest {};

// A run that exercises every hand-over point: waits with and without time-outs, events, a timer
// with a DPC, hardware events, spin locks, yields, threads created by threads. The result is a
// fingerprint of every pick of the next thread and of the order of the work.
struct Fingerprint {
  uint64_t hash = 1469598103934665603u;
  size_t picks = 0;
  void Add(const std::string& s) {
    for (char c : s) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    hash = (hash ^ 0xFF) * 1099511628211u;
  }
};

Fingerprint MixedRun(uint64_t seed) {
  sim::MachineOptions options;
  options.seed = seed;
  sim::Machine machine(options);
  sim::Scheduler& s = machine.scheduler();
  // The DPC context exists before the run (the fingerprints were taken with it started here).
  s.ScheduleAfter(0, [] {});
  s.RunUntilIdle();
  s.set_tracing(true);
  std::vector<std::string> log;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KEVENT ping, pong;
  KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* event = static_cast<KEVENT*>(context);
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
      },
      &pong);
  s.CreateThread("pinger", [&] {
    for (int i = 0; i < 6; ++i) {
      KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
      LARGE_INTEGER timeout = sim::test::Relative(sim::Milliseconds(30));
      NTSTATUS status = KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, &timeout);
      log.push_back("pinger " + std::to_string(status));
    }
  });
  s.CreateThread("ponger", [&] {
    for (int i = 0; i < 6; ++i) {
      KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
      KIRQL irql;
      KeAcquireSpinLock(&lock, &irql);
      log.push_back("ponger " + std::to_string(i));
      KeReleaseSpinLock(&lock, irql);
      if (i % 2 == 0) {
        KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
      } else {
        LARGE_INTEGER due = sim::test::Relative(sim::Milliseconds(5));
        KeSetTimer(&timer, due, &dpc);
      }
    }
  });
  for (int w = 0; w < 3; ++w) {
    s.CreateThread("worker " + std::to_string(w), [&, w] {
      for (int i = 0; i < 4; ++i) {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        log.push_back("worker " + std::to_string(w));
        KeReleaseSpinLock(&lock, irql);
        if (i == 1) {
          s.CreateThread("child " + std::to_string(w), [&, w] {
            log.push_back("child " + std::to_string(w));
            s.ScheduleAfter(sim::Microseconds(100 * (w + 1)),
                            [&, w] { log.push_back("hardware " + std::to_string(w)); });
          });
        }
        s.Yield();
      }
    });
  }
  s.Advance(sim::Seconds(1));
  Fingerprint f;
  for (const auto& line : log) f.Add(line);
  for (const auto& pick : s.trace()) f.Add(pick);
  f.picks = s.trace().size();
  machine.Finish();
  EXPECT_TRUE(machine.verifier().violations().empty());
  return f;
}

// Fingerprints taken when every simulated thread was a host thread of its own.
TEST(FiberScheduling, SeedsGiveTheInterleavingsTheyGaveBefore) {
  struct Case {
    uint64_t seed;
    uint64_t hash;
    size_t picks;
  };
  const Case cases[] = {
      {0, 0x9788042564d99258u, 44},
      {1, 0xb920f02a0137a6b4u, 74},
      {7, 0x04ddf2a6b00bd5c8u, 71},
      {12345, 0x45844ed53478740au, 71},
  };
  for (const Case& c : cases) {
    Fingerprint f = MixedRun(c.seed);
    EXPECT_EQ(f.hash, c.hash) << "seed " << c.seed;
    EXPECT_EQ(f.picks, c.picks) << "seed " << c.seed;
  }
}

TEST_F(FiberTest, EveryThreadRunsOnTheMachinesHostThread) {
  std::thread::id host = std::this_thread::get_id();
  std::vector<std::thread::id> seen;
  for (int i = 0; i < 3; ++i) {
    scheduler().CreateThread("t", [&] { seen.push_back(std::this_thread::get_id()); });
  }
  scheduler().RunUntilIdle();
  ASSERT_EQ(seen.size(), 3u);
  for (auto id : seen) EXPECT_EQ(id, host);
}

TEST_F(FiberTest, EachThreadHasItsOwnThreadLocalValues) {
  static sim::ThreadLocal<int> value;
  value.set(7);
  std::vector<int> seen;
  for (int i = 1; i <= 3; ++i) {
    scheduler().CreateThread("t", [&, i] {
      seen.push_back(value.get());  // a new thread starts at zero
      value.set(i * 10);
      scheduler().Yield();
      seen.push_back(value.get());
    });
  }
  scheduler().RunUntilIdle();
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 0, 10, 20, 30}));
  EXPECT_EQ(value.get(), 7);
}

// A thread that hands over while an exception is in flight (a destructor that waits during
// unwinding) and one that hands over inside a catch block keep their exception state while
// another thread throws and catches.
TEST_F(FiberTest, EachThreadKeepsItsOwnExceptionState) {
  std::vector<std::string> log;
  struct WaitsWhileUnwinding {
    sim::Scheduler& s;
    std::vector<std::string>& log;
    ~WaitsWhileUnwinding() {
      log.push_back("unwinding " + std::to_string(std::uncaught_exceptions()));
      s.Yield();
      log.push_back("unwinding " + std::to_string(std::uncaught_exceptions()));
    }
  };
  scheduler().CreateThread("unwinder", [&] {
    try {
      WaitsWhileUnwinding guard{scheduler(), log};
      throw std::runtime_error("first");
    } catch (const std::exception& e) {
      scheduler().Yield();
      log.push_back(std::string("caught ") + e.what() + " " +
                    (std::current_exception() ? "current" : "none"));
    }
  });
  scheduler().CreateThread("thrower", [&] {
    log.push_back("thrower " + std::to_string(std::uncaught_exceptions()) + " " +
                  (std::current_exception() ? "current" : "none"));
    try {
      throw std::logic_error("second");
    } catch (const std::exception& e) {
      scheduler().Yield();
      log.push_back(std::string("caught ") + e.what());
    }
  });
  scheduler().RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"unwinding 1", "thrower 0 none", "unwinding 1",
                                           "caught second", "caught first current"}));
}

TEST_F(FiberTest, AThreadMayUseMostOfItsStack) {
  bool done = false;
  scheduler().CreateThread("deep", [&] {
    volatile char big[512 * 1024];
    big[0] = 1;
    big[sizeof big - 1] = 2;
    done = big[0] + big[sizeof big - 1] == 3;
  });
  scheduler().RunUntilIdle();
  EXPECT_TRUE(done);
}

volatile int g_depth_limit = 1 << 30;  // out of the compiler's sight: recursion without end

__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_depth_limit) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

TEST(FiberDeathTest, AStackOverflowIsReportedWithTheThreadsName) {
#if defined(__SANITIZE_ADDRESS__)
  // With frames on the sanitizer's fake stacks a recursion never reaches the guard page.
  if (__asan_get_current_fake_stack() != nullptr) GTEST_SKIP();
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::Machine machine;
        machine.scheduler().CreateThread("runaway", [] { Recurse(0); });
        machine.scheduler().RunUntilIdle();
      },
      "simulated thread 'runaway' overflowed its stack");
}

}  // namespace
