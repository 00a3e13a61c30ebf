// The bus device's control queue: set up when the device is added; until children pass
// requests through it, a started request goes straight to the device below.
#include "ze88bus/ze88bus.h"

VOID ZOLVCDCBUS_InitializeRequestQueue(PZOLVCDCBUS_REQUEST_QUEUE Queue, PDEVICE_OBJECT Owner,
                                       ZOLVCDCBUS_QUEUE_START Start, ZOLVCDCBUS_QUEUE_NOTIFY Notify) {
  KeInitializeSpinLock(&Queue->Lock);
  Queue->Owner = Owner;
  InitializeListHead(&Queue->Pending);
  Queue->Current = NULL;
  Queue->CurrentReferences = 0;
  Queue->StartRoutine = Start;
  Queue->NotifyRoutine = Notify;
}

VOID ZOLVCDCBUS_SendQueuedIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  IoSkipCurrentIrpStackLocation(Irp);
  IoCallDriver(ext->LowerDeviceObject, Irp);
}

VOID ZOLVCDCBUS_NoteQueueOwner(PDEVICE_OBJECT DeviceObject, PIRP Irp) {}
