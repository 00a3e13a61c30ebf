// The MCPC mode lock: where each mode of a subclass-0x88 interface has a child of its own, every
// such child's modem driver drives the one physical interface. One child at a time owns its
// mode: its mode select, link activate and link release go to the handset, another child's are
// refused before they reach it. The decision is taken before the request is queued.
#include "cdc/zolvcdc.h"
#include "ze88bus/ze88bus.h"

// Lock states of a mode record.
#define ZOLVCDCBUS_LOCK_RELEASED 0
#define ZOLVCDCBUS_LOCK_SELECTED_NO_MODE 1
#define ZOLVCDCBUS_LOCK_CONFIGURED_NOT_STARTED 2
#define ZOLVCDCBUS_LOCK_CONFIGURED 3
#define ZOLVCDCBUS_LOCK_LINK_ACTIVE 4
#define ZOLVCDCBUS_LOCK_SELECTED 5

// The mode record of a child that takes part (a communications per-mode record of an interface
// whose modes have children of their own), or null. Callers test the child-per-mode flag under
// the record's lock.
static PZOLVCDCBUS_MODE_RECORD ZOLVCDCBUS_ModeOfPerModeChild(PZOLVCDCBUS_FUNCTION Function) {
  if (Function == NULL || Function->Kind != ZOLVCDCBUS_KIND_COMMUNICATIONS || !Function->PerModeRecord) return NULL;
  return ZOLVCDCBUS_ModeRecordOf(Function);
}

// Under the lock: whether the request goes on, and the lock's change when it does.
static BOOLEAN ZOLVCDCBUS_ModeRequestAllowed(PZOLVCDCBUS_MODE_RECORD Mode, PZOLVCDCBUS_FUNCTION Requester,
                                             UCHAR Request) {
  switch (Request) {
    case ZOLVCDC_MCPC_MODE_SELECT:
      if (Mode->Owner != NULL && Mode->Owner != Requester) return FALSE;
      Mode->Owner = Requester;
      Mode->LockState =
          Mode->CurrentMode != ZOLVCDCBUS_MODE_NONE ? ZOLVCDCBUS_LOCK_SELECTED : ZOLVCDCBUS_LOCK_SELECTED_NO_MODE;
      return TRUE;
    case ZOLVCDC_MCPC_LINK_ACTIVATE:
      // A configured interface nobody owns may be activated by any of its mode children.
      if (Mode->Owner != Requester && (Mode->Owner != NULL || Mode->LockState != ZOLVCDCBUS_LOCK_CONFIGURED))
        return FALSE;
      Mode->LockState = ZOLVCDCBUS_LOCK_LINK_ACTIVE;
      return TRUE;
    case ZOLVCDC_MCPC_LINK_RELEASE:
      if (Mode->Owner != Requester) return FALSE;
      Mode->Owner = NULL;
      Mode->LockState = ZOLVCDCBUS_LOCK_RELEASED;
      return TRUE;
    default:
      return TRUE;
  }
}

NTSTATUS ZOLVCDCBUS_UrbVendorInterface(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete) {
  PZOLVCDCBUS_FUNCTION function = (PZOLVCDCBUS_FUNCTION)Child->ClientState;
  PZOLVCDCBUS_MODE_RECORD mode = ZOLVCDCBUS_ModeOfPerModeChild(function);
  if (mode == NULL) return STATUS_MORE_PROCESSING_REQUIRED;
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&mode->Lock);
  BOOLEAN allowed =
      !mode->ChildPerMode || ZOLVCDCBUS_ModeRequestAllowed(mode, function, Urb->UrbControlVendorClassRequest.Request);
  KeReleaseSpinLock(&mode->Lock, irql);
  if (allowed) return STATUS_MORE_PROCESSING_REQUIRED;
  Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
  return STATUS_DEVICE_BUSY;
}

NTSTATUS ZOLVCDCBUS_ModeLockSelectConfiguration(PZOLVUSB_DEVICE_EXTENSION Child) {
  PZOLVCDCBUS_FUNCTION function = (PZOLVCDCBUS_FUNCTION)Child->ClientState;
  PZOLVCDCBUS_MODE_RECORD mode = ZOLVCDCBUS_ModeOfPerModeChild(function);
  if (mode == NULL) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&mode->Lock);
  if (mode->ChildPerMode) {
    if (mode->Owner == NULL) {
      mode->LockState =
          function->CountedAsStarted ? ZOLVCDCBUS_LOCK_CONFIGURED : ZOLVCDCBUS_LOCK_CONFIGURED_NOT_STARTED;
    } else if (mode->Owner == function) {
      mode->LockState = ZOLVCDCBUS_LOCK_CONFIGURED;
    } else {
      status = STATUS_DEVICE_BUSY;
    }
  }
  KeReleaseSpinLock(&mode->Lock, irql);
  return status;
}
