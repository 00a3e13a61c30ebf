// The function model: the interfaces of the selected configuration grouped into functions by
// interface associations, audio-control collections, CDC and WHCM unions, and the expansion of a
// subclass-0x88 interface into one record per operating mode. Descriptors are outside input:
// every walk stays inside the normalised configuration descriptor and inside each descriptor's
// own bLength.
#include "ze88bus/ze88bus.h"

#define ZOLVCDCBUS_CS_INTERFACE 0x24
#define ZOLVCDCBUS_IAD_TYPE 0x0B
// The subtypes are matched against a descriptor's third byte. The two LINK subtypes are looked up
// under any descriptor type, the audio header and the union only under ZOLVCDCBUS_CS_INTERFACE.
#define ZOLVCDCBUS_SUBTYPE_AUDIO_HEADER 0x01
#define ZOLVCDCBUS_SUBTYPE_UNION 0x06
#define ZOLVCDCBUS_SUBTYPE_LINK0 0x11
#define ZOLVCDCBUS_SUBTYPE_LINK1 0x12
#define ZOLVCDCBUS_SUBCLASS_MODE 0x88
#define ZOLVCDCBUS_SUBCLASS_WHCM 0x08

// ---------------------------------------------------------------------------------------------
// Rings

static VOID ZOLVCDCBUS_RingAppend(PZOLVCDCBUS_FUNCTION *Head, PZOLVCDCBUS_FUNCTION F) {
  // A lone record points at itself both ways, so a ring never holds a null link.
  if (*Head == NULL) {
    F->Next = F->Previous = F;
    *Head = F;
    return;
  }
  // The head's Previous is the tail, so appending needs no walk and the ring keeps the order of
  // insertion.
  PZOLVCDCBUS_FUNCTION last = (*Head)->Previous;
  F->Next = *Head;
  F->Previous = last;
  last->Next = F;
  (*Head)->Previous = F;
}

static VOID ZOLVCDCBUS_RingUnlink(PZOLVCDCBUS_FUNCTION *Head, PZOLVCDCBUS_FUNCTION F) {
  // A null Next marks a record that is in no ring, such as a new one not yet appended; unlinking
  // it does nothing.
  if (F->Next == NULL) return;
  // The head is moved while F's links are still intact: on to the next record, or to null when F
  // was alone.
  if (*Head == F) *Head = F->Next == F ? NULL : F->Next;
  F->Previous->Next = F->Next;
  F->Next->Previous = F->Previous;
  // Clearing both links restores the "in no ring" mark that the first test relies on.
  F->Next = F->Previous = NULL;
}

// Frees the record and the buffers it owns, but leaves the rings alone, so the caller must have
// unlinked it or be discarding the whole list. Interface and Association point into the
// configuration tree and its descriptor and are not freed here.
static VOID ZOLVCDCBUS_FreeRecord(PZOLVCDCBUS_FUNCTION F) {
  ZOLVUSB_FreeCountedString(&F->DeviceId);
  ZOLVUSB_FreeCountedString(&F->HardwareIds);
  ZOLVUSB_FreeCountedString(&F->CompatibleIds);
  if (F->HardwareIdTemplate != NULL) ExFreePool(F->HardwareIdTemplate);
  if (F->HardwareIdListTemplate != NULL) ExFreePool(F->HardwareIdListTemplate);
  if (F->CompatibleIdListTemplate != NULL) ExFreePool(F->CompatibleIdListTemplate);
  if (F->SavedConfiguration != NULL) ExFreePool(F->SavedConfiguration);
  ExFreePool(F);
}

// A record taken out of every ring of the list and freed.
static VOID ZOLVCDCBUS_ReleaseRecord(PZOLVCDCBUS_FUNCTION F) {
  // Root is the record whose Absorbed ring may hold F. It is set at creation, before F is
  // appended, so a record released early passes through here unharmed.
  if (F->Root != NULL) ZOLVCDCBUS_RingUnlink(&F->Root->Absorbed, F);
  F->AllPrevious->AllNext = F->AllNext;
  F->AllNext->AllPrevious = F->AllPrevious;
  ZOLVCDCBUS_FreeRecord(F);
}

