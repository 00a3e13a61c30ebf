// The configuration tree: the device's configurations, interfaces, alternate settings and
// endpoints, built from normalised copies of the configuration descriptors, with the descriptor
// walkers the drivers parse them with and the string descriptor reads. Descriptors come from
// the device: nothing here reads past a descriptor, the reported total length or the bytes
// actually transferred.
#include "usbframework/zolvusb.h"

// Turns raw configuration descriptors into a normalised copy, then hangs a tree of configuration,
// interface, alternate setting and endpoint nodes on it. Data flows from a device read through
// normalisation into the node builders, which use the descriptor walkers and link siblings in
// circular rings. Nodes point into the normalised descriptor instead of copying it, so it must
// stay allocated as long as they do. The device descriptor is cached in the device extension and
// has to be read before a tree can be built. A build that fails frees what it has made so far and
// reports through its status argument.
#define ZOLVUSB_DESCRIPTOR_GROWTH 64

// Template for filling gaps in the interface numbering. Byte 2, the interface number, is
// overwritten in a local copy each time, and the class triple is what ZOLVUSB_BuildInterfaceNode
// later recognises. Its endpoint count is 0, so no endpoint may directly follow it in the output.
static const UCHAR ZOLVUSB_PlaceholderInterface[9] = {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0,
                                                      ZOLVUSB_PLACEHOLDER_CLASS, ZOLVUSB_PLACEHOLDER_SUBCLASS,
                                                      ZOLVUSB_PLACEHOLDER_PROTOCOL, 0};
// Appended after an interface that reported no endpoints when the version code is 1, to match the
// endpoint count of 1 written into that interface's copy.
static const UCHAR ZOLVUSB_DummyEndpoint[7] = {7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x8F, 0x02, 0x10, 0x00, 0x00};

// Yields 0 when there is no extension or driver context, so normalisation then skips the rules
// tied to version 1.
static ZOLVUSB_SYSTEM_VERSION_CODE ZOLVUSB_VersionOf(PZOLVUSB_DEVICE_EXTENSION Extension) {
  return (Extension != NULL && Extension->DriverContext != NULL) ? Extension->DriverContext->VersionCode : 0;
}

// The zero fill matters: ring heads start out empty and owned pointers start as NULL, so the free
// routines can run on a node that is only partly built.
static PVOID ZOLVUSB_AllocateZeroed(SIZE_T Size, ULONG Tag) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, Size, Tag);
  if (p != NULL) RtlZeroMemory(p, Size);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Rings: every node begins with {next, previous, parent}; the head points at the first node.

VOID ZOLVUSB_RingAppend(PVOID *Head, PVOID Node) {
  PZOLVUSB_RING_LINKS node = (PZOLVUSB_RING_LINKS)Node;
  PZOLVUSB_RING_LINKS first = (PZOLVUSB_RING_LINKS)*Head;
  // In an empty ring the single node is its own neighbour on both sides, so later code never meets
  // a NULL link.
  if (first == NULL) {
    node->Next = node->Previous = node;
    *Head = node;
    return;
  }
  // The first node's Previous is the last node, so appending needs no walk.
  PZOLVUSB_RING_LINKS last = (PZOLVUSB_RING_LINKS)first->Previous;
  node->Next = first;
  node->Previous = last;
  last->Next = node;
  first->Previous = node;
}

// Inserts Node before Before (at the end when Before is null).
static VOID ZOLVUSB_RingInsertBefore(PVOID *Head, PVOID Node, PVOID Before) {
  if (Before == NULL) {
    ZOLVUSB_RingAppend(Head, Node);
    return;
  }
  // Before must already be in the ring headed by Head, because its Previous link is followed
  // without a check.
  PZOLVUSB_RING_LINKS node = (PZOLVUSB_RING_LINKS)Node;
  PZOLVUSB_RING_LINKS before = (PZOLVUSB_RING_LINKS)Before;
  PZOLVUSB_RING_LINKS prev = (PZOLVUSB_RING_LINKS)before->Previous;
  node->Next = before;
  node->Previous = prev;
  prev->Next = node;
  before->Previous = node;
  // Inserting in front of the first node moves the head; without this the new node would count as
  // the last one instead.
  if (*Head == Before) *Head = node;
}

// Removes the first node and returns it, or NULL once the ring is empty, which lets the free
// routines loop until nothing is left. The caller owns the returned node.
PVOID ZOLVUSB_RingUnlinkFirst(PVOID *Head) {
  PZOLVUSB_RING_LINKS first = (PZOLVUSB_RING_LINKS)*Head;
  if (first == NULL) return NULL;
  if (first->Next == first) {
    *Head = NULL;
  } else {
    PZOLVUSB_RING_LINKS next = (PZOLVUSB_RING_LINKS)first->Next;
    PZOLVUSB_RING_LINKS prev = (PZOLVUSB_RING_LINKS)first->Previous;
    prev->Next = next;
    next->Previous = prev;
    *Head = next;
  }
  // Clears the links so the detached node no longer refers to ring members that may be freed.
  first->Next = first->Previous = NULL;
  return first;
}

// ---------------------------------------------------------------------------------------------
// Descriptor walkers. A walk ends at wTotalLength, at a descriptor shorter than 2 bytes and at
// one that would reach beyond wTotalLength.

