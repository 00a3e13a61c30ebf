// Network components named by the configuration. The built-in configuration names none, and no
// component is removed.
#include "ze88uninstall/uninstall.h"

int ZOLVIR_UninstallNetComponent(const WCHAR *componentId, ZOLVIR_UNINSTALL_CONTEXT *context,
                                 int *restartNeeded) {
  (void)componentId;
  (void)context;
  (void)restartNeeded;
  return 0;
}
