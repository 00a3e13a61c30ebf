// A test driver's queue of one request at a time: the request waits with a cancel routine set
// until a hardware event takes it, and a cancel that comes first completes it cancelled.
#pragma once

#include <wdm.h>

#include "tests/io/test_driver.h"

namespace iotest {

struct RequestQueue {
  KSPIN_LOCK lock;
  PIRP irp = nullptr;
  int cancels = 0;

  // The queue the cancel routine works on (one per test).
  static RequestQueue*& Current() {
    static RequestQueue* q;
    return q;
  }
  // Entered with the cancel spin lock held; releases it.
  static VOID Cancel(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    RequestQueue* q = Current();
    KIRQL irql;
    KeAcquireSpinLock(&q->lock, &irql);
    if (q->irp == irp) q->irp = nullptr;
    KeReleaseSpinLock(&q->lock, irql);
    q->cancels++;
    Complete(irp, STATUS_CANCELLED);
  }
  // The dispatch side: holds `irp` pending, or completes it cancelled when it arrives cancelled.
  // <= DISPATCH_LEVEL.
  NTSTATUS Queue(PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    IoMarkIrpPending(irp);
    this->irp = irp;
    IoSetCancelRoutine(irp, Cancel);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
      this->irp = nullptr;
      KeReleaseSpinLock(&lock, irql);
      Complete(irp, STATUS_CANCELLED);
      return STATUS_PENDING;
    }
    KeReleaseSpinLock(&lock, irql);
    return STATUS_PENDING;
  }
  // Takes the queued request for completion, or nullptr when there is none or its cancel
  // routine already owns it. The caller holds `lock`.
  PIRP TakeLocked() {
    PIRP taken = irp;
    irp = nullptr;
    if (taken && IoSetCancelRoutine(taken, nullptr) == nullptr) taken = nullptr;
    return taken;
  }
};

}  // namespace iotest
