// The routines of the USB driver library (usbd.sys exports) that parse descriptors and build
// selection requests, and the UsbBuild* macros that fill the common URBs.
#pragma once

#include "usb.h"

// Fills USB request blocks in memory that the caller supplies, and walks the descriptors that say
// what to request. The usual path reads the configuration descriptor, picks interfaces from it
// with the parse routines, builds a selection request and, once that has completed, uses the pipe
// handles it returned in transfer requests. The macros only store values: they neither allocate,
// clear nor submit, so a field they do not assign keeps what the memory held. Each UsbBuild macro
// declares a local named urbRecord_, so no argument may mention a variable of that name.
ZE88_BEGIN_C

typedef struct _USBD_INTERFACE_LIST_ENTRY {
  // Input, chosen by the caller, usually with USBD_ParseConfigurationDescriptorEx. NULL here ends
  // the list, so selecting two interfaces takes an array of three entries.
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  // Output of USBD_CreateConfigurationRequestEx. It points into the URB itself, so it dies with
  // the URB: copy the pipe handles out after the selection completes and before calling
  // ExFreePool.
  PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// Size of a SELECT_CONFIGURATION URB for that many interfaces and pipes in all.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                 \
  (sizeof(struct _URB_SELECT_CONFIGURATION) +                                              \
   ((totalInterfaces) - 1) * sizeof(USBD_INTERFACE_INFORMATION) +                           \
   ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION))

// Size of a SELECT_INTERFACE URB for an interface with that many pipes.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
  (sizeof(struct _URB_SELECT_INTERFACE) + ((totalPipes) - 1) * sizeof(USBD_PIPE_INFORMATION))

// Each macro writes the request through the record's own type, so a caller may pass the
// address of that record alone (cast to PURB), as drivers commonly do, rather than a whole URB.
#define ZE88_URB_RECORD(urb, type) ((struct type *)(void *)(urb))

// length is the size of the URB record, whereas transferBufferLength counts the data bytes. The
// data is described by transferBuffer or by transferBufferMDL, and the one not used should be
// NULL. pipeHandle comes from a completed selection and is stale once another configuration is
// selected. The direction bit in transferFlags has to agree with the endpoint behind the pipe. On
// completion TransferBufferLength holds the bytes actually moved, so set it again before reusing
// the URB.
#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL, \
                                               transferBufferLength, transferFlags, link)                \
  do {                                                                                                   \
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *urbRecord_ = ZE88_URB_RECORD(urb, _URB_BULK_OR_INTERRUPT_TRANSFER); \
    urbRecord_->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                  \
    urbRecord_->Hdr.Length = (length);                                                                   \
    urbRecord_->PipeHandle = (pipeHandle);                                                               \
    urbRecord_->TransferBufferLength = (transferBufferLength);                                           \
    urbRecord_->TransferBufferMDL = (transferBufferMDL);                                                 \
    urbRecord_->TransferBuffer = (transferBuffer);                                                       \
    urbRecord_->TransferFlags = (transferFlags);                                                         \
    urbRecord_->UrbLink = (link);                                                                        \
  } while (0)

// The function code is fixed to the device as recipient. In the setup packet the type becomes the
// high byte of wValue and the index the low byte: string descriptor (type 3) number 2 gives
// 0x0302. languageId matters for strings, for example 0x0409 for US English, and is 0 for other
// types. A configuration is commonly read twice: first its 9-byte header, to learn wTotalLength,
// then the whole with that many bytes.
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                          \
  do {                                                                                                       \
    struct _URB_CONTROL_DESCRIPTOR_REQUEST *urbRecord_ = ZE88_URB_RECORD(urb, _URB_CONTROL_DESCRIPTOR_REQUEST); \
    urbRecord_->Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                      \
    urbRecord_->Hdr.Length = (length);                                                                       \
    urbRecord_->TransferBufferLength = (transferBufferLength);                                               \
    urbRecord_->TransferBufferMDL = (transferBufferMDL);                                                     \
    urbRecord_->TransferBuffer = (transferBuffer);                                                           \
    urbRecord_->DescriptorType = (descriptorType);                                                           \
    urbRecord_->Index = (descriptorIndex);                                                                   \
    urbRecord_->LanguageId = (languageId);                                                                   \
    urbRecord_->UrbLink = (link);                                                                            \
  } while (0)

// Takes no lengths because both are fixed: the record's own size and the two bytes that a USB
// status reply holds. The buffer must therefore have room for a USHORT. op names the recipient,
// and index follows from it: 0 for the device, otherwise the interface number or the endpoint
// address, such as 0x81 for IN endpoint 1.
#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link)                 \
  do {                                                                                                  \
    struct _URB_CONTROL_GET_STATUS_REQUEST *urbRecord_ = ZE88_URB_RECORD(urb, _URB_CONTROL_GET_STATUS_REQUEST); \
    urbRecord_->Hdr.Function = (op);                                                                    \
    urbRecord_->Hdr.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);                            \
    urbRecord_->TransferBufferLength = sizeof(USHORT);                                                  \
    urbRecord_->TransferBufferMDL = (transferBufferMDL);                                                \
    urbRecord_->TransferBuffer = (transferBuffer);                                                      \
    urbRecord_->Index = (index);                                                                        \
    urbRecord_->UrbLink = (link);                                                                       \
  } while (0)

