// Instance tags: the bus devices of the driver grouped by driver key name (compared without
// regard to case), so that under MultipleInstancePolicy 0 only a device alone in its group makes
// children, and the one left when the others go is told to enumerate again.
#include "ze88bus/ze88bus.h"

// Keeps a two-level ring in an extension of the driver object: a ring of tags, one per driver key
// name, and in each tag a ring of the bus contexts sharing that name. Joining looks up or creates
// the tag and links the context; leaving unlinks it and frees a tag that has lost its last
// context. Both rings are read and changed under the one mutex in the extension, so a context must
// join before it can count as alone.
static const CHAR ZOLVCDCBUS_InstanceTagId[] = "CDCBUS-Instance-Tag";

// Returns with the mutex held, so each non-null result needs a KeReleaseMutex on the same thread.
// The wait has no timeout and can block, hence the refusal above PASSIVE_LEVEL.
PZOLVCDCBUS_INSTANCE_TAG_EXTENSION ZOLVCDCBUS_LockInstanceTagList(PZOLVCDCBUS_BUS_CONTEXT Context) {
  if (Context->Extension == NULL || KeGetCurrentIrql() > PASSIVE_LEVEL) return NULL;
  PDRIVER_OBJECT driver = Context->Extension->DriverObject;
  // The I/O manager identifies the extension by the address of the key, not by its text.
  PZOLVCDCBUS_INSTANCE_TAG_EXTENSION ext =
      (PZOLVCDCBUS_INSTANCE_TAG_EXTENSION)IoGetDriverObjectExtension(driver, (PVOID)ZOLVCDCBUS_InstanceTagId);
  if (ext == NULL) {
    PVOID memory = NULL;
    if (!NT_SUCCESS(IoAllocateDriverObjectExtension(driver, (PVOID)ZOLVCDCBUS_InstanceTagId, sizeof(*ext), &memory)) ||
        memory == NULL)
      return NULL;
    ext = (PZOLVCDCBUS_INSTANCE_TAG_EXTENSION)memory;
    RtlZeroMemory(ext, sizeof(*ext));
    KeInitializeMutex(&ext->Mutex, 0);
    ext->DriverObject = driver;
  }
  KeWaitForSingleObject(&ext->Mutex, Executive, KernelMode, FALSE, NULL);
  return ext;
}

static BOOLEAN ZOLVCDCBUS_SameKeyName(PCUNICODE_STRING A, PCUNICODE_STRING B) {
  return RtlEqualUnicodeString(A, B, TRUE);
}