// Walks the AllNext list, which holds the records of every nesting level, so Absorbed rings need
// no recursion. The head goes last because the loop compares against it.
VOID ZOLVCDCBUS_FreeFunctionList(PZOLVCDCBUS_FUNCTION Head) {
  if (Head == NULL) return;
  PZOLVCDCBUS_FUNCTION f = Head->AllNext;
  while (f != NULL && f != Head) {
    // The successor is read before the record is freed.
    PZOLVCDCBUS_FUNCTION next = f->AllNext;
    ZOLVCDCBUS_FreeRecord(f);
    f = next;
  }
  ZOLVCDCBUS_FreeRecord(Head);
}

// Moves B out of the ring it shares with A and into A's own Absorbed ring. Only siblings merge: a
// record that another function has already taken has a different Root and stays there, and the
// list head, whose Root is null, can't be merged. B keeps whatever it absorbed earlier.
VOID ZOLVCDCBUS_MergeFunction(PZOLVCDCBUS_FUNCTION A, PZOLVCDCBUS_FUNCTION B) {
  if (A == NULL || B == NULL || A == B || A->Root != B->Root || B->Root == NULL) return;
  ZOLVCDCBUS_RingUnlink(&B->Root->Absorbed, B);
  ZOLVCDCBUS_RingAppend(&A->Absorbed, B);
  B->Root = A;
}

// ---------------------------------------------------------------------------------------------
// Descriptors

PUSB_INTERFACE_DESCRIPTOR ZOLVCDCBUS_InterfaceDescriptorOf(PZOLVCDCBUS_FUNCTION Function) {
  // Null for the list head, which has no interface, and for an interface without settings.
  // Otherwise it is the first setting's descriptor.
  if (Function == NULL || Function->Interface == NULL || Function->Interface->Settings == NULL) return NULL;
  return Function->Interface->Settings->InterfaceDescriptor;
}

// The 0 returned without an interface is also a valid interface number, so a caller that must tell
// them apart has to test Interface itself.
ULONG ZOLVCDCBUS_InterfaceNumberOf(PZOLVCDCBUS_FUNCTION Function) {
  return Function != NULL && Function->Interface != NULL ? Function->Interface->InterfaceNumber : 0;
}

// The pointer belongs to the interface, not the record, so all records that stand for one
// interface's modes share one mode record. It is null until ZOLVCDCBUS_ExpandModeFunction has
// built one.
PZOLVCDCBUS_MODE_RECORD ZOLVCDCBUS_ModeRecordOf(PZOLVCDCBUS_FUNCTION Function) {
  return Function != NULL && Function->Interface != NULL ? (PZOLVCDCBUS_MODE_RECORD)Function->Interface->ClientPointer
                                                         : NULL;
}

// The next descriptor after D within the configuration, or null. The normaliser guarantees every
// bLength of at least 2 inside wTotalLength; the bounds are checked again all the same.
static PUCHAR ZOLVCDCBUS_NextDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PUCHAR D) {
  PUCHAR end = (PUCHAR)Configuration + Configuration->wTotalLength;
  // A length of 0 would return the same descriptor for ever, and 1 would land on the type byte.
  if (D[0] < 2) return NULL;
  PUCHAR next = D + D[0];
  // The two header bytes must lie inside before next[0] is read, then the whole descriptor must.
  // With wTotalLength 32, a step to offset 27 can read its header (29), but a bLength of 7 there
  // would end at 34, so the walk stops.
  if (next + 2 > end || next[0] < 2 || next + next[0] > end) return NULL;
  return next;
}

