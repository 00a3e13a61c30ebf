// Reads under the COMMTIMEOUTS combinations programs use, each on the virtual clock; writes
// chunked at the pipe's transfer size with the zero-length-packet rule; wait masks and purges;
// unplugging with requests in flight.
#include "tests/serial/serial_fixture.h"

#include <vector>

namespace {

using serialtest::SerialTest;

// Drives an open port on a loop-back device whose echo is off, so received bytes come only from
// what a test sends and the device's log and transfer list show what the driver did. PlugScripted
// has to run first; it leaves file_ open for overlapped calls. A request then either completes
// inside the call or stays pending and is collected with GetOverlappedResult, and the tests handle
// both where either may happen. Times are taken from the scheduler's virtual clock, which is why
// they can be compared within narrow bounds. Tests that need stuck requests make the device refuse
// OUT data with set_nak_out.
class ReadWriteTest : public SerialTest {
 protected:
  // Returns void because the ASSERT macros inside need it. The registry callback runs while the
  // device is being plugged, and the port is opened only after the device has started.
  void PlugScripted(sim::usb::Speed speed = sim::usb::Speed::Full, serialtest::Registry registry = {},
                    uint16_t product = 0x0B01) {
    sim::usb::LoopbackOptions options;
    options.product = product;
    options.speed = speed;
    options.echo = false;
    ASSERT_NE(Plug(options, registry), nullptr);
    ASSERT_TRUE(started());
    file_ = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  // The device sends `n` bytes `after` from now.
  void SendLater(size_t n, sim::Duration after, uint8_t value = 'x') {
    // The callback takes its own copy of device_, so it sends from the device that was plugged
    // when it was scheduled, even if the member changes before it fires.
    auto device = device_;
    machine().scheduler().ScheduleAfter(after, [device, n, value] { device->Send(sim::usb::Bytes(n, value)); });
  }
  // Owns the event of one request. The event is manual-reset, so it stays signalled after
  // completion and can be looked at more than once. The object has to outlive its request, because
  // completion writes into the OVERLAPPED and sets the event.
  struct Overlapped {
    OVERLAPPED o{};
    Overlapped() { o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(o.hEvent); }
  };
  // Starts an overlapped read of `n` bytes; returns the time it ends, its result and bytes.
  struct Result {
    BOOL ok;
    // 0 when ok is true, otherwise the last error of the call that failed.
    DWORD error;
    DWORD bytes;
    // Virtual time from just before ReadFile until the result was in hand.
    sim::Duration took;
  };
  // A read, a write the device does not take and a wait, all pending.
  struct Pending {
    // Each request needs an OVERLAPPED of its own, since all three are in flight together.
    Overlapped read, write, wait;
    char buffer[32] = {};
    // Filled in when the wait completes, which can be long after the call returned, so it lives
    // here and not on the helper's stack.
    DWORD events = 0;
  };
  // Leaves three requests that nothing ends by itself: the device sends nothing, refuses the
  // write, and all time-outs are 0, which means none. The caller's Pending must stay alive until
  // they have ended.
  void StartReadWriteWait(Pending& p) {
    // Has to come before the write, which the device would otherwise take at once.
    device_->set_nak_out(true);
    SetTimeouts(file_, 0, 0, 0);
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(file_, p.buffer, sizeof(p.buffer), &n, &p.read.o));
    EXPECT_FALSE(WriteFile(file_, p.buffer, sizeof(p.buffer), &n, &p.write.o));
    // The mask is set before the wait, because WaitCommEvent needs a mask with events in it to
    // stay pending.
    ASSERT_TRUE(SetCommMask(file_, EV_RXCHAR));
    EXPECT_FALSE(WaitCommEvent(file_, &p.events, &p.wait.o));
    scheduler().Advance(sim::Milliseconds(5));
  }
  // Blocks until the read ends, whichever way it completes. Waiting before the return also keeps
  // the local buffer and OVERLAPPED valid for as long as the driver may use them.
  Result ReadAndWait(DWORD n) {
    Overlapped ov;
    std::vector<char> buffer(n);
    sim::Duration begin = scheduler().Now();
    DWORD bytes = 0;
    BOOL ok = ReadFile(file_, buffer.data(), n, &bytes, &ov.o);
    // Only ERROR_IO_PENDING leads to a wait; any other failure keeps its own error for the next
    // line.
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file_, &ov.o, &bytes, TRUE);
    DWORD error = ok ? 0 : GetLastError();
    return {ok, error, bytes, scheduler().Now() - begin};
  }
};

