// What the simulation itself costs, each figure measured side by side with its baseline in this
// run (medians of interleaved runs):
//  - a hand-over between two simulated threads (event ping-pong) against a host mutex and
//    condition-variable ping-pong between two host threads;
//  - an IRP round trip through a two-device stack against a plain call chain;
//  - a program's overlapped ReadFile completed from a DPC against one completed inline;
//  - a high-speed bulk IN stream read by a simulated thread: host seconds per virtual second;
//  - 1000 plug/unplug cycles of the handset: time per cycle of the last 100 against the first
//    100, heap growth per cycle, driver keys left;
//  - 1000 CreateFile/CloseHandle cycles: the same two figures.
#include <windows.h>
#include <wdm.h>
#include <usb.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/handset/handset.h"
#include "platform/kernel/io/sim_io.h"
#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/scheduler.h"
#include "platform/usb/bus.h"
#include "platform/win32/sim/system.h"
#include "tests/support/pass_through_driver.h"
#include "tests/usb/usb_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `a` and `b` interleaved `rounds` times; the medians of each.
std::pair<double, double> SideBySide(int rounds, const std::function<double()>& a,
                                     const std::function<double()>& b) {
  std::vector<double> ra, rb;
  for (int i = 0; i < rounds; ++i) {
    ra.push_back(a());
    rb.push_back(b());
  }
  return {Median(ra), Median(rb)};
}

size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A speed-up: how many times faster than the baseline.
void Row(const char* what, double ours, const char* ours_unit, double base, const char* base_what,
         const char* goal) {
  std::printf("%-44s %10.3f %-6s | %-28s %10.3f | %8.2fx faster  %s\n", what, ours, ours_unit,
              base_what, base, base / ours, goal);
}

// A cost: how many times the baseline it takes.
void CostRow(const char* what, double ours, const char* ours_unit, double base, const char* base_what) {
  std::printf("%-44s %10.3f %-6s | %-28s %10.3f | %8.2fx its cost\n", what, ours, ours_unit, base_what,
              base, ours / base);
}

// ---- hand-over ----------------------------------------------------------------------------------

constexpr int kPingPongs = 20000;

// Seconds per hand-over between two simulated threads.
double SimulatedHandOver() {
  sim::Machine machine;
  KEVENT ping, pong;
  KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
  machine.scheduler().CreateThread("pong", [&] {
    for (int i = 0; i < kPingPongs; ++i) {
      KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
      KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
    }
  });
  machine.scheduler().RunUntilIdle();
  auto start = Clock::now();
  for (int i = 0; i < kPingPongs; ++i) {
    KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
  }
  double seconds = SecondsSince(start);
  machine.Finish();
  return seconds / (2.0 * kPingPongs);
}

// Seconds per hand-over between two host threads through a mutex and condition variable.
double HostHandOver() {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;  // 0 main, 1 the other
  constexpr int n = kPingPongs / 4;
  std::thread other([&] {
    for (int i = 0; i < n; ++i) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return turn == 1; });
      turn = 0;
      cv.notify_all();
    }
  });
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::unique_lock<std::mutex> lock(mu);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
  }
  double seconds = SecondsSince(start);
  other.join();
  return seconds / (2.0 * n);
}

// ---- IRP round trips ------------------------------------------------------------------------------

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
  auto* lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
  if (lower == nullptr) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 1;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS BenchEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& major : driver->MajorFunction) major = PassDown;
  return STATUS_SUCCESS;
}

constexpr int kIrps = 20000;

// The sender keeps its IRP: it frees it after the call.
NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

double IrpRoundTrip() {
  sim::Machine machine;
  NTSTATUS status;
  PDRIVER_OBJECT driver = sim::io::LoadDriver(u"benchirp", BenchEntry, &status);
  PDEVICE_OBJECT lower = nullptr, upper = nullptr;
  IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower);
  IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper);
  *static_cast<PDEVICE_OBJECT*>(lower->DeviceExtension) = nullptr;
  *static_cast<PDEVICE_OBJECT*>(upper->DeviceExtension) = IoAttachDeviceToDeviceStack(upper, lower);
  lower->Flags &= ~DO_DEVICE_INITIALIZING;
  upper->Flags &= ~DO_DEVICE_INITIALIZING;
  auto start = Clock::now();
  for (int i = 0; i < kIrps; ++i) {
    PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(upper, irp);
    IoFreeIrp(irp);
  }
  double seconds = SecondsSince(start);
  IoDetachDevice(lower);
  IoDeleteDevice(upper);
  IoDeleteDevice(lower);
  sim::io::UnloadDriver(driver);
  machine.Finish();
  return seconds / kIrps;
}

struct PlainRequest {
  int status;
  long information;
};
using PlainHandler = int (*)(void* next, PlainRequest*);
int PlainLower(void*, PlainRequest* r) {
  r->status = 0;
  r->information = 1;
  return 0;
}
int PlainUpper(void* next, PlainRequest* r) { return reinterpret_cast<PlainHandler>(next)(nullptr, r); }
PlainHandler volatile g_upper = PlainUpper;

