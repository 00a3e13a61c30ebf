// ze88sim usb [--high] [--padding] [--hex FILE]: plugs the handset (or a device described by a
// hex file of raw descriptors) into a simulated machine's USB bus and shows the descriptors as
// the host reads them from the device.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "devices/handset/handset.h"
#include "platform/kernel/sim/verifier.h"
#include "platform/usb/bus.h"
#include "platform/usb/describe.h"

int ShowUsbDevice(int argc, char** argv) {
  using namespace sim::usb;
  HandsetOptions options;
  std::shared_ptr<Device> device;
  for (int i = 0; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--high")) {
      options.speed = Speed::High;
    } else if (!std::strcmp(argv[i], "--padding")) {
      options.padding_model = true;
    } else if (!std::strcmp(argv[i], "--hex") && i + 1 < argc) {
      std::string error;
      device = LoadHexDeviceFile(argv[++i], &error);
      if (!device) {
        std::fprintf(stderr, "ze88sim: %s\n", error.c_str());
        return 1;
      }
    } else {
      std::fprintf(stderr, "usage: ze88sim usb [--high] [--padding] [--hex FILE]\n");
      return 2;
    }
  }
  if (!device) device = std::make_shared<Handset>(options);
  sim::Machine machine;
  {
    Port& port = machine.Get<Bus>().Plug(device, options.speed);
    Bytes d = ReadDescriptor(port.pdo(), 1, 0, 0, 18);
    std::printf("%s", DescribeDeviceDescriptor(d).c_str());
    Bytes head = ReadDescriptor(port.pdo(), 2, 0, 0, 9);
    if (head.size() >= 4) {
      Bytes c = ReadDescriptor(port.pdo(), 2, 0, 0, static_cast<uint16_t>(head[2] | (head[3] << 8)));
      std::printf("%s", DescribeConfiguration(c).c_str());
    }
    for (int i = 14; i <= 16 && d.size() >= 18; ++i) {
      if (!d[i]) continue;
      Bytes s = ReadDescriptor(port.pdo(), 3, d[i], 0x0409, 255);
      std::string text;
      for (size_t k = 2; k + 1 < s.size(); k += 2) text.push_back(static_cast<char>(s[k]));
      std::printf("string %u: \"%s\"\n", d[i], text.c_str());
    }
  }
  machine.Finish();
  return machine.verifier().violations().empty() ? 0 : 1;
}