// op chooses both set or clear and the recipient, so index has to match it. These requests have no
// data stage, hence no buffer parameters. Clearing a halt on IN endpoint 1, for instance, uses
// feature selector 0 and index 0x81.
#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link)                                    \
  do {                                                                                                 \
    struct _URB_CONTROL_FEATURE_REQUEST *urbRecord_ = ZE88_URB_RECORD(urb, _URB_CONTROL_FEATURE_REQUEST); \
    urbRecord_->Hdr.Function = (op);                                                                   \
    urbRecord_->Hdr.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);                              \
    urbRecord_->FeatureSelector = (featureSelector);                                                   \
    urbRecord_->Index = (index);                                                                       \
    urbRecord_->UrbLink = (link);                                                                      \
  } while (0)

// Writes the header and the descriptor pointer alone; the interface records that follow in the URB
// must be filled separately before it is submitted. length has to cover them, which
// GET_SELECT_CONFIGURATION_REQUEST_SIZE works out: for 2 interfaces with 5 pipes in all it adds 1
// interface record and 3 pipe records to the base structure, since each interface record already
// contains one pipe. A NULL descriptor asks for the device to be put in the unconfigured state.
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)                          \
  do {                                                                                                  \
    struct _URB_SELECT_CONFIGURATION *urbRecord_ = ZE88_URB_RECORD(urb, _URB_SELECT_CONFIGURATION);     \
    urbRecord_->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;                                       \
    urbRecord_->Hdr.Length = (length);                                                                  \
    urbRecord_->ConfigurationDescriptor = (configurationDescriptor);                                    \
  } while (0)

// Interface.Length is what remains of the URB after the header and the configuration handle, that
// is the interface record with all its pipes. With length taken from
// GET_SELECT_INTERFACE_REQUEST_SIZE(3), it equals one USBD_INTERFACE_INFORMATION plus two
// USBD_PIPE_INFORMATION. A length too small for the alternate setting's pipes leaves no room for
// their handles. length is evaluated twice, so pass it without side effects. Pipe handles of the
// setting being replaced must not be used afterwards.
#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting) \
  do {                                                                                                    \
    struct _URB_SELECT_INTERFACE *urbRecord_ = ZE88_URB_RECORD(urb, _URB_SELECT_INTERFACE);               \
    urbRecord_->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;                                             \
    urbRecord_->Hdr.Length = (length);                                                                    \
    urbRecord_->Interface.AlternateSetting = (alternateSetting);                                          \
    urbRecord_->Interface.InterfaceNumber = (interfaceNumber);                                            \
    urbRecord_->Interface.Length =                                                                        \
        (USHORT)((length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE));               \
    urbRecord_->ConfigurationHandle = (configurationHandle);                                              \
  } while (0)

// cmd decides between a vendor and a class request and names the recipient; request, value and
// index go to the device as they are. Mind the argument order: transferFlags and reservedBits come
// before request. The direction of the data stage is taken from transferFlags, so a read needs the
// IN direction bit there. The setup packet's length field has 16 bits, which bounds
// transferBufferLength. A request without data passes NULL for both buffer arguments and 0 for the
// length.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index,      \
                              transferBuffer, transferBufferMDL, transferBufferLength, link)               \
  do {                                                                                                   \
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *urbRecord_ =                                            \
        ZE88_URB_RECORD(urb, _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);                                      \
    urbRecord_->Hdr.Function = (cmd);                                                                    \
    urbRecord_->Hdr.Length = (length);                                                                   \
    urbRecord_->TransferBufferLength = (transferBufferLength);                                           \
    urbRecord_->TransferBufferMDL = (transferBufferMDL);                                                 \
    urbRecord_->TransferBuffer = (transferBuffer);                                                       \
    urbRecord_->RequestTypeReservedBits = (reservedBits);                                                \
    urbRecord_->Request = (request);                                                                     \
    urbRecord_->Value = (value);                                                                         \
    urbRecord_->Index = (index);                                                                         \
    urbRecord_->TransferFlags = (transferFlags);                                                         \
    urbRecord_->UrbLink = (link);                                                                        \
  } while (0)

// Returns the first interface descriptor at or after StartPosition, within the configuration
// descriptor's wTotalLength, that matches every criterion not given as -1; NULL when none.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

// Returns the first descriptor of DescriptorType at or after StartPosition within the
// TotalLength bytes at DescriptorBuffer; NULL when none.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

// Allocates (non-paged pool; the caller frees it with ExFreePool) and fills a SELECT_CONFIGURATION
// URB for the interfaces of InterfaceList, which ends with a NULL InterfaceDescriptor; each
// entry's Interface is pointed at its record in the URB. NULL when the list is empty or the
// pool is exhausted.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// Length in bytes of the interface (all its alternate settings and their descriptors) that
// starts at InterfaceDescriptor, bounded by BufferEnd.
ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd);

// Fills the structure that the caller provides, which must be valid, as a VOID routine has no way
// to report a failure.
VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);

#define USBDI_VERSION 0x00000600

ZE88_END_C
