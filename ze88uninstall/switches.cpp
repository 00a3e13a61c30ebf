// The command-line switches: a switch starts at each '-' and is recognised by its name's prefix,
// case-insensitively, so "-quietly" is -quiet followed by ignored text.
#include "ze88uninstall/uninstall.h"

#include <stddef.h>
#include <string.h>

namespace {

struct OsToken {
  const char *name;
  int first;  // the OS codes it names: first..last
  int last;
};

// Tested in this order: a longer token must come before a token it begins with.
const OsToken kOsTokens[] = {
    {"win98vers", ZOLVIR_OS_WIN98, ZOLVIR_OS_WIN98SE},
    {"win98se", ZOLVIR_OS_WIN98SE, ZOLVIR_OS_WIN98SE},
    {"win98", ZOLVIR_OS_WIN98, ZOLVIR_OS_WIN98},
    {"winme", ZOLVIR_OS_WINME, ZOLVIR_OS_WINME},
    {"winver4", ZOLVIR_OS_WIN98, ZOLVIR_OS_WINME},
    {"win2k", ZOLVIR_OS_WIN2000, ZOLVIR_OS_WIN2000},
    {"winxp", ZOLVIR_OS_WINXP, ZOLVIR_OS_WINXP},
    {"winserv2003", ZOLVIR_OS_WIN2003_X86, ZOLVIR_OS_WIN2003_X86},
    {"winver5", ZOLVIR_OS_WIN2000, ZOLVIR_OS_WIN7_IA64},
    {"winvista", ZOLVIR_OS_VISTA_X86, ZOLVIR_OS_VISTA_IA64},
    {"win7", ZOLVIR_OS_WIN7_X86, ZOLVIR_OS_WIN7_IA64},
};

enum SwitchAction { kSetFlag, kEnsureWin };

struct Switch {
  const char *name;
  SwitchAction action;
  size_t flagOffset;
};

#define ZOLVIR_FLAG(field) offsetof(ZOLVIR_SWITCHES, field)
const Switch kSwitches[] = {
    {"-quiet", kSetFlag, ZOLVIR_FLAG(Quiet)},
    {"-leave_source", kSetFlag, ZOLVIR_FLAG(LeaveSource)},
    {"-msi_mode", kSetFlag, ZOLVIR_FLAG(MsiMode)},
    {"-show_error", kSetFlag, ZOLVIR_FLAG(ShowError)},
    {"-prefix_only", kSetFlag, ZOLVIR_FLAG(PrefixOnly)},
    {"-force_rebootprompt", kSetFlag, ZOLVIR_FLAG(ForceRebootPrompt)},
    {"-force_rebooting", kSetFlag, ZOLVIR_FLAG(ForceRebooting)},
    {"-ignore_before_reboot_cmd", kSetFlag, ZOLVIR_FLAG(IgnoreBeforeRebootCmd)},
    {"-ignore_all_error", kSetFlag, ZOLVIR_FLAG(IgnoreAllError)},
    {"-before_rebooting", kSetFlag, ZOLVIR_FLAG(BeforeRebooting)},
    {"-skip_inf_validation", kSetFlag, ZOLVIR_FLAG(SkipInfValidation)},
    {"-ensure_win", kEnsureWin, 0},
    {"-leaveserviceregistrykey", kSetFlag, ZOLVIR_FLAG(LeaveServiceRegistryKey)},
};
#undef ZOLVIR_FLAG

}  // namespace

// Recognises the OS token at `text`; returns the position behind it (or `text` when none is
// recognised) and sets *match to whether it names `osCode`.
const char *ZOLVIR_MatchOsToken(const char *text, int osCode, int *match) {
  *match = 0;
  for (const OsToken &token : kOsTokens) {
    size_t n = strlen(token.name);
    if (ZOLVIR_StrNICmp(text, token.name, n) != 0) continue;
    *match = osCode >= token.first && osCode <= token.last;
    return text + n;
  }
  return text;
}

// Sets the context's switch flags from `text`. 0 when every switch was known, 8 at the first
// unknown one, 10 when "-ensure_win..." does not name the running system; flags set before a
// refusal stay set.
int ZOLVIR_ParseCommandLineSwitches(const char *text, ZOLVIR_UNINSTALL_CONTEXT *context) {
  const char *at = text;
  while ((at = strchr(at, '-')) != NULL) {
    const Switch *found = NULL;
    for (const Switch &candidate : kSwitches) {
      if (ZOLVIR_StrNICmp(at, candidate.name, strlen(candidate.name)) == 0) {
        found = &candidate;
        break;
      }
    }
    if (found == NULL) return ZOLVIR_RESULT_UNKNOWN_SWITCH;
    if (found->action == kSetFlag) {
      *(int *)((char *)&context->Switches + found->flagOffset) = 1;
      at += strlen(found->name);
    } else {
      int match = 0;
      // The token is the text behind "-ensure_", so it begins with "win".
      const char *behind = ZOLVIR_MatchOsToken(at + strlen("-ensure_"), context->OsCode, &match);
      if (!match) return ZOLVIR_RESULT_WRONG_OS;
      at = behind;
    }
  }
  if (!context->Switches.Quiet) context->Switches.ShowError = 0;
  return 0;
}