static BOOLEAN ZOLVUSB_ConfigurationHeaderValid(PUSB_CONFIGURATION_DESCRIPTOR Configuration) {
  // The walkers start at bLength and stop at wTotalLength, so the total must at least cover the
  // header.
  return (Configuration != NULL && Configuration->bLength >= 9 &&
          Configuration->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
          Configuration->wTotalLength >= Configuration->bLength)
             ? TRUE
             : FALSE;
}

// Returns the first descriptor of the given type after Position, or after the configuration header
// when Position is NULL. A negative type matches any descriptor. Position itself is never
// returned, so passing the previous result back in continues the walk.
PUSB_COMMON_DESCRIPTOR ZOLVUSB_FindNextDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PVOID Position,
                                                 LONG DescriptorType) {
  if (!ZOLVUSB_ConfigurationHeaderValid(Configuration)) return NULL;
  PUCHAR start = (PUCHAR)Configuration;
  PUCHAR end = start + Configuration->wTotalLength;
  PUCHAR cur;
  if (Position == NULL) {
    cur = start + Configuration->bLength;
  } else {
    PUCHAR pos = (PUCHAR)Position;
    // Both the length and type bytes of Position must lie inside the descriptor set before its
    // length is used to step on.
    if (pos < start || pos + 2 > end) return NULL;
    if (pos[0] < 2) return NULL;
    cur = pos + pos[0];
  }
  while (cur + 2 <= end) {
    UCHAR length = cur[0];
    // A length of 0 would keep the loop on the same spot forever, and one past the end would hand
    // the caller a descriptor that is not fully there.
    if (length < 2 || cur + length > end) return NULL;
    if (DescriptorType < 0 || cur[1] == (UCHAR)DescriptorType) return (PUSB_COMMON_DESCRIPTOR)cur;
    cur += length;
  }
  return NULL;
}

// Finds the next interface descriptor after Position that matches both number and setting, where a
// negative value matches anything. For example, -1 and 0 step through the setting 0 descriptors of
// successive interfaces.
PUSB_INTERFACE_DESCRIPTOR ZOLVUSB_FindInterfaceDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                          PVOID Position, LONG InterfaceNumber,
                                                          LONG AlternateSetting) {
  PUSB_COMMON_DESCRIPTOR d = ZOLVUSB_FindNextDescriptor(Configuration, Position, USB_INTERFACE_DESCRIPTOR_TYPE);
  while (d != NULL) {
    // An undersized interface descriptor ends the whole search, because its number and setting
    // fields may not be present.
    if (d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) return NULL;
    PUSB_INTERFACE_DESCRIPTOR i = (PUSB_INTERFACE_DESCRIPTOR)d;
    if ((InterfaceNumber < 0 || i->bInterfaceNumber == (UCHAR)InterfaceNumber) &&
        (AlternateSetting < 0 || i->bAlternateSetting == (UCHAR)AlternateSetting))
      return i;
    d = ZOLVUSB_FindNextDescriptor(Configuration, d, USB_INTERFACE_DESCRIPTOR_TYPE);
  }
  return NULL;
}

// Searches only the descriptors that follow Position up to the next interface descriptor. Pass the
// interface descriptor, or an earlier result, as Position; with NULL the search covers what
// precedes the first interface.
PUSB_COMMON_DESCRIPTOR ZOLVUSB_FindDescriptorInInterface(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                        PVOID Position, LONG DescriptorType, LONG Subtype) {
  PUSB_COMMON_DESCRIPTOR d = ZOLVUSB_FindNextDescriptor(Configuration, Position, -1);
  while (d != NULL && d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE) {
    // The subtype is the third byte, so a descriptor of only 2 bytes can match only when the
    // subtype is negative.
    if ((DescriptorType < 0 || d->bDescriptorType == (UCHAR)DescriptorType) &&
        (Subtype < 0 || (d->bLength >= 3 && ((PUCHAR)d)[2] == (UCHAR)Subtype)))
      return d;
    d = ZOLVUSB_FindNextDescriptor(Configuration, d, -1);
  }
  return NULL;
}

// ---------------------------------------------------------------------------------------------
// Normalisation

