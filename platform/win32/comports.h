// The machine's COM ports as a program finds them: the SERIALCOMM device map (one value per
// port under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, named by the port's device, holding "COMn").
// A C++ view for tests and ze88sim; programs use GetCommPorts. Also the device interfaces of a
// class, as programs list them.
#pragma once

#include <string>
#include <vector>

#include "ntdef.h"
#include "platform/kernel/sim/machine.h"

namespace sim {

inline constexpr std::u16string_view kSerialCommKey =
    u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

struct ComPortEntry {
  std::u16string device;  // the value's name, e.g. "\Device\ze88mdm000"
  std::u16string port;    // its text up to the first NUL, e.g. "COM5"
};

// Every REG_SZ value of the device map, in the key's order; empty when there is no key.
std::vector<ComPortEntry> ListComPorts(Machine& machine);

// The paths programs open ("\\?\...#{guid}") of a device-interface class: enabled ones only
// unless include_disabled, and only those of one device instance when instance_path is given.
// CM_Get_Device_Interface_ListW gives the same list to programs.
std::vector<std::u16string> ListDeviceInterfaces(Machine& machine, const GUID& class_guid,
                                                  bool include_disabled = false,
                                                  const char16_t* instance_path = nullptr);

}  // namespace sim
