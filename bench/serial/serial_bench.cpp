// The COM path against raw bulk transfers on the same loop-back device in the same run, at full
// and at high speed: virtual throughput as a share of the raw transfers' and host CPU time per
// MiB against theirs. Then 1000 open/close cycles and 100 plug/unplug cycles with the pool's
// outstanding bytes and the process's memory before and after.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/serial/loop.h"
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

// One loop-back device on a machine's bus, plugged and unplugged as often as the caller likes. It
// holds the machine by reference, so it must not outlive it.
struct Rig {
  sim::Machine& machine;
  std::shared_ptr<sim::usb::LoopbackDevice> device;
  // Set by Plug and used by Unplug, so Plug has to come first.
  sim::usb::Port* port = nullptr;
  explicit Rig(sim::Machine& m) : machine(m) {}
  // Makes a fresh device each time, and installs the driver for its hardware ID before plugging it
  // in, so that the match and the port name are in place when the bus reports it.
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
    // Lets the work started by the plug run out, so that the caller finds the driver's device
    // attached and the COM port ready to open.
    machine.scheduler().RunUntilIdle();
  }
  void Unplug() {
    machine.Get<sim::usb::Bus>().Unplug(*port);
    machine.scheduler().RunUntilIdle();
  }
};

}  // namespace

int main() {
  for (sim::usb::Speed speed : {sim::usb::Speed::Full, sim::usb::Speed::High}) {
    sim::Machine m;
    m.Get<sim::win32::System>();
    m.Get<sim::PnpManager>().RegisterDriver(u"ze88mdm", serialtest::TestModemDriverEntry);
    Rig rig(m);
    rig.Plug(speed, 0x0B01);
    // The function device the driver attached above the bus's device object. It is used only by
    // the raw loop, which runs before the first Unplug.
    PDEVICE_OBJECT fdo = rig.port->pdo()->AttachedDevice;
    std::string out(bench::kChunk, 'b');
    bench::Measure com, raw;
    bench::Rounds(
        3, [&] { return bench::ComLoop(m, "\\\\.\\COM5"); },
        [&] {
          // The pipes are queried in each round, after the COM loop has opened and closed the
          // port, so that they are the ones current at that moment.
          ZOLVUSB_INTERFACE_INFO info{};
          static_cast<PCZOLVUSB_INTERFACE_DRIVER>(ZOLVUSB_Extension(fdo)->InterfaceDriver)->Query(fdo, &info);
          return bench::RawLoop(m, fdo, info.InPipe, info.OutPipe, out.data(), bench::kChunk);
        },
        &com, &raw);
    bench::PrintRatios(speed == sim::usb::Speed::High ? "high speed" : "full speed", com, raw);
    if (speed == sim::usb::Speed::Full) {
      // Taken after the timed rounds, so memory allocated once on first use is already in the
      // baseline and does not look like growth.
      size_t pool0 = m.pool().Outstanding();
      long rss0 = bench::ResidentKiB();
      for (int i = 0; i < 1000; ++i) {
        HANDLE f = CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        CloseHandle(f);
      }
      // Work still queued by the last close could hold pool memory; it has to finish before the
      // second reading.
      m.scheduler().RunUntilIdle();
      printf("1000 open/close cycles: pool outstanding %zu -> %zu bytes, process memory %ld -> %ld KiB\n", pool0,
             m.pool().Outstanding(), rss0, bench::ResidentKiB());
      // The cycles below begin with Plug, so the device from the timed rounds has to go first.
      rig.Unplug();
      // New baselines without a device on the bus, the same state each Plug and Unplug pair ends
      // in.
      pool0 = m.pool().Outstanding();
      rss0 = bench::ResidentKiB();
      for (int i = 0; i < 100; ++i) {
        rig.Plug(speed, 0x0B01);
        rig.Unplug();
      }
      printf("100 plug/unplug cycles: pool outstanding %zu -> %zu bytes, process memory %ld -> %ld KiB\n", pool0,
             m.pool().Outstanding(), rss0, bench::ResidentKiB());
    } else {
      rig.Unplug();
    }
    m.Finish();
  }
  return 0;
}