TEST_F(ReadWriteTest, ReadTimeoutTable) {
  PlugScripted();
  struct Row {
    const char* name;
    // Interval, multiplier per byte and constant, in milliseconds. The total time-out is rm * want
    // + rc: the row with 10 and 100 for a read of 100 bytes gives 10 * 100 + 100 = 1100. The
    // interval runs from the last byte, so a burst at 20 ms with an interval of 50 ends the read
    // at about 70.
    DWORD ri, rm, rc;
    size_t send;        // bytes the device sends, 20 ms after the read starts (0: nothing)
    DWORD want;         // the read's length
    BOOL ok;            // a time-out is a success with the bytes that came
    DWORD bytes;
    int64_t min_ms, max_ms;  // when the read ends
    int64_t timer_ms;        // >= 0: exactly at the clock tick of its total timer
  };
  const Row rows[] = {
      {"MAXDWORD/0/0 returns at once with nothing", 0xFFFFFFFFu, 0, 0, 0, 100, TRUE, 0, 0, 0, 0},
      {"MAXDWORD/MAXDWORD/1000 ends with the first byte", 0xFFFFFFFFu, 0xFFFFFFFFu, 1000, 5, 100, TRUE, 1, 20, 40, -1},
      {"MAXDWORD/MAXDWORD/1000 times out empty", 0xFFFFFFFFu, 0xFFFFFFFFu, 1000, 0, 100, TRUE, 0, 1000, 1020, 1000},
      {"total only times out with what came", 0, 10, 100, 10, 100, TRUE, 10, 1100, 1120, 1100},
      {"interval 50 ends 50 ms after the burst", 50, 0, 0, 10, 100, TRUE, 10, 70, 100, -1},
      {"none waits for all", 0, 0, 0, 100, 100, TRUE, 100, 20, 40, -1},
      {"both: the total ends first", 500, 0, 200, 0, 100, TRUE, 0, 200, 220, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetTimeouts(file_, row.ri, row.rm, row.rc);
    // Scheduled before the read because ReadAndWait does not return until the read is over.
    if (row.send != 0) SendLater(row.send, sim::Milliseconds(20));
    sim::Duration begin = scheduler().Now();
    Result r = ReadAndWait(row.want);
    // Only a positive timer_ms gets the exact check. The row that returns at once has 0 and is
    // held to zero elapsed time by its min and max below.
    if (row.timer_ms > 0) {
      // The timer fires on a clock tick, so the due time is rounded up to the next tick before
      // comparing.
      EXPECT_EQ(begin + r.took, sim::Scheduler::TickAtOrAfter(begin + sim::Milliseconds(row.timer_ms)));
    }
    EXPECT_EQ(r.ok, row.ok);
    if (!row.ok) {
      EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    }
    EXPECT_EQ(r.bytes, row.bytes);
    EXPECT_GE(r.took, sim::Milliseconds(row.min_ms));
    EXPECT_LE(r.took, sim::Milliseconds(row.max_ms));
    // A row can leave bytes behind: the one that ends with the first byte reads 1 of 5. Without
    // the purge the next row's read would start with the other 4.
    ASSERT_TRUE(PurgeComm(file_, PURGE_RXCLEAR));
    scheduler().Advance(sim::Milliseconds(50));
  }
}

TEST_F(ReadWriteTest, BytesThatCameBeforeTheReadAreReturnedFirst) {
  PlugScripted();
  device_->Send({'a', 'b', 'c'});
  scheduler().Advance(sim::Milliseconds(10));
  // An interval of MAXDWORD with zero totals makes a read return at once with what is buffered, so
  // ReadFile itself must succeed here and no pending path is needed.
  SetTimeouts(file_, 0xFFFFFFFFu, 0, 0);
  char buffer[8] = {};
  Overlapped ov;
  DWORD bytes = 0;
  ASSERT_TRUE(ReadFile(file_, buffer, sizeof(buffer), &bytes, &ov.o));
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  COMSTAT stat;
  DWORD errors = 0;
  ASSERT_TRUE(ClearCommError(file_, &errors, &stat));
  // The read took the bytes out of the receive buffer and did not just copy them.
  EXPECT_EQ(stat.cbInQue, 0u);
}

TEST_F(ReadWriteTest, WritesAreChunkedAndEndWithAZeroLengthPacketWhenAsked) {
  struct Row {
    // Value of EnableWriteHeuristics. With 64-byte packets, 128 bytes fill two packets exactly and
    // nothing marks the end. With 2 an empty transfer follows; 100 bytes end in a short packet (64
    // + 36) and need none. With 1 the write is split as 127 + 1, so that both transfers end in a
    // short packet. With 0 it goes out as it is.
    DWORD heuristics;
    DWORD length;
    // Lengths of the OUT transfers the device saw, in order; a 0 is the zero-length packet.
    std::vector<size_t> transfers;
  };
  const Row rows[] = {
      {0, 128, {128}},
      {2, 128, {128, 0}},
      {2, 100, {100}},
      {1, 128, {127, 1}},
  };
  uint16_t product = 0x0C00;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.heuristics);
    // A device of its own per row: the registry values are seeded when its driver key is made.
    PlugScripted(
        sim::usb::Speed::Full,
        [&](sim::Registry& r, const std::u16string& driver, const std::u16string&) {
          r.SeedDword(driver, u"EnableWriteHeuristics", row.heuristics);
        },
        product++);
    std::vector<char> data(row.length, 'w');
    Overlapped ov;
    DWORD written = 0;
    BOOL ok = WriteFile(file_, data.data(), row.length, &written, &ov.o);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file_, &ov.o, &written, TRUE);
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, row.length);
    EXPECT_EQ(device_->out_transfers(), row.transfers);
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    Unplug();
  }
}

