// The COM path against raw bulk transfers on the same loop-back device in the same run, at full
// and at high speed: virtual throughput as a share of the raw transfers' and host CPU time per
// MiB against theirs. Then 1000 open/close cycles and 100 plug/unplug cycles with the pool's
// outstanding bytes and the process's memory before and after.
#include <windows.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "devices/loopback/loopback.h"
#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/pool.h"
#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/scheduler.h"
#include "platform/usb/bus.h"
#include "platform/win32/sim/system.h"
#include "tests/serial/test_modem.h"

namespace {

constexpr size_t kChunk = 4096;
constexpr size_t kTotal = 4 * 1024 * 1024;

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Rig {
  sim::Machine& machine;
  std::shared_ptr<sim::usb::LoopbackDevice> device;
  sim::usb::Port* port = nullptr;
  explicit Rig(sim::Machine& m) : machine(m) {}
  void Plug(sim::usb::Speed speed, uint16_t product) {
    sim::usb::LoopbackOptions o;
    o.speed = speed;
    o.product = product;
    device = std::make_shared<sim::usb::LoopbackDevice>(o);
    char id[64];
    snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X", device->idVendor(), device->idProduct());
    std::u16string hwid(id, id + strlen(id));
    auto& reg = machine.Get<sim::Registry>();
    machine.Get<sim::PnpManager>().Install({hwid, u"ze88mdm", sim::kClassGuidPorts, u"Ports",
                                            [&reg](const std::u16string&, const std::u16string& hw) {
                                              reg.SeedString(hw, u"PortName", u"COM5");
                                            }});
    port = &machine.Get<sim::usb::Bus>().Plug(device, speed);
    machine.scheduler().RunUntilIdle();
  }
  void Unplug() {
    machine.Get<sim::usb::Bus>().Unplug(*port);
    machine.scheduler().RunUntilIdle();
  }
};

struct Measure {
  double virtual_seconds;
  double cpu_seconds;
};

Measure ComPath(sim::Machine& m) {
  HANDLE file = CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    printf("open failed: %u\n", static_cast<unsigned>(GetLastError()));
    return {1, 1};
  }
  COMMTIMEOUTS t = {0, 0, 0, 0, 0};
  SetCommTimeouts(file, &t);
  DCB dcb;
  GetCommState(file, &dcb);
  dcb.ByteSize = 8;  // 8N1, as a program moving binary data sets it
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  SetCommState(file, &dcb);
  std::vector<char> out(kChunk, 'a'), in(kChunk);
  sim::Duration begin = m.scheduler().Now();
  double cpu = CpuSeconds();
  for (size_t done = 0; done < kTotal; done += kChunk) {
    DWORD n = 0;
    WriteFile(file, out.data(), kChunk, &n, nullptr);
    ReadFile(file, in.data(), kChunk, &n, nullptr);
  }
  Measure r{(m.scheduler().Now() - begin) / 1e7, CpuSeconds() - cpu};
  CloseHandle(file);
  m.scheduler().RunUntilIdle();
  return r;
}

void FillBulk(URB* urb, USBD_PIPE_HANDLE pipe, bool in, void* buffer, ULONG length) {
  RtlZeroMemory(urb, sizeof(*urb));
  urb->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe;
  urb->UrbBulkOrInterruptTransfer.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
}

