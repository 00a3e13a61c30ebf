// The system settings a real installation of each system holds, for the drivers that read or
// change them: the TCP/IP parameters (VxD\MSTCP on the Windows 9x family, Tcpip\Parameters on
// the NT family), the Media Center keys of a Media Center edition, and the hives of the users
// under \Registry\User. A fresh machine's registry has only the roots; a test or the tool seeds
// these once the machine's system version is chosen.
#pragma once

#include <cstdint>

#include "platform/kernel/sim/registry.h"

namespace sim {

struct SystemValuesOptions {
  int32_t version_code = 12;
  // A Media Center edition: the machine key with its "Ident", its Service key, and the
  // interactive user's own Media Center key.
  bool media_center = true;
};

// The Media Center keys and a user of the interactive user's kind besides the built-in ones.
inline constexpr std::u16string_view kMediaCenterKey =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center";
inline constexpr std::u16string_view kTcpipParametersKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline constexpr std::u16string_view kMstcpKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";

void SeedSystemValues(Registry& registry, const SystemValuesOptions& options = {});

}  // namespace sim