// Appends one descriptor (bLength bytes). While the output is built its wTotalLength holds the
// buffer's capacity; a full buffer grows to the needed length rounded up to 64 bytes.
NTSTATUS ZOLVUSB_AppendDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Buffer, PULONG Length, const VOID *Descriptor) {
  const UCHAR *d = (const UCHAR *)Descriptor;
  // The first byte of the descriptor is its length, so the source must really hold that many
  // bytes.
  ULONG needed = *Length + d[0];
  ULONG capacity = (*Buffer)->wTotalLength;
  if (needed > capacity) {
    // With a capacity of 64, 64 bytes written and 7 more to add, needed is 71 and (71 + 63) with
    // the low six bits cleared gives 128. The mask works only while the growth step is a power of
    // two.
    ULONG grown = (needed + ZOLVUSB_DESCRIPTOR_GROWTH - 1) & ~(ULONG)(ZOLVUSB_DESCRIPTOR_GROWTH - 1);
    // Rounding up near the top gives 65536, which would become 0 in the 16-bit capacity field.
    if (grown > 0xFFFF) grown = 0xFFFF;
    if (needed > grown) return STATUS_INVALID_PARAMETER;  // the total no longer fits its 16 bits
    PUSB_CONFIGURATION_DESCRIPTOR bigger =
        (PUSB_CONFIGURATION_DESCRIPTOR)ZOLVUSB_AllocateZeroed(grown, ZOLVUSB_STRING_TAG);
    // On failure the old buffer and length are left untouched, so the caller still owns a valid
    // buffer to free.
    if (bigger == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(bigger, *Buffer, *Length);
    // The copy brought the old capacity along in the header, so the new one has to be written over
    // it.
    bigger->wTotalLength = (USHORT)grown;
    ExFreePool(*Buffer);
    *Buffer = bigger;
  }
  RtlCopyMemory((PUCHAR)*Buffer + *Length, d, d[0]);
  *Length = needed;
  return STATUS_SUCCESS;
}

// TRUE when a well-formed interface descriptor with that number and setting 0 lies in the walk.
static BOOLEAN ZOLVUSB_RawHasInterface(const UCHAR *Raw, ULONG Start, ULONG Total, UCHAR Number) {
  // The loop condition checks the bounds itself because Raw has not been validated beyond its
  // header yet. It simply stops at a malformed descriptor; the main loop in the caller is what
  // rejects one.
  for (ULONG off = Start; off + 2 <= Total && Raw[off] >= 2 && off + Raw[off] <= Total; off += Raw[off]) {
    if (Raw[off + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && Raw[off] >= 9 && Raw[off + 2] == Number &&
        Raw[off + 3] == 0)
      return TRUE;
  }
  return FALSE;
}

// Normalises a configuration descriptor of which Transferred bytes are valid. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_NormalizeConfigurationBytes(PUSB_CONFIGURATION_DESCRIPTOR *Output,
                                             PZOLVUSB_DEVICE_EXTENSION Extension, const UCHAR *Raw,
                                             ULONG Transferred, BOOLEAN FakeMissingInterfaces) {
  *Output = NULL;
  if (Raw == NULL || Transferred < 9) return STATUS_INVALID_PARAMETER;
  // Assembled from bytes, low byte first: 0x20 followed by 0x01 gives 0x0120, or 288.
  ULONG total = (ULONG)Raw[2] | ((ULONG)Raw[3] << 8);
  ULONG headerLength = Raw[0];
  if (headerLength < 9 || Raw[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE || total < 9 || headerLength > total)
    return STATUS_INVALID_PARAMETER;
  // A device that reports more than it sent gives a descriptor set that cannot be trusted.
  if (Transferred < total) return STATUS_INVALID_PARAMETER;

  // Extension may be NULL; the version is then 0 and no interval minimum applies.
  ZOLVUSB_SYSTEM_VERSION_CODE version = ZOLVUSB_VersionOf(Extension);
  ULONG minimumInterval = Extension != NULL ? Extension->MinimumInterruptInterval : 0;
  // Starting at the raw total means the buffer grows only when placeholders or dummy endpoints are
  // added to a larger set.
  ULONG capacity = total < 64 ? 64 : total;
  PUSB_CONFIGURATION_DESCRIPTOR out =
      (PUSB_CONFIGURATION_DESCRIPTOR)ZOLVUSB_AllocateZeroed(capacity, ZOLVUSB_STRING_TAG);
  if (out == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(out, Raw, 9);
  out->bLength = 9;  // only the standard header is kept
  // Holds the capacity for ZOLVUSB_AppendDescriptor until the loop is done, so the walkers must
  // not be used on out before the final length is stored.
  out->wTotalLength = (USHORT)capacity;
  ULONG written = 9;
  NTSTATUS status = STATUS_SUCCESS;
  BOOLEAN dummyPending = FALSE;
  // The lowest interface number not yet accounted for; gaps are measured from here.
  ULONG expected = 0;

  // Starts after the raw header's own length, so extra header bytes are skipped and do not reach
  // the output.
  for (ULONG off = headerLength; off < total && NT_SUCCESS(status);) {
    const UCHAR *d = Raw + off;
    // Unlike the walkers, which just stop, normalisation rejects the whole set when a descriptor
    // is malformed.
    if (off + 2 > total || d[0] < 2 || off + d[0] > total) {
      status = STATUS_INVALID_PARAMETER;
      break;
    }
    UCHAR length = d[0];
    // A descriptor length is one byte, so 255 always suffices. Changes go into this copy and Raw
    // stays as received.
    UCHAR copy[255];
    RtlCopyMemory(copy, d, length);
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9) {
      // The dummy endpoint must go out before the placeholders and the next interface, or it would
      // be counted as theirs. Waiting until here keeps the other descriptors of the previous
      // interface ahead of it.
      if (dummyPending) {
        status = ZOLVUSB_AppendDescriptor(&out, &written, ZOLVUSB_DummyEndpoint);
        dummyPending = FALSE;
      }
      if (FakeMissingInterfaces) {
        ULONG n = d[2];
        // If interface 0 is followed by 3, expected is 1 and numbers 1 and 2 are candidates for
        // placeholders; expected then becomes 4. Further settings of the same interface, or lower
        // numbers, fall below expected and add nothing.
        if (n >= expected) {
          for (ULONG i = expected; i < n && NT_SUCCESS(status); i++) {
            // Interfaces may be listed out of order. A number that turns up elsewhere in the raw
            // set is not missing, and a placeholder would duplicate its setting 0 and make the
            // tree build fail.
            if (ZOLVUSB_RawHasInterface(Raw, headerLength, total, (UCHAR)i)) continue;
            UCHAR placeholder[9];
            RtlCopyMemory(placeholder, ZOLVUSB_PlaceholderInterface, 9);
            placeholder[2] = (UCHAR)i;
            status = ZOLVUSB_AppendDescriptor(&out, &written, placeholder);
            // ZOLVUSB_BuildConfigurationNodeFrom demands that this count equals the number of
            // setting 0 descriptors, so each placeholder has to be counted.
            out->bNumInterfaces++;
          }
          expected = n + 1;
        }
      }
      if (version == 1 && d[4] == 0) {
        // The endpoint count must change together with the dummy endpoint, since
        // ZOLVUSB_BuildAlternateSettingNode rejects a setting whose count differs from what it
        // finds.
        copy[4] = 1;
        dummyPending = TRUE;
      }
    } else if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= 7 && (d[3] & 3) == USB_ENDPOINT_TYPE_INTERRUPT) {
      if (version == 1) {
        // With version 1 only an interval of exactly 1 is changed, to 2; the configured minimum
        // plays no part.
        if (d[6] == 1) copy[6] = 2;
      } else if (minimumInterval != 0 && ZOLVUSB_VersionIn(version, ZOLVUSB_VERSION_INTERVAL_CLAMP) &&
                 d[6] < minimumInterval) {
        // Raises short intervals only: with a minimum of 4, an interval of 1 becomes 4 and one of
        // 8 stays.
        copy[6] = (UCHAR)minimumInterval;
      }
    }
    // A dummy endpoint or placeholder append above may have failed, and that status must not be
    // overwritten.
    if (NT_SUCCESS(status)) status = ZOLVUSB_AppendDescriptor(&out, &written, copy);
    off += length;
  }
  // The last interface has no successor to trigger its dummy endpoint, so it is added here.
  if (NT_SUCCESS(status) && dummyPending) status = ZOLVUSB_AppendDescriptor(&out, &written, ZOLVUSB_DummyEndpoint);
  if (!NT_SUCCESS(status)) {
    ExFreePool(out);
    return status;
  }
  // Replaces the capacity with the real length; otherwise walks would run on into the zeroed tail.
  out->wTotalLength = (USHORT)written;
  *Output = out;
  return STATUS_SUCCESS;
}

// The raw descriptor is trusted up to its own wTotalLength.
NTSTATUS ZOLVUSB_NormalizeConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Output,
                                                  PZOLVUSB_DEVICE_EXTENSION Extension,
                                                  PUSB_CONFIGURATION_DESCRIPTOR Raw, BOOLEAN FakeMissingInterfaces) {
  *Output = NULL;
  // The length given to the byte version comes from the descriptor itself, so the caller must
  // guarantee that wTotalLength bytes are readable.
  if (Raw == NULL || Raw->bLength < 9) return STATUS_INVALID_PARAMETER;
  return ZOLVUSB_NormalizeConfigurationBytes(Output, Extension, (const UCHAR *)Raw, Raw->wTotalLength,
                                             FakeMissingInterfaces);
}