double PlainCallChain() {
  auto start = Clock::now();
  long sum = 0;
  for (int i = 0; i < kIrps * 10; ++i) {
    auto* r = new PlainRequest{};  // a request record per call, as an IRP is
    g_upper(reinterpret_cast<void*>(&PlainLower), r);
    sum += r->information;
    delete r;
  }
  double seconds = SecondsSince(start);
  if (sum != kIrps * 10) std::printf("plain chain lost requests\n");
  return seconds / (kIrps * 10);
}

// ---- programs: overlapped reads, open/close -------------------------------------------------------

struct DpcRead {
  KDPC dpc;
  PIRP irp = nullptr;
  bool from_dpc = true;
};
DpcRead* g_read = nullptr;

void CompleteRead(PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void ReadDpc(PKDPC, PVOID, PVOID, PVOID) {
  PIRP irp = g_read->irp;
  g_read->irp = nullptr;
  CompleteRead(irp);
}

NTSTATUS AppDispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->MajorFunction == IRP_MJ_READ) {
    if (!g_read->from_dpc) {
      CompleteRead(irp);
      return STATUS_SUCCESS;
    }
    IoMarkIrpPending(irp);
    g_read->irp = irp;
    KeInsertQueueDpc(&g_read->dpc, nullptr, nullptr);
    return STATUS_PENDING;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS AppEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& major : driver->MajorFunction) major = AppDispatch;
  return STATUS_SUCCESS;
}

// A machine with a program's view of one device, \\.\BENCHDEV.
struct AppMachine {
  sim::Machine machine;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = nullptr;
  DpcRead read;
  UNICODE_STRING link{}, name{};

  AppMachine() {
    machine.Get<sim::win32::System>();
    g_read = &read;
    KeInitializeDpc(&read.dpc, ReadDpc, nullptr);
    NTSTATUS status;
    driver = sim::io::LoadDriver(u"benchapp", AppEntry, &status);
    RtlInitUnicodeString(&name, L"\\Device\\BenchDev");
    RtlInitUnicodeString(&link, L"\\DosDevices\\BENCHDEV");
    IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    IoCreateSymbolicLink(&link, &name);
  }
  ~AppMachine() {
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device);
    sim::io::UnloadDriver(driver);
    machine.Finish();
    g_read = nullptr;
  }
  HANDLE Open(DWORD flags) {
    return CreateFileA("\\\\.\\BENCHDEV", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                       nullptr);
  }
};

constexpr int kReads = 5000;

double OverlappedRead(bool from_dpc) {
  AppMachine app;
  app.read.from_dpc = from_dpc;
  HANDLE file = app.Open(FILE_FLAG_OVERLAPPED);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char buffer[64];
  auto start = Clock::now();
  for (int i = 0; i < kReads; ++i) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
      std::printf("ReadFile failed: %lu\n", static_cast<unsigned long>(GetLastError()));
      break;
    }
    GetOverlappedResult(file, &ov, &got, TRUE);
  }
  double seconds = SecondsSince(start);
  CloseHandle(event);
  CloseHandle(file);
  return seconds / kReads;
}

struct CycleFigures {
  double first_per_cycle = 0;  // seconds, mean of the first 100 cycles
  double last_per_cycle = 0;   // seconds, mean of the last 100
  double heap_per_cycle = 0;   // bytes, from cycle 100 to the end
  size_t driver_keys = 0;
};

CycleFigures Cycles(int cycles, const std::function<void()>& one) {
  std::vector<double> times;
  times.reserve(static_cast<size_t>(cycles));  // so that the bench's own record does not grow the heap
  size_t heap_at_100 = 0, heap_at_end = 0;
  for (int i = 0; i < cycles; ++i) {
    auto start = Clock::now();
    one();
    times.push_back(SecondsSince(start));
    if (i == 99) heap_at_100 = HeapInUse();
  }
  heap_at_end = HeapInUse();
  CycleFigures f;
  for (int i = 0; i < 100; ++i) {
    f.first_per_cycle += times[i] / 100;
    f.last_per_cycle += times[cycles - 100 + i] / 100;
  }
  f.heap_per_cycle = (static_cast<double>(heap_at_end) - static_cast<double>(heap_at_100)) / (cycles - 100);
  return f;
}

CycleFigures OpenCloseCycles() {
  AppMachine app;
  return Cycles(1000, [&] { CloseHandle(app.Open(0)); });
}

// ---- the handset on the bus -------------------------------------------------------------------------

