// The children's URB filter: every IOCTL_INTERNAL_USB_SUBMIT_URB of a child is checked against
// one row per URB function. A row handler answers what concerns the composite device as a whole
// (configuration, descriptors, the MCPC mode requests); control requests go through the bus's
// control queue, one at a time; everything else goes on to the bus device. A URB comes from a
// function driver and is outside input: nothing is read beyond the length it declares.
#include "ze88bus/ze88bus.h"

#include <stddef.h>

// Every URB with a link field keeps it, and its transfer length, where the control transfer does.
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferLength) == 0x24, "URB layout");
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, UrbLink) == 0x38, "URB layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 0x83, "URB layout");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index) == 0x84, "URB layout");
static_assert(offsetof(struct _URB_PIPE_REQUEST, PipeHandle) == 0x18, "URB layout");

#define S ZOLVCDCBUS_URB_SERIALISE
#define P ZOLVCDCBUS_URB_PASSIVE
#define N ZOLVCDCBUS_URB_NO_LINK

// Indexed by URB function. The two reserved functions are only 24 bytes long, so they have no
// link field to follow.
static const ZOLVCDCBUS_URB_FILTER_ENTRY ZOLVCDCBUS_UrbFilterTable[ZOLVCDCBUS_URB_FUNCTION_COUNT] = {
    {40, S | P | N, ZOLVCDCBUS_UrbSelectConfiguration},    // 0x00 SELECT_CONFIGURATION
    {56, S | P | N, ZOLVCDCBUS_UrbSelectInterface},        // 0x01 SELECT_INTERFACE
    {40, P | N, ZOLVCDCBUS_UrbAbortPipe},                  // 0x02 ABORT_PIPE
    {24, N, NULL},                                         // 0x03 TAKE_FRAME_LENGTH_CONTROL
    {24, N, NULL},                                         // 0x04 RELEASE_FRAME_LENGTH_CONTROL
    {32, N, NULL},                                         // 0x05 GET_FRAME_LENGTH
    {32, N, NULL},                                         // 0x06 SET_FRAME_LENGTH
    {32, N, NULL},                                         // 0x07 GET_CURRENT_FRAME_NUMBER
    {136, 0, NULL},                                        // 0x08 CONTROL_TRANSFER
    {128, 0, NULL},                                        // 0x09 BULK_OR_INTERRUPT_TRANSFER
    {152, 0, NULL},                                        // 0x0A ISOCH_TRANSFER
    {136, S, ZOLVCDCBUS_UrbGetDescriptorFromDevice},       // 0x0B GET_DESCRIPTOR_FROM_DEVICE
    {136, S, ZOLVCDCBUS_UrbSetDescriptorToDevice},         // 0x0C SET_DESCRIPTOR_TO_DEVICE
    {136, S, ZOLVCDCBUS_UrbSetDescriptorToDevice},         // 0x0D SET_FEATURE_TO_DEVICE
    {136, S, NULL},                                        // 0x0E SET_FEATURE_TO_INTERFACE
    {136, S, NULL},                                        // 0x0F SET_FEATURE_TO_ENDPOINT
    {136, S, NULL},                                        // 0x10 CLEAR_FEATURE_TO_DEVICE
    {136, S, NULL},                                        // 0x11 CLEAR_FEATURE_TO_INTERFACE
    {136, S, NULL},                                        // 0x12 CLEAR_FEATURE_TO_ENDPOINT
    {136, S, NULL},                                        // 0x13 GET_STATUS_FROM_DEVICE
    {136, S, NULL},                                        // 0x14 GET_STATUS_FROM_INTERFACE
    {136, S, NULL},                                        // 0x15 GET_STATUS_FROM_ENDPOINT
    {24, N, NULL},                                         // 0x16 RESERVED_0X0016
    {136, S, NULL},                                        // 0x17 VENDOR_DEVICE
    {136, S, ZOLVCDCBUS_UrbVendorInterface},               // 0x18 VENDOR_INTERFACE
    {136, S, NULL},                                        // 0x19 VENDOR_ENDPOINT
    {136, S, NULL},                                        // 0x1A CLASS_DEVICE
    {136, S, ZOLVCDCBUS_UrbClassInterface},                // 0x1B CLASS_INTERFACE
    {136, S, NULL},                                        // 0x1C CLASS_ENDPOINT
    {24, N, NULL},                                         // 0x1D RESERVE_0X001D
    {40, P | N, NULL},                                     // 0x1E SYNC_RESET_PIPE_AND_CLEAR_STALL
    {136, S, NULL},                                        // 0x1F CLASS_OTHER
    {136, S, NULL},                                        // 0x20 VENDOR_OTHER
    {136, S, NULL},                                        // 0x21 GET_STATUS_FROM_OTHER
    {136, S, NULL},                                        // 0x22 CLEAR_FEATURE_TO_OTHER
    {136, S, NULL},                                        // 0x23 SET_FEATURE_TO_OTHER
    {136, S, NULL},                                        // 0x24 GET_DESCRIPTOR_FROM_ENDPOINT
    {136, S, NULL},                                        // 0x25 SET_DESCRIPTOR_TO_ENDPOINT
    {136, S, ZOLVCDCBUS_UrbGetConfiguration},              // 0x26 GET_CONFIGURATION
    {136, S, NULL},                                        // 0x27 GET_INTERFACE
    {136, S, NULL},                                        // 0x28 GET_DESCRIPTOR_FROM_INTERFACE
    {136, S, NULL},                                        // 0x29 SET_DESCRIPTOR_TO_INTERFACE
};