// ---------------------------------------------------------------------------------------------
// Descriptor reads

// One GET_DESCRIPTOR_FROM_DEVICE; *Transferred gets the bytes moved. PASSIVE_LEVEL.
static NTSTATUS ZOLVUSB_ReadDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR Type, UCHAR Index, USHORT LanguageId,
                                       PVOID Buffer, ULONG Length, PULONG Transferred) {
  *Transferred = 0;
  PURB urb = (PURB)ZOLVUSB_AllocateZeroed(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), ZOLVUSB_POOL_TAG);
  if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Type, Index, LanguageId,
                               Buffer, NULL, Length, NULL);
  NTSTATUS status = ZOLVUSB_CallUSBD_UnStall(DeviceObject, urb);
  if (NT_SUCCESS(status)) {
    // The request structure carries the count back after the transfer. Limiting it to Length keeps
    // callers from reading past their own buffer.
    ULONG moved = urb->UrbControlDescriptorRequest.TransferBufferLength;
    *Transferred = moved > Length ? Length : moved;
  }
  ExFreePool(urb);
  return status;
}

// PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_GetDeviceDescriptor(PDEVICE_OBJECT DeviceObject) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  if (ext == NULL) return STATUS_INVALID_PARAMETER;
  // The descriptor is read once; later calls return the cached result without touching the device.
  if (ext->DeviceDescriptor != NULL) return STATUS_SUCCESS;
  UCHAR buffer[sizeof(USB_DEVICE_DESCRIPTOR)];
  RtlZeroMemory(buffer, sizeof(buffer));
  ULONG moved = 0;
  NTSTATUS status =
      ZOLVUSB_ReadDescriptor(DeviceObject, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, sizeof(buffer), &moved);
  if (!NT_SUCCESS(status)) return status;
  // A short read is an error, so a cached descriptor always has every standard field from the
  // device.
  if (moved < sizeof(USB_DEVICE_DESCRIPTOR)) return STATUS_UNSUCCESSFUL;
  if (buffer[0] == 0) return STATUS_INVALID_PARAMETER;
  // The allocation covers the length the descriptor claims as well as the standard size. If
  // bLength is 20, 20 bytes are allocated, 18 are copied and the last two stay zero.
  ULONG keep = buffer[0] > sizeof(buffer) ? buffer[0] : sizeof(buffer);
  PUSB_DEVICE_DESCRIPTOR copy = (PUSB_DEVICE_DESCRIPTOR)ZOLVUSB_AllocateZeroed(keep, ZOLVUSB_POOL_TAG);
  if (copy == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(copy, buffer, sizeof(buffer));
  ext->DeviceDescriptor = copy;
  return STATUS_SUCCESS;
}

