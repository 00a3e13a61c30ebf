// A readable dump of USB descriptors (standard ones, the CDC functional descriptors, MDLM
// GUIDs and the mode descriptors of subclass-0x88 interfaces), for ze88sim and test messages.
// Descriptors are outside input: the dump stops at a descriptor that runs past the bytes.
#pragma once

#include <string>

#include "devices/usb_device.h"

namespace sim::usb {

std::string DescribeDeviceDescriptor(const Bytes& d);
std::string DescribeConfiguration(const Bytes& c);
// Device, configurations and strings of a model, as a host reading them would show them.
std::string DescribeDevice(const Device& device);

}  // namespace sim::usb
