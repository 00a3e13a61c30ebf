// The system values of a real installation (see system_values.h).
#include "platform/kernel/sim/system_values.h"

#include <string>

namespace sim {

void SeedSystemValues(Registry& registry, const SystemValuesOptions& options) {
  bool nine_x = options.version_code >= 1 && options.version_code <= 3;
  if (nine_x) {
    // Windows 9x keeps its TCP settings as strings; no receive window is set out of the box.
    registry.SeedString(kMstcpKey, u"EnableDNS", u"0");
    registry.SeedString(kMstcpKey, u"LMHostFile", u"");
  } else {
    registry.SeedString(kTcpipParametersKey, u"Hostname", u"ZE88SIM");
    registry.SeedString(kTcpipParametersKey, u"Domain", u"");
    registry.SeedDword(kTcpipParametersKey, u"EnableICMPRedirect", 1);
    registry.SeedDword(kTcpipParametersKey, u"DeadGWDetectDefault", 1);
  }
  // The users: the system accounts, the interactive user and its classes hive.
  std::u16string users(kRegistryUser);
  const std::u16string sid(kDefaultUserSid);
  for (const std::u16string& user : {std::u16string(u"S-1-5-18"), std::u16string(u"S-1-5-19"),
                                     std::u16string(u"S-1-5-20"), sid}) {
    registry.CreatePath(users + u"\\" + user + u"\\Software\\Microsoft\\Windows\\CurrentVersion");
  }
  registry.CreatePath(users + u"\\" + sid + u"_Classes");
  if (options.media_center) {
    registry.SeedString(kMediaCenterKey, u"Ident", u"5.0");
    registry.SeedDword(std::u16string(kMediaCenterKey) + u"\\Service", u"UseTelephony", 1);
    registry.SeedDword(users + u"\\" + sid + u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center",
                       u"EnableTelephonyNotifications", 1);
  }
}

}  // namespace sim