// Reads the configuration descriptor of a 1-based index, growing the read until it covers the
// reported total length, and normalises it. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_GetConfigurationDescriptor(PDEVICE_OBJECT DeviceObject, ULONG Index,
                                            PUSB_CONFIGURATION_DESCRIPTOR *Descriptor) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  *Descriptor = NULL;
  if (ext == NULL || Index == 0) return STATUS_INVALID_PARAMETER;
  // The first read asks for the 9-byte header only, just to learn the total length.
  ULONG asked = sizeof(USB_CONFIGURATION_DESCRIPTOR);
  PUCHAR raw = NULL;
  ULONG moved = 0;
  NTSTATUS status;
  for (;;) {
    raw = (PUCHAR)ZOLVUSB_AllocateZeroed(asked, ZOLVUSB_POOL_TAG);
    if (raw == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // Callers count configurations from 1, while the request counts from 0.
    status = ZOLVUSB_ReadDescriptor(DeviceObject, USB_CONFIGURATION_DESCRIPTOR_TYPE, (UCHAR)(Index - 1), 0, raw, asked,
                                    &moved);
    if (!NT_SUCCESS(status)) {
      ExFreePool(raw);
      return status;
    }
    // The total length sits in bytes 2 and 3, so it counts only once four bytes have arrived.
    ULONG reported = moved >= 4 ? ((ULONG)raw[2] | ((ULONG)raw[3] << 8)) : 0;
    // If the 9-byte read reports 41, the next one asks for 41. Another round follows only if the
    // device now reports more, so the size strictly rises and the 16-bit total bounds the loop.
    if (moved == 0 || reported <= asked) break;
    ExFreePool(raw);
    asked = reported;
  }
  // Passes the bytes actually moved, so an empty or short final read is rejected there.
  status = ZOLVUSB_NormalizeConfigurationBytes(Descriptor, ext, raw, moved, ext->FakeMissingInterfaces ? TRUE : FALSE);
  ExFreePool(raw);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Tree building and freeing

VOID ZOLVUSB_FreeAlternateSettingNode(PDEVICE_OBJECT DeviceObject, PZOLVUSB_ALTERNATE_SETTING_NODE Node) {
  PZOLVUSB_ENDPOINT_NODE e;
  // Each endpoint is unlinked before it is freed, so the ring never holds a freed node. The
  // descriptors the nodes point to belong to the configuration node and are left alone.
  while ((e = (PZOLVUSB_ENDPOINT_NODE)ZOLVUSB_RingUnlinkFirst((PVOID *)&Node->Endpoints)) != NULL) {
    if (e->PipeInformation != NULL) ExFreePool(e->PipeInformation);
    ExFreePool(e);
  }
  if (Node->InterfaceInformation != NULL) ExFreePool(Node->InterfaceInformation);
  ExFreePool(Node);
}

// Frees the interface with all its settings. The node must already be out of its configuration's
// ring, or never have been added, because no unlinking happens here.
VOID ZOLVUSB_FreeInterfaceNode(PDEVICE_OBJECT DeviceObject, PZOLVUSB_INTERFACE_NODE Node) {
  PZOLVUSB_ALTERNATE_SETTING_NODE s;
  while ((s = (PZOLVUSB_ALTERNATE_SETTING_NODE)ZOLVUSB_RingUnlinkFirst((PVOID *)&Node->Settings)) != NULL)
    ZOLVUSB_FreeAlternateSettingNode(DeviceObject, s);
  if (Node->ClientPointer != NULL) ExFreePool(Node->ClientPointer);
  ExFreePool(Node);
}

// Frees the interfaces first and the descriptor afterwards, as the nodes below point into it. Like
// the interface version, it expects a node that is no longer linked in a ring.
VOID ZOLVUSB_FreeConfigurationNode(PDEVICE_OBJECT DeviceObject, PZOLVUSB_CONFIGURATION_NODE Node) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVUSB_INTERFACE_NODE i;
  while ((i = (PZOLVUSB_INTERFACE_NODE)ZOLVUSB_RingUnlinkFirst((PVOID *)&Node->Interfaces)) != NULL)
    ZOLVUSB_FreeInterfaceNode(DeviceObject, i);
  if (Node->ClientBuffer != NULL) ExFreePool(Node->ClientBuffer);
  // The extension may refer to the same descriptor, so that pointer is cleared before the memory
  // goes away.
  if (ext != NULL && ext->ConfigurationDescriptor == Node->Descriptor) ext->ConfigurationDescriptor = NULL;
  if (Node->Descriptor != NULL) ExFreePool(Node->Descriptor);
  ExFreePool(Node);
}

// Accepts NULL. The device descriptor is not freed, because the tree only borrows it from the
// extension.
VOID ZOLVUSB_FreeConfigurationTree(PDEVICE_OBJECT DeviceObject, PZOLVUSB_CONFIGURATION_TREE Tree) {
  if (Tree == NULL) return;
  PZOLVUSB_CONFIGURATION_NODE c;
  while ((c = (PZOLVUSB_CONFIGURATION_NODE)ZOLVUSB_RingUnlinkFirst((PVOID *)&Tree->Configurations)) != NULL)
    ZOLVUSB_FreeConfigurationNode(DeviceObject, c);
  Tree->CurrentConfiguration = NULL;
  ExFreePool(Tree);
}