// The same bytes by raw bulk transfers on the same device: each chunk's IN transfer is pending
// before its OUT goes, as the receive engine keeps one, so the two paths overlap alike.
Measure RawPath(sim::Machine& m, Rig& rig) {
  PDEVICE_OBJECT fdo = rig.port->pdo()->AttachedDevice;
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(fdo);
  ZOLVUSB_INTERFACE_INFO info{};
  static_cast<PCZOLVUSB_INTERFACE_DRIVER>(ext->InterfaceDriver)->Query(fdo, &info);
  // IN transfers ask for more than a chunk, as the receive engine's do: an echo ends with its
  // zero-length packet.
  std::vector<char> out(kChunk, 'b'), in(16 * kChunk);
  URB out_urb, in_urb;
  sim::Duration begin = m.scheduler().Now();
  double cpu = CpuSeconds();
  // Bytes the device has echoed but an IN transfer has not taken yet (a zero-length packet
  // ends each echo that fills whole packets, so a transfer can come back short or empty).
  size_t received = 0;
  for (size_t done = 0; done < kTotal; done += kChunk) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    FillBulk(&in_urb, info.InPipe->PipeHandle, true, in.data(), static_cast<ULONG>(in.size()));
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, ext->LowerDeviceObject, nullptr, 0, nullptr,
                                             0, TRUE, &event, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &in_urb;
    IoCallDriver(ext->LowerDeviceObject, irp);
    FillBulk(&out_urb, info.OutPipe->PipeHandle, false, out.data(), kChunk);
    ZOLVUSB_CallUSBD(fdo, &out_urb);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    received += in_urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    while (received < done + kChunk) {
      FillBulk(&in_urb, info.InPipe->PipeHandle, true, in.data(), static_cast<ULONG>(in.size()));
      ZOLVUSB_CallUSBD(fdo, &in_urb);
      received += in_urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
  }
  return {(m.scheduler().Now() - begin) / 1e7, CpuSeconds() - cpu};
}

}  // namespace

int main() {
  for (sim::usb::Speed speed : {sim::usb::Speed::Full, sim::usb::Speed::High}) {
    sim::Machine m;
    m.Get<sim::win32::System>();
    m.Get<sim::PnpManager>().RegisterDriver(u"ze88mdm", serialtest::TestModemDriverEntry);
    Rig rig(m);
    rig.Plug(speed, 0x0B01);
    // Rounds taken in turn, the fastest host time of each path kept: the machine is shared.
    Measure com{1e9, 1e9}, raw{1e9, 1e9};
    for (int round = 0; round < 3; ++round) {
      Measure c = ComPath(m);
      Measure r = RawPath(m, rig);
      com.virtual_seconds = c.virtual_seconds;
      raw.virtual_seconds = r.virtual_seconds;
      if (c.cpu_seconds < com.cpu_seconds) com.cpu_seconds = c.cpu_seconds;
      if (r.cpu_seconds < raw.cpu_seconds) raw.cpu_seconds = r.cpu_seconds;
    }
    double mib = kTotal / 1048576.0;
    printf("%s speed: COM path %.1f%% of the raw transfers' virtual throughput (need >= 97%%); host CPU %.3f ms/MiB "
           "against %.3f ms/MiB raw: %.2fx (need <= 2x)\n",
           speed == sim::usb::Speed::High ? "high" : "full", 100.0 * raw.virtual_seconds / com.virtual_seconds,
           1000 * com.cpu_seconds / mib, 1000 * raw.cpu_seconds / mib, com.cpu_seconds / raw.cpu_seconds);
    if (speed == sim::usb::Speed::Full) {
      size_t pool0 = m.pool().Outstanding();
      long rss0 = ResidentKiB();
      for (int i = 0; i < 1000; ++i) {
        HANDLE f = CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        CloseHandle(f);
      }
      m.scheduler().RunUntilIdle();
      printf("1000 open/close cycles: pool outstanding %zu -> %zu bytes, process memory %ld -> %ld KiB\n", pool0,
             m.pool().Outstanding(), rss0, ResidentKiB());
      rig.Unplug();
      pool0 = m.pool().Outstanding();
      rss0 = ResidentKiB();
      for (int i = 0; i < 100; ++i) {
        rig.Plug(speed, 0x0B01);
        rig.Unplug();
      }
      printf("100 plug/unplug cycles: pool outstanding %zu -> %zu bytes, process memory %ld -> %ld KiB\n", pool0,
             m.pool().Outstanding(), rss0, ResidentKiB());
    } else {
      rig.Unplug();
    }
    m.Finish();
  }
  return 0;
}
