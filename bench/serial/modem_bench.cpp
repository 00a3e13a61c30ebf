// The handset's modem port (ze88mdm with the CDC ACM personality) at full and at high speed,
// with and without byte padding: a program's loop-back through the COM port, the handset's
// firmware echoing in its loop-back mode, against raw bulk transfers of the same wire bytes on
// the same pipes in the same run. Prints the COM path's share of the raw transfers' virtual
// throughput and its host CPU time per MiB against theirs.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/serial/loop.h"
#include "devices/handset/handset.h"
#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sim/pnp.h"
#include "platform/kernel/sim/registry.h"
#include "platform/kernel/sim/scheduler.h"
#include "platform/usb/bus.h"
#include "platform/win32/sim/system.h"
#include "ze88mdm/ze88mdm.h"

namespace {

// The padded wire form of a chunk: groups of FF FF d0 d1, as the write path builds them.
std::string Padded(const std::string& plain) {
  std::string out;
  for (size_t i = 0; i < plain.size(); i += 2) {
    out += "\xFF\xFF";
    out += plain.substr(i, 2);
  }
  return out;
}

}  // namespace

int main() {
  for (sim::usb::Speed speed : {sim::usb::Speed::Full, sim::usb::Speed::High}) {
    for (bool padding : {false, true}) {
      sim::Machine m;
      m.Get<sim::win32::System>();
      auto& pnp = m.Get<sim::PnpManager>();
      pnp.RegisterDriver(u"ze88mdm", ZOLVMODEM_DriverEntry);
      char id[64];
      snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X", sim::usb::kHandsetVendorId, sim::usb::kHandsetProductId);
      std::u16string hwid(id, id + strlen(id));
      auto& reg = m.Get<sim::Registry>();
      pnp.Install({hwid, u"ze88mdm", sim::kClassGuidPorts, u"Ports",
                   [&reg](const std::u16string&, const std::u16string& hw) {
                     reg.SeedString(hw, u"PortName", u"COM7");
                   }});
      sim::usb::HandsetOptions o;
      o.speed = speed;
      o.modem_only = true;
      o.padding_model = padding;
      auto handset = std::make_shared<sim::usb::Handset>(o);
      handset->SetLoopback(true);
      sim::usb::Port& port = m.Get<sim::usb::Bus>().Plug(handset, speed);
      m.scheduler().RunUntilIdle();
      if (handset->padding_active() != padding) printf("padding %s was not negotiated\n", padding ? "on" : "off");

      PDEVICE_OBJECT fdo = port.pdo()->AttachedDevice;
      PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(fdo);
      std::string out(bench::kChunk, 'b');
      if (padding) out = Padded(out);
      bench::Measure com, raw;
      bench::Rounds(
          3, [&] { return bench::ComLoop(m, "\\\\.\\COM7"); },
          [&] {
            // The port's close put the data interface back on its setting without endpoints;
            // the raw transfers select the bulk pair as the port's open does.
            ZOLVUSB_SelectAlternateSetting(fdo, sim::usb::handset::kModemData, 1);
            ZOLVUSB_INTERFACE_INFO info{};
            static_cast<PCZOLVUSB_INTERFACE_DRIVER>(ext->InterfaceDriver)->Query(fdo, &info);
            bench::Measure r = bench::RawLoop(m, fdo, info.InPipe, info.OutPipe, out.data(),
                                              static_cast<ULONG>(out.size()));
            ZOLVUSB_SelectAlternateSetting(fdo, sim::usb::handset::kModemData, 0);
            if (handset->padding_active() != padding) printf("the raw transfers ran in the other padding mode\n");
            return r;
          },
          &com, &raw);
      char label[64];
      snprintf(label, sizeof(label), "modem, %s speed, padding %s", speed == sim::usb::Speed::High ? "high" : "full",
               padding ? "on" : "off");
      bench::PrintRatios(label, com, raw);
      m.Get<sim::usb::Bus>().Unplug(port);
      m.scheduler().RunUntilIdle();
      m.Finish();
    }
  }
  return 0;
}
