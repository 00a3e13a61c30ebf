// A program's view of a test device: a machine with the Win32 system, the I/O test driver with
// one named device "\Device\AppDev" linked as "\DosDevices\APPDEV", and a queueing read path
// that a hardware event completes (or a cancel ends).
#pragma once

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/win32/handles.h"
#include "platform/win32/sim/system.h"
#include "tests/io/request_queue.h"
#include "tests/io/test_driver.h"
#include "tests/support/sim_test.h"

namespace apptest {

// One queued read at a time, cancellable, completed by Finish() at DISPATCH_LEVEL.
struct ReadQueue : iotest::RequestQueue {
  // Completes the queued read with `data` (into the buffered read's SystemBuffer), unless a
  // cancel took it first. Returns whether it completed it.
  bool Finish(const std::string& data) {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    PIRP taken = TakeLocked();
    KeReleaseSpinLock(&lock, irql);
    if (!taken) return false;
    ULONG length = IoGetCurrentIrpStackLocation(taken)->Parameters.Read.Length;
    ULONG n = ULONG(std::min<size_t>(length, data.size()));
    std::memcpy(taken->AssociatedIrp.SystemBuffer, data.data(), n);
    iotest::Complete(taken, STATUS_SUCCESS, n);
    return true;
  }
};

class AppTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    machine().Get<sim::win32::System>();
    KeInitializeSpinLock(&reads.lock);
    ReadQueue::Current() = &reads;
    driver = iotest::LoadTestDriver();
    device = iotest::MakeDevice(driver, &b, L"\\Device\\AppDev", exclusive());
    UNICODE_STRING link = iotest::Us(L"\\DosDevices\\APPDEV");
    UNICODE_STRING name = iotest::Us(L"\\Device\\AppDev");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    b.dispatch[IRP_MJ_READ] = [this](PDEVICE_OBJECT, PIRP irp) { return reads.Queue(irp); };
  }
  void TearDown() override {
    RemoveDevice();
    SimTest::TearDown();
  }
  void RemoveDevice() {
    if (!driver) return;
    UNICODE_STRING link = iotest::Us(L"\\DosDevices\\APPDEV");
    IoDeleteSymbolicLink(&link);
    iotest::DeleteDevice(device);
    sim::io::UnloadDriver(driver);
    driver = nullptr;
  }
  virtual bool exclusive() { return false; }

  HANDLE Open(DWORD flags = 0, const char* name = "\\\\.\\APPDEV") {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  // Completes the queued read from a hardware event after `delay`.
  void FinishReadAfter(sim::Duration delay, std::string data) {
    scheduler().ScheduleAfter(delay, [this, data] { reads.Finish(data); });
  }

  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = nullptr;
  iotest::DeviceBehaviour b;
  ReadQueue reads;
};

}  // namespace apptest
