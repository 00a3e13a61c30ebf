// The USB driver library (usbd.sys exports): descriptor parsing and selection-request building.
// Descriptors come from the device and are outside input: every walk stays within the length
// the caller gives and stops at a descriptor whose bLength could not advance it.
#include <wdm.h>
#include <usbdlib.h>

namespace {

constexpr ULONG kUsbdTag = 0x44425355;  // "USBD" in a pool dump

// The descriptor after d, or null when d is malformed or the next one would start at or past end.
PUCHAR NextDescriptor(PUCHAR d, PUCHAR end) {
  if (d + sizeof(USB_COMMON_DESCRIPTOR) > end) return nullptr;
  UCHAR length = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(d)->bLength;
  if (length < sizeof(USB_COMMON_DESCRIPTOR)) return nullptr;
  return d + length;
}

}  // namespace

// Any IRQL. Returns the first interface descriptor at or after StartPosition matching every
// criterion not given as -1, within wTotalLength of the configuration descriptor.
extern "C" PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
  if (!ConfigurationDescriptor) return nullptr;
  PUCHAR base = reinterpret_cast<PUCHAR>(ConfigurationDescriptor);
  PUCHAR end = base + ConfigurationDescriptor->wTotalLength;
  PUCHAR at = StartPosition ? static_cast<PUCHAR>(StartPosition) : base;
  while (at) {
    auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(
        USBD_ParseDescriptors(base, ConfigurationDescriptor->wTotalLength, at, USB_INTERFACE_DESCRIPTOR_TYPE));
    if (!d) return nullptr;
    auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
    if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) && reinterpret_cast<PUCHAR>(d) + sizeof(*i) <= end &&
        (InterfaceNumber == -1 || i->bInterfaceNumber == InterfaceNumber) &&
        (AlternateSetting == -1 || i->bAlternateSetting == AlternateSetting) &&
        (InterfaceClass == -1 || i->bInterfaceClass == InterfaceClass) &&
        (InterfaceSubClass == -1 || i->bInterfaceSubClass == InterfaceSubClass) &&
        (InterfaceProtocol == -1 || i->bInterfaceProtocol == InterfaceProtocol)) {
      return i;
    }
    at = NextDescriptor(reinterpret_cast<PUCHAR>(d), end);
  }
  return nullptr;
}

// Any IRQL. Returns the first descriptor of DescriptorType that starts at or after StartPosition
// and lies wholly within the TotalLength bytes at DescriptorBuffer.
extern "C" PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                        PVOID StartPosition, LONG DescriptorType) {
  if (!DescriptorBuffer || !StartPosition) return nullptr;
  PUCHAR base = static_cast<PUCHAR>(DescriptorBuffer);
  PUCHAR end = base + TotalLength;
  PUCHAR at = static_cast<PUCHAR>(StartPosition);
  if (at < base) return nullptr;
  while (at && at + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
    auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
    if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || at + d->bLength > end) return nullptr;
    if (d->bDescriptorType == DescriptorType) return d;
    at = NextDescriptor(at, end);
  }
  return nullptr;
}

// Any IRQL. Bytes from InterfaceDescriptor to the next interface descriptor of another
// interface number (alternate settings belong to the interface), bounded by BufferEnd.
extern "C" ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd) {
  if (!InterfaceDescriptor) return 0;
  PUCHAR start = reinterpret_cast<PUCHAR>(InterfaceDescriptor);
  PUCHAR at = NextDescriptor(start, BufferEnd);
  while (at && at + sizeof(USB_COMMON_DESCRIPTOR) <= BufferEnd) {
    auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
    if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || at + d->bLength > BufferEnd) break;
    if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE && d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
        reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d)->bInterfaceNumber != InterfaceDescriptor->bInterfaceNumber) {
      break;
    }
    at += d->bLength;
  }
  if (!at || at > BufferEnd) at = BufferEnd;
  return static_cast<ULONG>(at - start);
}

// IRQL <= DISPATCH_LEVEL. Builds the selection request for the listed interfaces; each
// interface record gets its pipe count from the descriptor and the default maximum transfer
// size in every pipe.
extern "C" PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  if (!ConfigurationDescriptor || !InterfaceList) return nullptr;
  ULONG interfaces = 0, pipes = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e) {
    interfaces++;
    pipes += e->InterfaceDescriptor->bNumEndpoints;
  }
  if (interfaces == 0) return nullptr;
  // Signed counts: an interface without endpoints takes less than a full record.
  SIZE_T size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(static_cast<LONG>(interfaces), static_cast<LONG>(pipes));
  if (size > MAXUSHORT) return nullptr;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
  if (!urb) return nullptr;
  RtlZeroMemory(urb, size);
  PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e) {
    UCHAR n = e->InterfaceDescriptor->bNumEndpoints;
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(n));
    info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
    info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
    info->NumberOfPipes = n;
    for (UCHAR p = 0; p < n; ++p) {
      info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      info->Pipes[p].PipeFlags = 0;
    }
    e->Interface = info;
    info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
  }
  UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);
  return urb;
}

// Any IRQL.
extern "C" VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
  if (!VersionInformation) return;
  VersionInformation->USBDI_Version = USBDI_VERSION;
  VersionInformation->Supported_USB_Version = 0x200;
}