// The first descriptor of the interface's block (after its first setting's interface
// descriptor, up to the next interface descriptor) of the given type (-1: any) whose bLength is
// above 2 and whose third byte is Subtype.
static PUCHAR ZOLVCDCBUS_FindInBlock(PZOLVUSB_INTERFACE_NODE Interface, LONG Type, UCHAR Subtype) {
  if (Interface == NULL || Interface->Settings == NULL || Interface->Settings->InterfaceDescriptor == NULL) return NULL;
  PUSB_CONFIGURATION_DESCRIPTOR config = Interface->Configuration->Descriptor;
  PUCHAR d = (PUCHAR)Interface->Settings->InterfaceDescriptor;
  for (d = ZOLVCDCBUS_NextDescriptor(config, d); d != NULL; d = ZOLVCDCBUS_NextDescriptor(config, d)) {
    // An alternate setting of the same interface also starts with an interface descriptor, so only
    // what follows the first setting is searched.
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) return NULL;
    // Only the third byte is known to exist in a match; callers check bLength before reading
    // further.
    if ((Type < 0 || d[1] == (UCHAR)Type) && d[0] > 2 && d[2] == Subtype) return d;
  }
  return NULL;
}

// The configuration's first association descriptor naming the interface, when it is valid.
static PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR ZOLVCDCBUS_FindAssociation(PZOLVUSB_CONFIGURATION_NODE Configuration,
                                                                         ULONG InterfaceNumber) {
  PUSB_CONFIGURATION_DESCRIPTOR config = Configuration->Descriptor;
  if (config == NULL || config->wTotalLength < config->bLength) return NULL;
  // Only an association whose first interface is InterfaceNumber matches. The other members get
  // none of their own and are gathered later by grouping pass 0.
  for (PUCHAR d = (PUCHAR)config; d != NULL; d = ZOLVCDCBUS_NextDescriptor(config, d)) {
    if (d[1] != ZOLVCDCBUS_IAD_TYPE || d[0] <= 2 || d[2] != InterfaceNumber) continue;
    // Eight bytes are needed because the list builder reads iFunction at offset 7. A first
    // interface of 3 with a count of 2 covers 3 and 4. An invalid match ends the search instead of
    // falling through to a later descriptor.
    if (d[0] < 8 || d[3] == 0 || (ULONG)d[2] + d[3] > 255) return NULL;
    return (PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR)d;
  }
  return NULL;
}

PZOLVUSB_INTERFACE_NODE ZOLVCDCBUS_FindInterfaceByNumber(PDEVICE_OBJECT DeviceObject,
                                                         PZOLVUSB_CONFIGURATION_NODE Configuration, ULONG Number) {
  // DeviceObject is used only when no configuration is given, and then its current configuration
  // is searched. The expansion code passes a null device with an explicit configuration.
  if (Configuration == NULL) {
    PZOLVUSB_DEVICE_EXTENSION ext = ZOLVUSB_Extension(DeviceObject);
    if (ext == NULL || ext->ConfigurationTree == NULL) return NULL;
    Configuration = ext->ConfigurationTree->CurrentConfiguration;
  }
  if (Configuration == NULL || Configuration->Interfaces == NULL) return NULL;
  PZOLVUSB_INTERFACE_NODE iface = Configuration->Interfaces;
  // The interfaces form a ring, so the walk ends on returning to the first.
  do {
    if (iface->InterfaceNumber == Number) return iface;
    iface = iface->Next;
  } while (iface != Configuration->Interfaces);
  return NULL;
}

// The first record among First's ring (First included) with that interface number.
PZOLVCDCBUS_FUNCTION ZOLVCDCBUS_FindSibling(PZOLVCDCBUS_FUNCTION First, ULONG InterfaceNumber) {
  if (First == NULL) return NULL;
  // Several mode records can carry the same interface number; the earliest in the ring wins.
  PZOLVCDCBUS_FUNCTION f = First;
  do {
    if (f->Interface != NULL && f->Interface->InterfaceNumber == InterfaceNumber) return f;
    f = f->Next;
  } while (f != First);
  return NULL;
}

// ---------------------------------------------------------------------------------------------
// Records