TEST_F(ReadWriteTest, WriteTotalTimeoutEndsAWriteTheDeviceNeverTakes) {
  PlugScripted();
  device_->set_nak_out(true);
  // The last two values are the write multiplier and constant, so the limit is 0 * 16 + 100 = 100
  // ms.
  SetTimeouts(file_, 0, 0, 0, 0, 100);
  char data[16] = {};
  Overlapped ov;
  DWORD written = 0;
  sim::Duration begin = scheduler().Now();
  BOOL ok = WriteFile(file_, data, sizeof(data), &written, &ov.o);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file_, &ov.o, &written, TRUE);
  // A time-out is a success with the bytes that went.
  EXPECT_TRUE(ok) << GetLastError();
  EXPECT_EQ(written, 0u);
  EXPECT_GE(scheduler().Now() - begin, sim::Milliseconds(100));
  // The 20 ms above the limit leave room for the timer to wait for its clock tick.
  EXPECT_LE(scheduler().Now() - begin, sim::Milliseconds(120));
  device_->set_nak_out(false);
}

TEST_F(ReadWriteTest, WaitCommEventSeesReceivedCharactersAndANewMaskEndsAWait) {
  PlugScripted();
  // The mask comes before the data so that the event is recorded while no wait is pending; the
  // wait below then has to find it.
  ASSERT_TRUE(SetCommMask(file_, EV_RXCHAR));
  device_->Send({'z'});
  scheduler().Advance(sim::Milliseconds(10));
  DWORD events = 0;
  Overlapped ov;
  BOOL ok = WaitCommEvent(file_, &events, &ov.o);
  DWORD n = 0;
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file_, &ov.o, &n, TRUE);
  EXPECT_TRUE(ok);
  EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));

  // An armed wait ends with 0 when the mask changes.
  Overlapped ov2;
  // A value the driver must overwrite, so that the 0 checked below cannot be a leftover.
  events = 0xFFFF;
  ok = WaitCommEvent(file_, &events, &ov2.o);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // This does two jobs: it ends the armed wait, and it sets the mask that the next wait uses.
  ASSERT_TRUE(SetCommMask(file_, EV_TXEMPTY));
  ok = GetOverlappedResult(file_, &ov2.o, &n, TRUE);
  EXPECT_TRUE(ok);
  EXPECT_EQ(events, 0u);

  // The last write's end raises EV_TXEMPTY.
  Overlapped ov3;
  // Armed before the write, so the wait is already pending when the transmit side runs empty.
  ok = WaitCommEvent(file_, &events, &ov3.o);
  EXPECT_FALSE(ok);
  char c = 'q';
  Overlapped w;
  DWORD written = 0;
  if (!WriteFile(file_, &c, 1, &written, &w.o)) GetOverlappedResult(file_, &w.o, &written, TRUE);
  ok = GetOverlappedResult(file_, &ov3.o, &n, TRUE);
  EXPECT_TRUE(ok);
  EXPECT_EQ(events, static_cast<DWORD>(EV_TXEMPTY));
}

