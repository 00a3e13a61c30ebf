// ZE88Uninstall as the simulated system loads it: its entry point and its dialog resource (the
// same template as ZE88Uninstall.rc gives the Windows build).
#pragma once

#include <string>

#include "platform/win32/sim/system.h"

namespace ze88uninstall {

inline constexpr const char* kDefaultPath = "C:\\Program Files\\ZOLV\\R88ZE\\ZE88Uninstall.exe";

sim::win32::ProgramImage Image();
// Installs the program at `path` on the simulated system.
void Install(sim::win32::System& system, const std::string& path = kDefaultPath);

}  // namespace ze88uninstall