static PZOLVCDCBUS_FUNCTION ZOLVCDCBUS_NewRecord(PZOLVCDCBUS_FUNCTION Head, PZOLVUSB_INTERFACE_NODE Interface) {
  // The new record joins the list of all records at once but no Absorbed ring; the caller appends
  // it or releases it. If neither happens, freeing the list still reaches it.
  PZOLVCDCBUS_FUNCTION f = (PZOLVCDCBUS_FUNCTION)ZOLVCDCBUS_AllocateZeroed(sizeof(*f));
  if (f == NULL) return NULL;
  f->Interface = Interface;
  f->Root = Head;
  f->Link = ZOLVCDCBUS_NO_MODE;
  f->Mode = ZOLVCDCBUS_NO_MODE;
  // Class, subclass, protocol and string index come from the first setting and stay zero when
  // there is no descriptor.
  PUSB_INTERFACE_DESCRIPTOR d = Interface->Settings != NULL ? Interface->Settings->InterfaceDescriptor : NULL;
  if (d != NULL) {
    f->InterfaceClass = d->bInterfaceClass;
    f->InterfaceSubClass = d->bInterfaceSubClass;
    f->InterfaceProtocol = d->bInterfaceProtocol;
    f->StringIndex = d->iInterface;
  }
  // Linking in just before the head puts the record at the tail, so the list keeps creation order,
  // which the grouping passes follow.
  f->AllNext = Head;
  f->AllPrevious = Head->AllPrevious;
  Head->AllPrevious->AllNext = f;
  Head->AllPrevious = f;
  return f;
}

// The mode values of one mode descriptor: the bytes from offset 4 to its end.
static ULONG ZOLVCDCBUS_ModeCount(PUCHAR Descriptor) {
  // A bLength of 7 gives three modes, at offsets 4 to 6. A missing descriptor or one with no bytes
  // past offset 4 gives 0.
  return Descriptor != NULL && Descriptor[0] > 4 ? (ULONG)Descriptor[0] - 4 : 0;
}

// The i-th mode of the order LINK-0 modes, then LINK-1 modes.
static UCHAR ZOLVCDCBUS_ModeAt(PZOLVCDCBUS_MODE_RECORD Mode, ULONG Index) {
  // Index must be below the sum of both counts. With two LINK-0 modes, index 2 is the first LINK-1
  // mode, at offset 4 of that descriptor.
  if (Index < Mode->Link0Count) return Mode->Link0Descriptor[4 + Index];
  return Mode->Link1Descriptor[4 + Index - Mode->Link0Count];
}

// Chooses the interface's first mode, or its second when another interface of the configuration
// has already selected the first. Interfaces not yet expanded have no mode record and don't count,
// so the result depends on the order of expansion.
NTSTATUS ZOLVCDCBUS_SelectCurrentMode(PZOLVCDCBUS_MODE_RECORD Mode) {
  ULONG total = (ULONG)Mode->Link0Count + Mode->Link1Count;
  // The total is tested first because ZOLVCDCBUS_ModeAt may not be called without modes.
  if (total == 0 || ZOLVCDCBUS_ModeAt(Mode, 0) == ZOLVCDCBUS_MODE_NONE) {
    Mode->SelectedMode = ZOLVCDCBUS_MODE_NONE;
    return STATUS_UNSUCCESSFUL;
  }
  ULONG chosen = 0;
  UCHAR candidate = ZOLVCDCBUS_ModeAt(Mode, 0);
  PZOLVUSB_CONFIGURATION_NODE config = Mode->Interface->Configuration;
  PZOLVUSB_INTERFACE_NODE iface = config->Interfaces;
  do {
    PZOLVCDCBUS_MODE_RECORD other = (PZOLVCDCBUS_MODE_RECORD)iface->ClientPointer;
    if (iface != Mode->Interface && other != NULL && other->SelectedMode == candidate) {
      // An interface with a single mode keeps it even when another interface has selected the same
      // one.
      if (total > 1) chosen = 1;
      break;
    }
    iface = iface->Next;
  } while (iface != config->Interfaces);
  Mode->SelectedMode = ZOLVCDCBUS_ModeAt(Mode, chosen);
  // With one LINK-0 and one LINK-1 mode, index 1 is not below Link0Count 1, so the link is 1.
  Mode->SelectedLink = chosen < Mode->Link0Count ? 0 : 1;
  return STATUS_SUCCESS;
}