NTSTATUS ZOLVCDCBUS_JoinInstanceTag(PZOLVCDCBUS_BUS_CONTEXT Context) {
  PDEVICE_OBJECT pdo = Context->Extension->PhysicalDeviceObject;
  ULONG length = 0;
  // This call only asks for the size: with no buffer it fails yet sets length, so length is tested
  // rather than status.
  NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, 0, NULL, &length);
  if (length == 0) return STATUS_UNSUCCESSFUL;
  // Keeps size within a USHORT for MaximumLength: the largest length accepted is 0xFFFA, giving a
  // size of 0xFFFC.
  if (length > 0xFFFC - sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
  ULONG size = length + sizeof(WCHAR);
  PWSTR name = (PWSTR)ZOLVCDCBUS_AllocateZeroed(size);
  if (name == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  // Passes length, not size, so the extra zeroed WCHAR stays as terminator.
  status = IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, length, name, &length);
  if (!NT_SUCCESS(status)) {
    ExFreePool(name);
    return status;
  }
  UNICODE_STRING key;
  key.Buffer = name;
  key.Length = (USHORT)(ZOLVUSB_TextLength(name, size / sizeof(WCHAR)) * sizeof(WCHAR));
  key.MaximumLength = (USHORT)size;

  PZOLVCDCBUS_INSTANCE_TAG_EXTENSION ext = ZOLVCDCBUS_LockInstanceTagList(Context);
  if (ext == NULL) {
    ExFreePool(name);
    return STATUS_SUCCESS;
  }
  PZOLVCDCBUS_INSTANCE_TAG tag = ext->Head;
  if (tag != NULL) {
    do {
      if (ZOLVCDCBUS_SameKeyName(&tag->DriverKeyName, &key)) break;
      tag = tag->Next;
    } while (tag != ext->Head);
    // The loop ends on a match or after a full circle back at Head; comparing once more tells the
    // two apart.
    if (!ZOLVCDCBUS_SameKeyName(&tag->DriverKeyName, &key)) tag = NULL;
  }
  if (tag != NULL) {
    // Links in before first, which is the ring's tail: A, B joined by C becomes A, B, C and back
    // to A.
    PZOLVCDCBUS_BUS_CONTEXT first = tag->FirstContext, last = first->InstancePrevious;
    Context->InstanceNext = first;
    Context->InstancePrevious = last;
    last->InstanceNext = Context;
    first->InstancePrevious = Context;
    Context->InstanceTag = tag;
    // The tag already owns an equal name, so this copy goes.
    ExFreePool(name);
  } else {
    tag = (PZOLVCDCBUS_INSTANCE_TAG)ZOLVCDCBUS_AllocateZeroed(sizeof(*tag));
    if (tag == NULL) {
      KeReleaseMutex(&ext->Mutex, FALSE);
      ExFreePool(name);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ext->Head == NULL) {
      tag->Next = tag->Previous = tag;
      ext->Head = tag;
    } else {
      tag->Next = ext->Head;
      tag->Previous = ext->Head->Previous;
      ext->Head->Previous->Next = tag;
      ext->Head->Previous = tag;
    }
    tag->Extension = ext;
    // The tag takes over the name buffer, which is freed when its last context leaves.
    tag->DriverKeyName = key;
    tag->FirstContext = Context;
    Context->InstanceNext = Context->InstancePrevious = Context;
    Context->InstanceTag = tag;
  }
  KeReleaseMutex(&ext->Mutex, FALSE);
  return STATUS_SUCCESS;
}

VOID ZOLVCDCBUS_LeaveInstanceTag(PZOLVCDCBUS_BUS_CONTEXT Context) {
  if (Context->InstanceTag == NULL || Context->Extension == NULL) return;
  PZOLVCDCBUS_INSTANCE_TAG_EXTENSION ext = ZOLVCDCBUS_LockInstanceTagList(Context);
  if (ext == NULL) return;
  PZOLVCDCBUS_INSTANCE_TAG tag = Context->InstanceTag;
  // A context linked to itself is the last of its group.
  if (Context->InstanceNext == Context) {
    ExFreePool(tag->DriverKeyName.Buffer);
    if (tag->Next == tag) {
      ext->Head = NULL;
    } else {
      if (ext->Head == tag) ext->Head = tag->Next;
      tag->Previous->Next = tag->Next;
      tag->Next->Previous = tag->Previous;
    }
    ExFreePool(tag);
  } else {
    Context->InstancePrevious->InstanceNext = Context->InstanceNext;
    Context->InstanceNext->InstancePrevious = Context->InstancePrevious;
    if (tag->FirstContext == Context) tag->FirstContext = Context->InstanceNext;
    PZOLVCDCBUS_BUS_CONTEXT first = tag->FirstContext;
    // With A and B grouped, A leaving makes B first and its own neighbour, so B's bus relations
    // are queried again; with three, two remain and nothing is triggered.
    if (Context->Extension != NULL && first->InstanceNext == first)
      IoInvalidateDeviceRelations(first->Extension->PhysicalDeviceObject, BusRelations);
  }
  Context->InstanceNext = Context->InstancePrevious = NULL;
  // A repeated leave now returns at the first test.
  Context->InstanceTag = NULL;
  KeReleaseMutex(&ext->Mutex, FALSE);
}

// A context in no group counts as not alone.
BOOLEAN ZOLVCDCBUS_IsAloneInInstanceTag(PZOLVCDCBUS_BUS_CONTEXT Context) {
  PZOLVCDCBUS_INSTANCE_TAG_EXTENSION ext = ZOLVCDCBUS_LockInstanceTagList(Context);
  if (ext == NULL) return FALSE;
  BOOLEAN alone = Context->InstanceTag != NULL && Context->InstanceNext == Context;
  KeReleaseMutex(&ext->Mutex, FALSE);
  return alone;
}