#undef S
#undef P
#undef N

// A chain longer than this is refused: a UrbLink cycle would otherwise be followed for ever.
#define ZOLVCDCBUS_MAX_LINKED_URBS 32

const ZOLVCDCBUS_URB_FILTER_ENTRY *ZOLVCDCBUS_UrbFilterRow(ULONG Function) {
  return Function < ZOLVCDCBUS_URB_FUNCTION_COUNT ? &ZOLVCDCBUS_UrbFilterTable[Function] : NULL;
}

// The row of a URB whose declared length covers the header and the row's minimum, or null.
static const ZOLVCDCBUS_URB_FILTER_ENTRY *ZOLVCDCBUS_RowOfWellFormedUrb(PURB Urb) {
  if (Urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) return NULL;
  const ZOLVCDCBUS_URB_FILTER_ENTRY *row = ZOLVCDCBUS_UrbFilterRow(Urb->UrbHeader.Function);
  return row != NULL && Urb->UrbHeader.Length >= row->MinimumLength ? row : NULL;
}

// A linked URB of Length 0 states no size, and without an exception guard its bytes cannot be
// probed, so it fails like any other URB too short for its row: only its header's first four
// bytes are read.
BOOLEAN ZOLVCDCBUS_CheckLinkedUrb(PURB Urb, PUSHORT Function, const ZOLVCDCBUS_URB_FILTER_ENTRY **Row) {
  if (Urb == NULL) return FALSE;
  *Function = Urb->UrbHeader.Function;
  *Row = ZOLVCDCBUS_RowOfWellFormedUrb(Urb);
  return *Row != NULL;
}

// Follows the chain from Urb (whose row has a link field). FALSE for a broken chain; *Serialise
// is set when a linked URB's row is serialised.
static BOOLEAN ZOLVCDCBUS_CheckChain(PURB Urb, PBOOLEAN Serialise) {
  PURB link = Urb->UrbControlTransfer.UrbLink;
  for (ULONG count = 0; link != NULL; count++) {
    USHORT function = 0;
    const ZOLVCDCBUS_URB_FILTER_ENTRY *row = NULL;
    if (count == ZOLVCDCBUS_MAX_LINKED_URBS || !ZOLVCDCBUS_CheckLinkedUrb(link, &function, &row) ||
        (row->Flags & ZOLVCDCBUS_URB_NO_LINK) != 0)
      return FALSE;
    if ((row->Flags & ZOLVCDCBUS_URB_SERIALISE) != 0) *Serialise = TRUE;
    link = link->UrbControlTransfer.UrbLink;
  }
  return TRUE;
}

