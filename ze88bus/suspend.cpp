// Composite selective suspend: until children park idle requests, the bus device idles by the
// framework's own test and work.
#include "ze88bus/ze88bus.h"

BOOLEAN ZOLVCDCBUS_CanBusIdle(PZOLVUSB_DEVICE_EXTENSION Extension) { return ZOLVUSB_IsIdle(Extension); }

VOID ZOLVCDCBUS_RunIdleWork(PVOID Record) { ZOLVUSB_IdleWorkItemRoutine(Record); }
