// The Windows 9x family's discovery and start-up deletion. On that family the collection finds
// nothing beyond its common steps, and nothing is left for the next start.
#include "ze88uninstall/uninstall.h"

void ZOLVIR_CollectItems9x(ZOLVIR_UNINSTALL_CONTEXT *context) { (void)context; }

void ZOLVIR_ScheduleDeleteOnReboot9x(const ZOLVIR_STRING_NODE *pending,
                                     ZOLVIR_UNINSTALL_CONTEXT *context) {
  (void)pending;
  (void)context;
}