// One mode record for mode value M of link L, then its companions: one disabled record per
// alternate setting of each union subordinate. The base record stands for the interface's first
// mode.
static NTSTATUS ZOLVCDCBUS_AddModeRecords(PZOLVUSB_CONFIGURATION_NODE Configuration, PZOLVUSB_INTERFACE_NODE Interface,
                                          PZOLVCDCBUS_FUNCTION Head, PZOLVCDCBUS_FUNCTION Base, PUCHAR Union,
                                          ULONG Link, UCHAR M, BOOLEAN *BaseUsed, ULONG ChildPerMode) {
  PZOLVCDCBUS_FUNCTION f;
  // Base already exists on the list of all records but is in no ring yet; the first mode takes it
  // over, and later modes get records of their own.
  if (!*BaseUsed) {
    f = Base;
    *BaseUsed = TRUE;
  } else {
    f = ZOLVCDCBUS_NewRecord(Head, Interface);
    if (f == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // Without a child per mode only the base record stays enabled; the others exist but are
    // disabled.
    f->Disabled = ChildPerMode == 0;
  }
  f->Link = Link;
  f->Mode = M;
  f->PerModeRecord = 1;
  ZOLVCDCBUS_RingAppend(&Head->Absorbed, f);
  // The caller passes either null or a union of at least 4 bytes, so this can't wrap. A bLength of
  // 6 gives two subordinates, at offsets 4 and 5.
  ULONG subordinates = Union != NULL ? (ULONG)Union[0] - 4 : 0;
  for (ULONG s = 0; s < subordinates; s++) {
    PZOLVUSB_INTERFACE_NODE sub = ZOLVCDCBUS_FindInterfaceByNumber(NULL, Configuration, Union[4 + s]);
    if (sub == NULL) continue;
    for (ULONG a = 0; a < sub->NumberOfSettings; a++) {
      PZOLVCDCBUS_FUNCTION c = ZOLVCDCBUS_NewRecord(Head, sub);
      // Records made so far stay on the head's list and are freed with it.
      if (c == NULL) return STATUS_INSUFFICIENT_RESOURCES;
      c->Disabled = 1;
      ZOLVCDCBUS_RingAppend(&Head->Absorbed, c);
    }
  }
  return STATUS_SUCCESS;
}

// Turns Base into the first of the interface's mode records and builds the interface's mode
// record. When a union subordinate is missing or there are no modes, Base is freed and the caller
// must not touch it again. *Interface may have moved forward on return, even after a failure.
NTSTATUS ZOLVCDCBUS_ExpandModeFunction(PZOLVUSB_CONFIGURATION_NODE Configuration, PZOLVUSB_INTERFACE_NODE *Interface,
                                       PZOLVCDCBUS_FUNCTION Head, PZOLVCDCBUS_FUNCTION Base, ULONG ChildPerMode) {
  PZOLVUSB_INTERFACE_NODE iface = *Interface;
  PUCHAR unionDescriptor = NULL;
  // An interface with an association has its members gathered by grouping pass 0, so its union is
  // not used.
  if (Base->Association == NULL) {
    PUCHAR u = ZOLVCDCBUS_FindInBlock(iface, ZOLVCDCBUS_CS_INTERFACE, ZOLVCDCBUS_SUBTYPE_UNION);
    if (u != NULL && u[0] >= 4) unionDescriptor = u;
  }
  if (unionDescriptor != NULL) {
    // All subordinates are looked up before any mode record is made, so a missing one leaves only
    // Base to undo.
    for (ULONG s = 4; s < unionDescriptor[0]; s++) {
      PZOLVUSB_INTERFACE_NODE sub = ZOLVCDCBUS_FindInterfaceByNumber(NULL, Configuration, unionDescriptor[s]);
      if (sub == NULL) {
        ZOLVCDCBUS_ReleaseRecord(Base);
        return STATUS_UNSUCCESSFUL;
      }
      // The walk resumes after the last subordinate, never before the interface itself.
      if (sub->Position > (*Interface)->Position) *Interface = sub;
    }
  }
  // A mode record from an earlier build is dropped here. The pointer stays null until the new
  // record is filled in, so a failure below leaves no stale pointer behind.
  if (iface->ClientPointer != NULL) ExFreePool(iface->ClientPointer);
  iface->ClientPointer = NULL;
  Base->BaseRecord = 1;

  PUCHAR link0 = ZOLVCDCBUS_FindInBlock(iface, -1, ZOLVCDCBUS_SUBTYPE_LINK0);
  PUCHAR link1 = ZOLVCDCBUS_FindInBlock(iface, -1, ZOLVCDCBUS_SUBTYPE_LINK1);
  ULONG count0 = ZOLVCDCBUS_ModeCount(link0), count1 = ZOLVCDCBUS_ModeCount(link1);
  if (count0 + count1 == 0) {
    ZOLVCDCBUS_ReleaseRecord(Base);
    return STATUS_UNSUCCESSFUL;
  }
  BOOLEAN baseUsed = FALSE;
  NTSTATUS status = STATUS_SUCCESS;
  // LINK-0 modes come before LINK-1 modes, the same order as in ZOLVCDCBUS_ModeAt, so Base stands
  // for index 0.
  for (ULONG i = 0; i < count0 && NT_SUCCESS(status); i++)
    status = ZOLVCDCBUS_AddModeRecords(Configuration, iface, Head, Base, unionDescriptor, 0, link0[4 + i], &baseUsed,
                                       ChildPerMode);
  for (ULONG i = 0; i < count1 && NT_SUCCESS(status); i++)
    status = ZOLVCDCBUS_AddModeRecords(Configuration, iface, Head, Base, unionDescriptor, 1, link1[4 + i], &baseUsed,
                                       ChildPerMode);
  if (!NT_SUCCESS(status)) return status;

  PZOLVCDCBUS_MODE_RECORD mode = (PZOLVCDCBUS_MODE_RECORD)ZOLVCDCBUS_AllocateZeroed(sizeof(*mode));
  if (mode == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  KeInitializeSpinLock(&mode->Lock);
  mode->Interface = iface;
  mode->Link0Count = (UCHAR)count0;
  mode->Link1Count = (UCHAR)count1;
  // These point into the configuration descriptor, which must outlive the mode record.
  mode->Link0Descriptor = link0;
  mode->Link1Descriptor = link1;
  mode->CurrentLink = mode->CurrentMode = ZOLVCDCBUS_MODE_NONE;
  iface->ClientPointer = mode;
  // Having no selectable mode is not an error: every record of this interface is disabled, Valid
  // stays 0, and the list remains usable.
  if (!NT_SUCCESS(ZOLVCDCBUS_SelectCurrentMode(mode))) {
    for (PZOLVCDCBUS_FUNCTION f = Head->AllNext; f != Head; f = f->AllNext)
      if (f->Interface == iface) f->Disabled = 1;
    return STATUS_SUCCESS;
  }
  mode->Valid = 1;
  // With a child per mode, no owner is set and the current link and mode stay at
  // ZOLVCDCBUS_MODE_NONE. Otherwise Base, the one mode record left enabled, becomes the owner and
  // the selection becomes current.
  if (ChildPerMode != 0) {
    mode->ChildPerMode = mode->ChildPerModeAtBuild = 1;
  } else {
    mode->CurrentLink = mode->SelectedLink;
    mode->CurrentMode = mode->SelectedMode;
    mode->Owner = Base;
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Grouping passes

// Absorbs into F the top-level record of interface number N when Class is -1 or its class.
static VOID ZOLVCDCBUS_AbsorbNumber(PZOLVCDCBUS_FUNCTION Head, PZOLVCDCBUS_FUNCTION F, ULONG N, LONG Class) {
  // The search covers only the top-level ring, so an interface already absorbed elsewhere is not
  // found. If N is F's own number, the merge ignores it.
  PZOLVCDCBUS_FUNCTION g = ZOLVCDCBUS_FindSibling(Head->Absorbed, N);
  if (g != NULL && (Class < 0 || g->InterfaceClass == (UCHAR)Class)) ZOLVCDCBUS_MergeFunction(F, g);
}

// The union of a CDC or WHCM record: its control interface (when of class ControlClass, -1
// any) and its subordinates of class 0x0A.
static VOID ZOLVCDCBUS_AbsorbUnion(PZOLVCDCBUS_FUNCTION Head, PZOLVCDCBUS_FUNCTION F, LONG ControlClass) {
  PUCHAR u = ZOLVCDCBUS_FindInBlock(F->Interface, ZOLVCDCBUS_CS_INTERFACE, ZOLVCDCBUS_SUBTYPE_UNION);
  if (u == NULL || u[0] < 4) return;
  // Byte 3 is the control interface and the subordinates start at byte 4. CDC passes 0x0A, so a
  // control slot naming a communications interface is left alone; WHCM passes 2 and takes exactly
  // such an interface.
  ZOLVCDCBUS_AbsorbNumber(Head, F, u[3], ControlClass);
  for (ULONG s = 4; s < u[0]; s++) ZOLVCDCBUS_AbsorbNumber(Head, F, u[s], 0x0A);
}

static VOID ZOLVCDCBUS_GroupRecord(PZOLVCDCBUS_FUNCTION Head, PZOLVCDCBUS_FUNCTION F, ULONG Pass) {
  // The tests below use the interface's own descriptor, not the record's class fields, which an
  // association may have overwritten.
  PUSB_INTERFACE_DESCRIPTOR d = ZOLVCDCBUS_InterfaceDescriptorOf(F);
  if (d == NULL) return;
  switch (Pass) {
    case 0:  // association
      if (F->Association != NULL) {
        // Starts at 1 because F is itself the first interface: first 2 with count 3 absorbs 3 and
        // 4.
        for (ULONG i = 1; i < F->Association->bInterfaceCount; i++)
          ZOLVCDCBUS_AbsorbNumber(Head, F, (ULONG)F->Association->bFirstInterface + i, -1);
      }
      break;
    case 1:  // audio control
      if (d->bInterfaceClass == 1 && d->bInterfaceSubClass == 1) {
        F->Kind = ZOLVCDCBUS_KIND_AUDIO_CONTROL;
        PUCHAR h = F->Association == NULL
                       ? ZOLVCDCBUS_FindInBlock(F->Interface, ZOLVCDCBUS_CS_INTERFACE, ZOLVCDCBUS_SUBTYPE_AUDIO_HEADER)
                       : NULL;
        if (h != NULL && h[0] >= 8) {
          // The claimed count is capped by what the descriptor holds. With h[7] of 4 and a bLength
          // of 10, only the two numbers at offsets 8 and 9 are read.
          ULONG n = h[7] < (ULONG)h[0] - 8 ? h[7] : (ULONG)h[0] - 8;
          for (ULONG i = 0; i < n; i++) ZOLVCDCBUS_AbsorbNumber(Head, F, h[8 + i], -1);
        }
      }
      break;
    case 2:  // CDC
      // WHCM interfaces share class 2 and are left to the last pass, when the CDC functions
      // already hold their data interfaces and are absorbed together with them.
      if (d->bInterfaceClass == 2 && d->bInterfaceSubClass != ZOLVCDCBUS_SUBCLASS_WHCM) {
        F->Kind = ZOLVCDCBUS_KIND_COMMUNICATIONS;
        if (F->Association == NULL) ZOLVCDCBUS_AbsorbUnion(Head, F, 0x0A);
      }
      break;
    default:  // WHCM
      if (d->bInterfaceClass == 2 && d->bInterfaceSubClass == ZOLVCDCBUS_SUBCLASS_WHCM) {
        F->Kind = ZOLVCDCBUS_KIND_COMMUNICATIONS;
        if (F->Association == NULL && d->bNumEndpoints != 0) ZOLVCDCBUS_AbsorbUnion(Head, F, 2);
      }
      break;
  }
}

// Each pass visits the records still at the top level in list order (backwards for the
// associations). The list of every record keeps the top level's order and is not changed by a
// merge, so the walk is safe while records move.
static VOID ZOLVCDCBUS_RunPass(PZOLVCDCBUS_FUNCTION Head, ULONG Pass) {
  // Root is tested as each record is visited, so one absorbed earlier in the same pass no longer
  // groups others.
  if (Pass == 0) {
    for (PZOLVCDCBUS_FUNCTION f = Head->AllPrevious; f != Head; f = f->AllPrevious)
      if (f->Root == Head) ZOLVCDCBUS_GroupRecord(Head, f, Pass);
  } else {
    for (PZOLVCDCBUS_FUNCTION f = Head->AllNext; f != Head; f = f->AllNext)
      if (f->Root == Head) ZOLVCDCBUS_GroupRecord(Head, f, Pass);
  }
}

// Returns the list head, or null with *Status set. *Status is not written on success, so the
// caller must judge by the pointer.
PZOLVCDCBUS_FUNCTION ZOLVCDCBUS_BuildFunctionList(NTSTATUS *Status, PZOLVUSB_CONFIGURATION_NODE Configuration,
                                                  PZOLVCDCBUS_BUS_CONTEXT Context) {
  ULONG whcm = 0;
  if (!NT_SUCCESS(ZOLVUSB_ReadDeviceDword(Context->Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                          L"EnableWHCM", &whcm)))
    whcm = 0;
  Context->EnableWHCM = whcm;
  PZOLVCDCBUS_FUNCTION head = (PZOLVCDCBUS_FUNCTION)ZOLVCDCBUS_AllocateZeroed(sizeof(*head));
  if (head == NULL) {
    *Status = STATUS_INSUFFICIENT_RESOURCES;
    return NULL;
  }
  // The head is only an anchor: it has no interface and a null Root, and its Absorbed ring is the
  // top level.
  head->AllNext = head->AllPrevious = head;
  head->Link = head->Mode = ZOLVCDCBUS_NO_MODE;
  NTSTATUS status = STATUS_SUCCESS;
  PZOLVUSB_INTERFACE_NODE first = Configuration->Interfaces, iface = first;
  while (iface != NULL) {
    PZOLVCDCBUS_FUNCTION f = ZOLVCDCBUS_NewRecord(head, iface);
    if (f == NULL) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR iad = ZOLVCDCBUS_FindAssociation(Configuration, iface->InterfaceNumber);
    if (iad != NULL) {
      f->Association = iad;
      // A function class of 0 leaves the interface's own values in place. The overwritten subclass
      // also decides the mode test below.
      if (iad->bFunctionClass != 0) {
        f->InterfaceClass = iad->bFunctionClass;
        f->InterfaceSubClass = iad->bFunctionSubClass;
        f->InterfaceProtocol = iad->bFunctionProtocol;
      }
      if (iad->iFunction != 0) f->StringIndex = iad->iFunction;
    }
    PZOLVUSB_INTERFACE_NODE at = iface;
    if (f->InterfaceSubClass == ZOLVCDCBUS_SUBCLASS_MODE) {
      // The expansion may have freed f, so f is not used afterwards. An interface that can't be
      // expanded doesn't stop the walk.
      ZOLVCDCBUS_ExpandModeFunction(Configuration, &at, head, f, Context->EnableChildPerTAMode);
    } else {
      ZOLVCDCBUS_RingAppend(&head->Absorbed, f);
    }
    // The walk continues after the furthest subordinate. For an interface at position 0 with union
    // subordinates at 1 and 2, the next record is made for position 3.
    iface = at->Next == first ? NULL : at->Next;
  }
  if (NT_SUCCESS(status) && head->Absorbed == NULL) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    ZOLVCDCBUS_FreeFunctionList(head);
    *Status = status;
    return NULL;
  }
  // The order sets priority: whatever an earlier pass merges leaves the top level and is out of
  // reach of later ones.
  for (ULONG pass = 0; pass < 4; pass++) ZOLVCDCBUS_RunPass(head, pass);
  return head;
}