// Builds one setting by collecting the endpoint descriptors between its interface descriptor and
// the next one. Interface->Configuration must be set beforehand, since the walk takes its bounds
// from that descriptor. On failure it returns NULL, with the reason in Status and everything it
// allocated freed.
PZOLVUSB_ALTERNATE_SETTING_NODE ZOLVUSB_BuildAlternateSettingNode(PDEVICE_OBJECT DeviceObject,
                                                                  PZOLVUSB_INTERFACE_NODE Interface,
                                                                  PUSB_INTERFACE_DESCRIPTOR Descriptor,
                                                                  NTSTATUS *Status) {
  PZOLVUSB_ALTERNATE_SETTING_NODE node =
      (PZOLVUSB_ALTERNATE_SETTING_NODE)ZOLVUSB_AllocateZeroed(sizeof(*node), ZOLVUSB_POOL_TAG);
  if (node == NULL) {
    *Status = STATUS_INSUFFICIENT_RESOURCES;
    return NULL;
  }
  node->Interface = Interface;
  node->InterfaceDescriptor = Descriptor;
  node->AlternateSetting = Descriptor->bAlternateSetting;
  node->NumberOfEndpoints = Descriptor->bNumEndpoints;
  PUSB_CONFIGURATION_DESCRIPTOR config = Interface->Configuration->Descriptor;
  ULONG index = 0;
  for (PUSB_COMMON_DESCRIPTOR d = ZOLVUSB_FindNextDescriptor(config, Descriptor, -1);
       d != NULL && d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE; d = ZOLVUSB_FindNextDescriptor(config, d, -1)) {
    // Other descriptors, such as class-specific ones, may sit between endpoints and are passed
    // over.
    if (d->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
    if (d->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR)) break;
    PZOLVUSB_ENDPOINT_NODE e = (PZOLVUSB_ENDPOINT_NODE)ZOLVUSB_AllocateZeroed(sizeof(*e), ZOLVUSB_POOL_TAG);
    PUSBD_PIPE_INFORMATION pipe =
        e != NULL ? (PUSBD_PIPE_INFORMATION)ZOLVUSB_AllocateZeroed(sizeof(*pipe), ZOLVUSB_POOL_TAG) : NULL;
    if (pipe == NULL) {
      // This endpoint is not in the ring yet, so freeing the setting node would miss it.
      if (e != NULL) ExFreePool(e);
      ZOLVUSB_FreeAlternateSettingNode(DeviceObject, node);
      *Status = STATUS_INSUFFICIENT_RESOURCES;
      return NULL;
    }
    e->Setting = node;
    e->EndpointDescriptor = (PUSB_ENDPOINT_DESCRIPTOR)d;
    e->Index = index++;
    e->PipeInformation = pipe;
    e->RequestedTransferSize = 0xFFFFFFFF;
    ZOLVUSB_RingAppend((PVOID *)&node->Endpoints, e);
  }
  // Too few and too many endpoints are both refused, so NumberOfEndpoints can be relied on as the
  // length of the ring.
  if (index != node->NumberOfEndpoints) {
    ZOLVUSB_FreeAlternateSettingNode(DeviceObject, node);
    *Status = STATUS_UNSUCCESSFUL;
    return NULL;
  }
  *Status = STATUS_SUCCESS;
  return node;
}

// Gathers every alternate setting with this interface number, wherever it lies in the descriptor,
// into a ring ordered by setting number. A repeated setting or a missing setting 0 fails the
// build. Position is the place among the configuration's interfaces and can differ from the
// interface number.
PZOLVUSB_INTERFACE_NODE ZOLVUSB_BuildInterfaceNode(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber,
                                                   ULONG Position, PZOLVUSB_CONFIGURATION_NODE Configuration,
                                                   NTSTATUS *Status) {
  PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
  PZOLVUSB_INTERFACE_NODE node = (PZOLVUSB_INTERFACE_NODE)ZOLVUSB_AllocateZeroed(sizeof(*node), ZOLVUSB_POOL_TAG);
  if (node == NULL) {
    *Status = STATUS_INSUFFICIENT_RESOURCES;
    return NULL;
  }
  node->Configuration = Configuration;
  node->InterfaceNumber = InterfaceNumber;
  node->Position = Position;
  NTSTATUS status = STATUS_SUCCESS;
  BOOLEAN haveZero = FALSE;
  for (PUSB_INTERFACE_DESCRIPTOR d =
           ZOLVUSB_FindInterfaceDescriptor(Configuration->Descriptor, NULL, (LONG)InterfaceNumber, -1);
       d != NULL && NT_SUCCESS(status);
       d = ZOLVUSB_FindInterfaceDescriptor(Configuration->Descriptor, d, (LONG)InterfaceNumber, -1)) {
    // The class triple marks a placeholder only while the option is on; otherwise a device using
    // the same values is treated as an ordinary interface.
    if (ext != NULL && ext->FakeMissingInterfaces && d->bInterfaceClass == ZOLVUSB_PLACEHOLDER_CLASS &&
        d->bInterfaceSubClass == ZOLVUSB_PLACEHOLDER_SUBCLASS && d->bInterfaceProtocol == ZOLVUSB_PLACEHOLDER_PROTOCOL)
      node->Placeholder = TRUE;
    PZOLVUSB_ALTERNATE_SETTING_NODE before = NULL;
    // The ring has no NULL end, so the walk stops when the next node is the head again.
    for (PZOLVUSB_ALTERNATE_SETTING_NODE s = node->Settings; s != NULL; s = s->Next == node->Settings ? NULL : s->Next) {
      if (s->AlternateSetting == d->bAlternateSetting) {
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      if (s->AlternateSetting > d->bAlternateSetting) {
        // Keeps the ring ascending: if settings arrive as 0, 2, 1, the last one stops at 2 and is
        // inserted before it, giving 0, 1, 2.
        before = s;
        break;
      }
    }
    // The break on a duplicate leaves only the inner loop, so the outer one has to be left here
    // before a node is built.
    if (!NT_SUCCESS(status)) break;
    PZOLVUSB_ALTERNATE_SETTING_NODE setting = ZOLVUSB_BuildAlternateSettingNode(DeviceObject, node, d, &status);
    if (setting == NULL) break;
    ZOLVUSB_RingInsertBefore((PVOID *)&node->Settings, setting, before);
    node->NumberOfSettings++;
    if (d->bAlternateSetting == 0) haveZero = TRUE;
  }
  if (NT_SUCCESS(status) && !haveZero) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    // Also frees the settings already linked to the node.
    ZOLVUSB_FreeInterfaceNode(DeviceObject, node);
    *Status = status;
    return NULL;
  }
  *Status = STATUS_SUCCESS;
  return node;
}