CycleFigures PlugCycles() {
  sim::Machine machine;
  auto& pnp = machine.Get<sim::PnpManager>();
  pnp.RegisterDriver(u"benchfn", sim::test::PassThroughDriverEntry);
  pnp.Install({u"USB\\VID_2E88&PID_0A01", u"benchfn", sim::kClassGuidUsb, u"USB", {}});
  auto& bus = machine.Get<sim::usb::Bus>();
  auto handset = std::make_shared<sim::usb::Handset>();
  CycleFigures f = Cycles(1000, [&] {
    sim::usb::Port& port = bus.Plug(handset);
    bus.Unplug(port);
    handset->ClearLog();  // the model's own record of what it saw is the test's, not the bus's
    sim::test::PassThroughWatched().minors.clear();  // so is the test driver's
  });
  std::u16string class_path =
      std::u16string(sim::kRegistryControl) + u"\\Class\\" + sim::GuidText(sim::kClassGuidUsb);
  f.driver_keys = machine.Get<sim::Registry>().SubkeyNames(class_path).size();
  machine.Finish();
  return f;
}

// Host seconds per virtual second of a high-speed bulk IN stream that a simulated thread reads
// in 16 KiB transfers while the firmware keeps the endpoint fed.
double BulkStream(double* megabytes_per_virtual_second) {
  sim::Machine machine;
  auto& bus = machine.Get<sim::usb::Bus>();
  sim::usb::HandsetOptions options;
  options.speed = sim::usb::Speed::High;
  auto handset = std::make_shared<sim::usb::Handset>(options);
  sim::usb::Port& port = bus.Attach(handset, sim::usb::Speed::High);
  usbtest::Client client(port.pdo());
  client.SelectConfiguration();
  client.SelectInterface(sim::usb::handset::kModemData, 1);
  constexpr sim::Duration kVirtual = sim::kSecond / 2;
  sim::usb::Bytes chunk(64 * 1024, 0x5A);
  size_t total = 0;
  sim::Time began = machine.scheduler().Now();
  auto start = Clock::now();
  sim::Thread* reader = machine.scheduler().CreateThread("reader", [&] {
    sim::usb::Bytes buffer(16 * 1024);
    while (machine.scheduler().Now() - began < kVirtual) {
      if (handset->QueuedInBytes(sim::usb::handset::kModemIn) < chunk.size()) {
        handset->SendIn(sim::usb::handset::kModemIn, chunk, false);
      }
      ULONG got = 0;
      if (!NT_SUCCESS(client.Bulk(sim::usb::handset::kModemIn, buffer, USBD_SHORT_TRANSFER_OK, &got))) break;
      total += got;
    }
  });
  machine.scheduler().Wait(*reader);
  double host = SecondsSince(start);
  double virtual_seconds = static_cast<double>(machine.scheduler().Now() - began) / sim::kSecond;
  *megabytes_per_virtual_second = total / virtual_seconds / 1e6;
  client.Detach();
  bus.Unplug(port);
  machine.Finish();
  return host / virtual_seconds;
}

}  // namespace

int main() {
  std::printf("bench_platform: medians of interleaved runs, each beside its baseline\n\n");

  auto [handover, host_handover] = SideBySide(5, SimulatedHandOver, HostHandOver);
  Row("hand-over between simulated threads", handover * 1e6, "us", host_handover * 1e6,
      "host mutex+condvar (us)", "goal >= 30x");

  auto [irp, plain] = SideBySide(5, IrpRoundTrip, PlainCallChain);
  CostRow("IRP round trip, two-device stack", irp * 1e6, "us", plain * 1e6, "plain call chain (us)");

  auto [dpc_read, inline_read] =
      SideBySide(5, [] { return OverlappedRead(true); }, [] { return OverlappedRead(false); });
  CostRow("overlapped ReadFile completed from a DPC", dpc_read * 1e6, "us", inline_read * 1e6,
          "completed inline (us)");

  double mb = 0;
  std::vector<double> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(BulkStream(&mb));
  double stream = Median(streams);
  Row("high-speed bulk IN stream, simulated reader", stream, "s/vs", 1.0, "real time (s per s)",
      "goal >= 10x");
  std::printf("%-44s %10.1f MB per virtual second\n", "  throughput", mb);

  auto cycles = [](const char* what, const CycleFigures& f, const char* goal) {
    std::printf("%-44s first 100: %8.2f us  last 100: %8.2f us | last/first %5.2fx  %s\n", what,
                f.first_per_cycle * 1e6, f.last_per_cycle * 1e6, f.last_per_cycle / f.first_per_cycle,
                goal);
    std::printf("%-44s %10.0f bytes per cycle (cycles 100-1000)\n", "  heap growth", f.heap_per_cycle);
  };
  // Three runs of the cycles; the one with the median last/first ratio.
  auto median_run = [](const std::function<CycleFigures()>& run) {
    std::vector<CycleFigures> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(run());
    std::sort(runs.begin(), runs.end(), [](const CycleFigures& a, const CycleFigures& b) {
      return a.last_per_cycle / a.first_per_cycle < b.last_per_cycle / b.first_per_cycle;
    });
    return runs[1];
  };
  CycleFigures plug = median_run(PlugCycles);
  cycles("1000 plug/unplug cycles of the handset", plug, "goal <= 1.2x");
  std::printf("%-44s %10zu (the root hub's and the handset's)\n", "  driver keys in the USB class", plug.driver_keys);
  cycles("1000 CreateFile/CloseHandle cycles", median_run(OpenCloseCycles), "");
  return 0;
}