TEST_F(ReadWriteTest, EachPurgeEndsOnlyItsQueueAndCloseEndsTheWait) {
  PlugScripted();
  Pending p;
  StartReadWriteWait(p);
  ASSERT_TRUE(PurgeComm(file_, PURGE_RXABORT));
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(file_, &p.read.o, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // A zero time-out only polls the event: the write must still be pending after the receive abort.
  EXPECT_EQ(WaitForSingleObject(p.write.o.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(PurgeComm(file_, PURGE_TXCLEAR));  // the driver keeps no transmit buffer
  EXPECT_EQ(WaitForSingleObject(p.write.o.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(PurgeComm(file_, PURGE_TXABORT));
  EXPECT_FALSE(GetOverlappedResult(file_, &p.write.o, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(n, 0u);
  // No purge ends a wait; the close does.
  EXPECT_EQ(WaitForSingleObject(p.wait.o.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  device_->set_nak_out(false);
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  // The event belongs to p and not to the port, so it can still be checked after the file is
  // closed.
  EXPECT_EQ(WaitForSingleObject(p.wait.o.hEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST_F(ReadWriteTest, UnplugWithARequestOfEachKindPendingEndsThemAndLeavesNothing) {
  PlugScripted();
  Pending p;
  StartReadWriteWait(p);
  // The handle stays open across the unplug, so the requests must be ended by the removal and not
  // by a close.
  Unplug();
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(file_, &p.read.o, &n, TRUE));
  EXPECT_FALSE(GetOverlappedResult(file_, &p.write.o, &n, TRUE));
  EXPECT_FALSE(GetOverlappedResult(file_, &p.wait.o, &n, TRUE));
  // Closing has to succeed even though the device is already gone.
  EXPECT_TRUE(CloseHandle(file_));
  file_ = INVALID_HANDLE_VALUE;
  scheduler().Advance(sim::Milliseconds(100));
}

TEST_F(ReadWriteTest, AStalledOutPipeIsResetOnceAndTheWriteEndsWithItsError) {
  PlugScripted();
  sim::usb::FaultMatch match;
  match.on = sim::usb::FaultMatch::On::Out;
  match.endpoint = sim::usb::LoopbackDevice::kOut;
  // Only one OUT transfer stalls, so the second write below shows whether the pipe recovered.
  match.count = 1;
  device_->InjectFault(match, sim::usb::Fault::Stall());
  char data[8] = {'s', 't', 'a', 'l', 'l', 0, 0, 0};
  Overlapped ov;
  DWORD written = 0;
  BOOL ok = WriteFile(file_, data, sizeof(data), &written, &ov.o);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file_, &ov.o, &written, TRUE);
  EXPECT_FALSE(ok);
  EXPECT_EQ(written, 0u);
  // Counted before the second write, so the one reset belongs to the failed write.
  size_t resets = 0;
  for (const auto& e : device_->log()) {
    if (e.kind == sim::usb::LogEntry::Kind::ClearHalt && e.endpoint == sim::usb::LoopbackDevice::kOut) ++resets;
  }
  EXPECT_EQ(resets, 1u);
  Overlapped again;
  ok = WriteFile(file_, data, sizeof(data), &written, &again.o);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file_, &again.o, &written, TRUE);
  EXPECT_TRUE(ok);
  EXPECT_EQ(written, sizeof(data));
}

TEST_F(ReadWriteTest, AStalledInPipeIsResetAndReceptionGoesOn) {
  PlugScripted();
  sim::usb::FaultMatch match;
  match.on = sim::usb::FaultMatch::On::In;
  match.endpoint = sim::usb::LoopbackDevice::kIn;
  match.count = 1;
  device_->InjectFault(match, sim::usb::Fault::Stall());
  // This first send meets the stall. The test does not demand that its bytes arrive, only that the
  // last byte read is the d of the second send.
  device_->Send({'a', 'b'});
  scheduler().Advance(sim::Milliseconds(20));
  device_->Send({'c', 'd'});
  scheduler().Advance(sim::Milliseconds(20));
  SetTimeouts(file_, 0xFFFFFFFFu, 0, 0);
  char buffer[8] = {};
  DWORD n = 0;
  Overlapped ov;
  ASSERT_TRUE(ReadFile(file_, buffer, sizeof(buffer), &n, &ov.o));
  EXPECT_NE(n, 0u);
  EXPECT_EQ(std::string(buffer, n).back(), 'd');
  size_t resets = 0;
  for (const auto& e : device_->log()) {
    if (e.kind == sim::usb::LogEntry::Kind::ClearHalt && e.endpoint == sim::usb::LoopbackDevice::kIn) ++resets;
  }
  EXPECT_GE(resets, 1u);
}

TEST_F(ReadWriteTest, AFlushEndsWhenTheWritesBeforeItHave) {
  PlugScripted();
  // The port is exclusive, so the overlapped handle must go before a blocking one can be opened.
  CloseHandle(file_);
  file_ = Open();  // blocking calls, each on a thread of its own
  ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  device_->set_nak_out(true);
  HANDLE file = file_;
  // The threads write these through references, so both threads are waited for before the final
  // checks.
  bool written = false, flushed = false;
  auto* writer = scheduler().CreateApplicationThread("writer", [&] {
    char data[4] = {};
    DWORD n = 0;
    written = WriteFile(file, data, 4, &n, nullptr) && n == 4;
  });
  auto* flusher = scheduler().CreateApplicationThread("flusher", [&] {
    // Lets the write get in first; a flush with nothing ahead of it would return at once.
    Sleep(5);
    flushed = FlushFileBuffers(file) != FALSE;
  });
  scheduler().Advance(sim::Milliseconds(50));
  // The flush began at 5 ms and 50 have passed, so it is being held by the refused write.
  EXPECT_FALSE(flushed);
  device_->set_nak_out(false);
  scheduler().Wait(*writer);
  scheduler().Wait(*flusher);
  EXPECT_TRUE(written);
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(FlushFileBuffers(file_)) << GetLastError();  // nothing queued: at once
}

TEST_F(ReadWriteTest, NeedInitialTxPipeResetResetsTheOutPipeAtStart) {
  PlugScripted(sim::usb::Speed::Full, [](sim::Registry& r, const std::u16string& driver, const std::u16string&) {
    r.SeedDword(driver, u"NeedInitialTxPipeReset", 1);
  });
  // Counted before the test writes anything, so the reset comes from bringing the port up and not
  // from recovering after a failed transfer.
  size_t resets = 0;
  for (const auto& e : device_->log()) {
    if (e.kind == sim::usb::LogEntry::Kind::ClearHalt && e.endpoint == sim::usb::LoopbackDevice::kOut) ++resets;
  }
  EXPECT_EQ(resets, 1u);
  char c = 'x';
  Overlapped ov;
  DWORD n = 0;
  BOOL ok = WriteFile(file_, &c, 1, &n, &ov.o);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file_, &ov.o, &n, TRUE);
  EXPECT_TRUE(ok);
  EXPECT_EQ(n, 1u);
}

}  // namespace