// Builds a node around a normalised descriptor, which the node owns from here on (also when
// the build fails). PASSIVE_LEVEL.
PZOLVUSB_CONFIGURATION_NODE ZOLVUSB_BuildConfigurationNodeFrom(PDEVICE_OBJECT DeviceObject,
                                                               PZOLVUSB_DEVICE_EXTENSION Extension,
                                                               PUSB_CONFIGURATION_DESCRIPTOR Normalised,
                                                               PZOLVUSB_CONFIGURATION_TREE Tree, NTSTATUS *Status) {
  PZOLVUSB_CONFIGURATION_NODE node =
      (PZOLVUSB_CONFIGURATION_NODE)ZOLVUSB_AllocateZeroed(sizeof(*node), ZOLVUSB_POOL_TAG);
  if (node == NULL) {
    // Ownership passes to this function on entry, so the descriptor is freed even when no node
    // could be made for it.
    ExFreePool(Normalised);
    *Status = STATUS_INSUFFICIENT_RESOURCES;
    return NULL;
  }
  node->Tree = Tree;
  node->Descriptor = Normalised;
  node->ConfigurationValue = Normalised->bConfigurationValue;
  node->NumberOfInterfaces = Normalised->bNumInterfaces;
  if (Extension != NULL) {
    // Needs both the driver's permission and the remote wakeup bit in the configuration's
    // attributes.
    if (Extension->AllowRemoteWakeup != 0 && (Normalised->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) != 0) {
      Extension->WakeEnabled = 1;
      Extension->KeepWakeDeviceState = TRUE;
    } else {
      Extension->WakeEnabled = 0;
    }
  }
  NTSTATUS status = STATUS_SUCCESS;
  PUSB_INTERFACE_DESCRIPTOR last = NULL;
  for (ULONG position = 0; position < node->NumberOfInterfaces; position++) {
    // Each setting 0 descriptor stands for one interface, so the search continues after the last
    // one found and positions follow descriptor order.
    PUSB_INTERFACE_DESCRIPTOR d = ZOLVUSB_FindInterfaceDescriptor(Normalised, last, -1, 0);
    if (d == NULL) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    last = d;
    PZOLVUSB_INTERFACE_NODE i = ZOLVUSB_BuildInterfaceNode(DeviceObject, d->bInterfaceNumber, position, node, &status);
    if (i == NULL) break;
    ZOLVUSB_RingAppend((PVOID *)&node->Interfaces, i);
  }
  // A further setting 0 descriptor means the device lists more interfaces than bNumInterfaces
  // says. With a count of 0, last is still NULL and the search covers the whole set.
  if (NT_SUCCESS(status) && ZOLVUSB_FindInterfaceDescriptor(Normalised, last, -1, 0) != NULL)
    status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    // Releases the normalised descriptor too, so the caller must not free it again.
    ZOLVUSB_FreeConfigurationNode(DeviceObject, node);
    *Status = status;
    return NULL;
  }
  *Status = STATUS_SUCCESS;
  return node;
}

// Reads and normalises the configuration with this 1-based index, then hands the descriptor over
// to the node builder.
PZOLVUSB_CONFIGURATION_NODE ZOLVUSB_BuildConfigurationNode(PDEVICE_OBJECT DeviceObject,
                                                           PZOLVUSB_DEVICE_EXTENSION Extension, ULONG Index,
                                                           PZOLVUSB_CONFIGURATION_TREE Tree, NTSTATUS *Status) {
  PUSB_CONFIGURATION_DESCRIPTOR normalised = NULL;
  *Status = ZOLVUSB_GetConfigurationDescriptor(DeviceObject, Index, &normalised);
  if (!NT_SUCCESS(*Status)) return NULL;
  return ZOLVUSB_BuildConfigurationNodeFrom(DeviceObject, Extension, normalised, Tree, Status);
}

