/*
 * Sends the same payload round an echoing device in two ways, by file calls on a COM port and by
 * URBs sent to the device object below the port's driver, and gives each as virtual seconds and
 * CPU seconds. Both loops run in lock step: a chunk's echo is back before the next chunk goes out,
 * so the figures show round-trip cost, not streaming. Both clocks are sampled right around the
 * loop, which leaves opening and port setup out. PrintRatios then sets one result against the
 * other.
 */
#include "bench/serial/loop.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "platform/kernel/sim/scheduler.h"

namespace bench {

// The clock adds up the CPU time of the whole process, simulated drivers and device included. Only
// the difference of two calls means anything.
double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// stol skips the blanks after the label and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
// Without such a line the result is 0.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

Measure ComLoop(sim::Machine& m, const char* name) {
  HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    printf("open of %s failed: %u\n", name, static_cast<unsigned>(GetLastError()));
    // Nonzero figures keep the divisions in PrintRatios defined; the message above is what marks
    // them as not measured.
    return {1, 1};
  }
  // With all five timeouts zero a read has no time limit and returns once the whole chunk is
  // there.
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
  size_t wrong = 0;
  for (size_t done = 0; done < kTotal; done += kChunk) {
    DWORD n = 0;
    WriteFile(file, out.data(), kChunk, &n, nullptr);
    ReadFile(file, in.data(), kChunk, &n, nullptr);
    // The count is tested too because each chunk holds the same bytes: after a short read, what
    // the previous round left in the buffer would still compare equal.
    if (n != kChunk || in != out) wrong++;
  }
  // The virtual clock ticks in 100 ns units: 25,000,000 ticks are 2.5 s.
  Measure r{(m.scheduler().Now() - begin) / 1e7, CpuSeconds() - cpu};
  if (wrong != 0) printf("%s: %zu of %zu chunks did not come back as sent\n", name, wrong, kTotal / kChunk);
  CloseHandle(file);
  m.scheduler().RunUntilIdle();
  return r;
}

namespace {
// Must run again before each submission, since completion overwrites TransferBufferLength with the
// count actually moved.
void FillBulk(URB* urb, USBD_PIPE_HANDLE pipe, bool in, const void* buffer, ULONG length) {
  RtlZeroMemory(urb, sizeof(*urb));
  urb->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe;
  urb->UrbBulkOrInterruptTransfer.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = const_cast<void*>(buffer);
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
}
}  // namespace

Measure RawLoop(sim::Machine& m, PDEVICE_OBJECT fdo, PUSBD_PIPE_INFORMATION in_pipe, PUSBD_PIPE_INFORMATION out_pipe,
                const char* out, ULONG out_length) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(fdo);
  // IN transfers ask for more than a chunk, as the receive engine's do: an echo ends with its
  // zero-length packet.
  std::vector<char> in(16 * kChunk);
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
    FillBulk(&in_urb, in_pipe->PipeHandle, true, in.data(), static_cast<ULONG>(in.size()));
    // The I/O manager frees this IRP on completion and signals the event. Event, status block and
    // URB live in this function, so the wait below must end before the round does.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, ext->LowerDeviceObject, nullptr, 0, nullptr,
                                             0, TRUE, &event, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &in_urb;
    IoCallDriver(ext->LowerDeviceObject, irp);
    FillBulk(&out_urb, out_pipe->PipeHandle, false, out, out_length);
    ZOLVUSB_CallUSBD(fdo, &out_urb);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    received += in_urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    // Example: in the second round done is 4096, so 8192 bytes are due. If the pending read took
    // only the zero-length packet, received is still 4096 and another read is sent.
    while (received < done + kChunk) {
      FillBulk(&in_urb, in_pipe->PipeHandle, true, in.data(), static_cast<ULONG>(in.size()));
      ZOLVUSB_CallUSBD(fdo, &in_urb);
      received += in_urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
  }
  return {(m.scheduler().Now() - begin) / 1e7, CpuSeconds() - cpu};
}

void PrintRatios(const char* label, const Measure& com, const Measure& raw) {
  double mib = kTotal / 1048576.0;
  printf("%s: COM path %.1f%% of the raw transfers' virtual throughput (need >= 97%%); host CPU %.3f ms/MiB "
         "against %.3f ms/MiB raw: %.2fx (need <= 2x)\n",
         label, 100.0 * raw.virtual_seconds / com.virtual_seconds, 1000 * com.cpu_seconds / mib,
         1000 * raw.cpu_seconds / mib, com.cpu_seconds / raw.cpu_seconds);
}

}  // namespace bench
