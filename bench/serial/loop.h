// The two loops the serial benchmarks compare: a program's loop-back through a COM port, and the
// same bytes by raw bulk transfers on the port's own pipes, each timed on the virtual clock and
// in host CPU time.
#pragma once

#include <windows.h>

#include <cstddef>

#include "platform/kernel/sim/machine.h"
#include "usbframework/zolvusb.h"

namespace bench {

constexpr size_t kChunk = 4096;
constexpr size_t kTotal = 4 * 1024 * 1024;

struct Measure {
  double virtual_seconds;
  double cpu_seconds;
};

double CpuSeconds();
long ResidentKiB();

// kTotal bytes written and read back in kChunk pieces through the COM port `name` (8N1, reads
// waiting for the whole chunk).
Measure ComLoop(sim::Machine& m, const char* name);

// The same through raw bulk transfers on the function device's pipes: each chunk's IN transfer
// is pending before its OUT goes, as the receive engine keeps one, so the two paths overlap
// alike. `out` is what one chunk looks like on the wire (kChunk bytes, or padded); an echo of
// kChunk bytes comes back for each.
Measure RawLoop(sim::Machine& m, PDEVICE_OBJECT fdo, PUSBD_PIPE_INFORMATION in_pipe, PUSBD_PIPE_INFORMATION out_pipe,
                const char* out, ULONG out_length);

// Keeps the fastest host time of each path over `rounds` rounds taken in turn (the machine is
// shared) and the last virtual times.
template <typename Com, typename Raw>
void Rounds(int rounds, Com com_path, Raw raw_path, Measure* com, Measure* raw) {
  *com = {1e9, 1e9};
  *raw = {1e9, 1e9};
  for (int round = 0; round < rounds; ++round) {
    Measure c = com_path();
    Measure r = raw_path();
    com->virtual_seconds = c.virtual_seconds;
    raw->virtual_seconds = r.virtual_seconds;
    if (c.cpu_seconds < com->cpu_seconds) com->cpu_seconds = c.cpu_seconds;
    if (r.cpu_seconds < raw->cpu_seconds) raw->cpu_seconds = r.cpu_seconds;
  }
}

// One line: the COM path's share of the raw transfers' virtual throughput and its host CPU per
// MiB against theirs, with the goals.
void PrintRatios(const char* label, const Measure& com, const Measure& raw);

}  // namespace bench