// The final USBD status of a URB the filter answers with Status.
static VOID ZOLVCDCBUS_SetAnsweredUrbStatus(PURB Urb, NTSTATUS Status) {
  if (Status == STATUS_PENDING) return;
  if (NT_SUCCESS(Status)) {
    Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  } else if (!USBD_ERROR(Urb->UrbHeader.Status)) {
    Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
  }
}

NTSTATUS ZOLVCDCBUS_ChildSubmitUrb(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PIO_STACK_LOCATION Stack,
                                   PBOOLEAN Complete) {
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_ChildBusContext(Child);
  if (ctx == NULL) return STATUS_INVALID_PARAMETER;
  PURB urb = (PURB)Stack->Parameters.Others.Argument1;
  const ZOLVCDCBUS_URB_FILTER_ENTRY *row = urb != NULL ? ZOLVCDCBUS_RowOfWellFormedUrb(urb) : NULL;
  if (row == NULL) return ZOLVCDCBUS_ChildPassIoctlToBus(Child, Irp, Stack, Complete);

  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  BOOLEAN serialise = (row->Flags & ZOLVCDCBUS_URB_SERIALISE) != 0;
  if ((row->Flags & ZOLVCDCBUS_URB_NO_LINK) == 0 && !ZOLVCDCBUS_CheckChain(urb, &serialise)) {
    urb->UrbControlTransfer.TransferBufferLength = 0;
    urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
    return STATUS_NOT_SUPPORTED;
  }

  if (row->Handler != NULL) {
    NTSTATUS status = row->Handler(Child, Irp, urb, Complete);
    if (!*Complete) return status;
    if (status != STATUS_MORE_PROCESSING_REQUIRED) {
      ZOLVCDCBUS_SetAnsweredUrbStatus(urb, status);
      return status;
    }
  }

  if (!serialise) return ZOLVCDCBUS_ChildPassIoctlToBus(Child, Irp, Stack, Complete);
  *Complete = FALSE;
  Irp->Tail.Overlay.DriverContext[1] = Child->ClientState;
  IoCopyCurrentIrpStackLocationToNext(Irp);
  return ZOLVCDCBUS_QueueStartOrPend(&ctx->Queue, Irp);
}

// With a pipe the abort goes on to the device, unqueued. Without one it stands for the child's
// control requests: those still queued are cancelled, the one in flight is cancelled below.
NTSTATUS ZOLVCDCBUS_UrbAbortPipe(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete) {
  if (Urb->UrbPipeRequest.PipeHandle != NULL) return STATUS_MORE_PROCESSING_REQUIRED;
  PZOLVCDCBUS_BUS_CONTEXT ctx = ZOLVCDCBUS_ChildBusContext(Child);
  ZOLVCDCBUS_CancelQueuedIrpsOfOwner(&ctx->Queue, ZOLVCDCBUS_IsIrpOfFunction, Child->ClientState);
  return STATUS_SUCCESS;
}

// An MTP function's class requests name its own interface, whatever number the driver put in.
NTSTATUS ZOLVCDCBUS_UrbClassInterface(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb, PBOOLEAN Complete) {
  PZOLVCDCBUS_FUNCTION function = (PZOLVCDCBUS_FUNCTION)Child->ClientState;
  if (function != NULL && function->Mtp) {
    USHORT number = (USHORT)ZOLVCDCBUS_InterfaceNumberOf(function);
    if (Urb->UrbControlVendorClassRequest.Index != number) Urb->UrbControlVendorClassRequest.Index = number;
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A child may not change the composite device's device or configuration descriptor. The row of
// SET_FEATURE_TO_DEVICE shares the handler; there the byte is FeatureSelector's high byte, so
// every standard feature goes on to the device.
NTSTATUS ZOLVCDCBUS_UrbSetDescriptorToDevice(PZOLVUSB_DEVICE_EXTENSION Child, PIRP Irp, PURB Urb,
                                             PBOOLEAN Complete) {
  UCHAR type = Urb->UrbControlDescriptorRequest.DescriptorType;
  if (type == USB_DEVICE_DESCRIPTOR_TYPE || type == USB_CONFIGURATION_DESCRIPTOR_TYPE) return STATUS_NOT_SUPPORTED;
  return STATUS_MORE_PROCESSING_REQUIRED;
}