// PASSIVE_LEVEL.
PZOLVUSB_CONFIGURATION_TREE ZOLVUSB_BuildConfigurationTree(PDEVICE_OBJECT DeviceObject,
                                                          PZOLVUSB_DEVICE_EXTENSION Extension, NTSTATUS *Status) {
  *Status = ZOLVUSB_GetDeviceDescriptor(DeviceObject);
  if (!NT_SUCCESS(*Status)) return NULL;
  PZOLVUSB_CONFIGURATION_TREE tree =
      (PZOLVUSB_CONFIGURATION_TREE)ZOLVUSB_AllocateZeroed(sizeof(*tree), ZOLVUSB_POOL_TAG);
  if (tree == NULL) {
    *Status = STATUS_INSUFFICIENT_RESOURCES;
    return NULL;
  }
  // Extension has to be the one belonging to DeviceObject, because the call above stored the
  // descriptor there. The tree shares that pointer.
  tree->DeviceDescriptor = Extension->DeviceDescriptor;
  tree->NumberOfConfigurations = Extension->DeviceDescriptor->bNumConfigurations;
  tree->DeviceObject = DeviceObject;
  for (ULONG i = 1; i <= tree->NumberOfConfigurations; i++) {
    PZOLVUSB_CONFIGURATION_NODE node = ZOLVUSB_BuildConfigurationNode(DeviceObject, Extension, i, tree, Status);
    if (node == NULL) {
      // One bad configuration discards the whole tree. Status keeps the reason set by the node
      // builder.
      ZOLVUSB_FreeConfigurationTree(DeviceObject, tree);
      return NULL;
    }
    ZOLVUSB_RingAppend((PVOID *)&tree->Configurations, node);
  }
  *Status = STATUS_SUCCESS;
  return tree;
}

// ---------------------------------------------------------------------------------------------
// String descriptors

#define ZOLVUSB_STRING_BUFFER 255

// Reads at most min(BufferLength, 255) bytes, so a short buffer is never overrun. PASSIVE_LEVEL.
NTSTATUS ZOLVUSB_GetStringDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId, PVOID Buffer,
                                     ULONG BufferLength, PULONG Transferred) {
  *Transferred = 0;
  if (Buffer == NULL) return STATUS_INVALID_PARAMETER;
  ULONG length = BufferLength < ZOLVUSB_STRING_BUFFER ? BufferLength : ZOLVUSB_STRING_BUFFER;
  return ZOLVUSB_ReadDescriptor(DeviceObject, USB_STRING_DESCRIPTOR_TYPE, Index, LanguageId, Buffer, length,
                                Transferred);
}

static BOOLEAN ZOLVUSB_StringValid(const UCHAR *Buffer, ULONG Transferred) {
  // The length byte must equal the bytes received, so a truncated string is refused. The length
  // must also be even: 2 header bytes plus 16-bit units.
  return (Transferred >= 2 && (Transferred & 1) == 0 && Buffer[0] == Transferred &&
          Buffer[1] == USB_STRING_DESCRIPTOR_TYPE)
             ? TRUE
             : FALSE;
}

// Returns a string descriptor in a buffer the caller must free, or NULL on failure; Status may be
// NULL. Language ids 0 and 0xFFFF are tried as given first. Otherwise, or if that answer is
// malformed, the language table at index 0 is read, a listed language is chosen and the string is
// read with it.
PVOID ZOLVUSB_ReadStringDescriptor(NTSTATUS *Status, PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId) {
  PUCHAR buffer = (PUCHAR)ZOLVUSB_AllocateZeroed(ZOLVUSB_STRING_BUFFER, ZOLVUSB_POOL_TAG);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  ULONG moved = 0;
  BOOLEAN done = FALSE;
  if (buffer != NULL) {
    status = STATUS_SUCCESS;
    if (LanguageId == 0 || LanguageId == 0xFFFF) {
      status = ZOLVUSB_GetStringDescriptor(DeviceObject, Index, LanguageId, buffer, ZOLVUSB_STRING_BUFFER, &moved);
      // A failed request ends the attempt with its own status, while a completed one with
      // malformed contents goes on to the language table.
      if (!NT_SUCCESS(status) || ZOLVUSB_StringValid(buffer, moved)) done = TRUE;
    }
    if (!done) {
      USHORT chosen = 0;
      status = ZOLVUSB_GetStringDescriptor(DeviceObject, 0, 0, buffer, ZOLVUSB_STRING_BUFFER, &moved);
      if (NT_SUCCESS(status) && ZOLVUSB_StringValid(buffer, moved)) {
        // A table of 6 bytes holds (6 - 2) / 2 = 2 language ids, each stored low byte first, so
        // 0x09 0x04 reads as 0x0409.
        ULONG count = (moved - 2) / 2;
        BOOLEAN listed = FALSE;
        for (ULONG i = 0; i < count; i++) {
          USHORT lang = (USHORT)(buffer[2 + 2 * i] | (buffer[3 + 2 * i] << 8));
          if (lang == LanguageId && lang != 0 && lang != 0xFFFF) listed = TRUE;
        }
        // Falls back to the first listed language when the requested one is absent, and to 0 when
        // the table is empty.
        chosen = listed ? LanguageId : (count > 0 ? (USHORT)(buffer[2] | (buffer[3] << 8)) : 0);
      }
      // Failing to read the language table is not fatal; the string is then requested with
      // language 0.
      status = STATUS_SUCCESS;
      // The buffer still holds the language table, which must not show up behind a shorter string.
      RtlZeroMemory(buffer, ZOLVUSB_STRING_BUFFER);
      NTSTATUS read = ZOLVUSB_GetStringDescriptor(DeviceObject, Index, chosen, buffer, ZOLVUSB_STRING_BUFFER, &moved);
      // Whether the transfer failed or the contents were malformed, callers get the same status
      // from this second attempt.
      if (!NT_SUCCESS(read) || !ZOLVUSB_StringValid(buffer, moved)) status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
      ExFreePool(buffer);
      // The result is non-NULL exactly when the status is a success, so callers may test either.
      buffer = NULL;
    }
  }
  if (Status != NULL) *Status = status;
  return buffer;
}
