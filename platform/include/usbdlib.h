// The routines of the USB driver library (usbd.sys exports) that parse descriptors and build
// selection requests, and the UsbBuild* macros that fill the common URBs.
#pragma once

#include "usb.h"

ZE88_BEGIN_C

typedef struct _USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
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

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL, \
                                               transferBufferLength, transferFlags, link)                \
  do {                                                                                                   \
    (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                  \
    (urb)->UrbHeader.Length = (length);                                                                  \
    (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                          \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                      \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                            \
    (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                                  \
    (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                    \
    (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                   \
  } while (0)

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                          \
  do {                                                                                                       \
    (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                      \
    (urb)->UrbHeader.Length = (length);                                                                      \
    (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                         \
    (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                               \
    (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                     \
    (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                     \
    (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                             \
    (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                             \
    (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                      \
  } while (0)

#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link)        \
  do {                                                                                         \
    (urb)->UrbHeader.Function = (op);                                                          \
    (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);                  \
    (urb)->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);                   \
    (urb)->UrbControlGetStatusRequest.TransferBufferMDL = (transferBufferMDL);                 \
    (urb)->UrbControlGetStatusRequest.TransferBuffer = (transferBuffer);                       \
    (urb)->UrbControlGetStatusRequest.Index = (index);                                         \
    (urb)->UrbControlGetStatusRequest.UrbLink = (link);                                        \
  } while (0)

#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link)         \
  do {                                                                      \
    (urb)->UrbHeader.Function = (op);                                       \
    (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);  \
    (urb)->UrbControlFeatureRequest.FeatureSelector = (featureSelector);    \
    (urb)->UrbControlFeatureRequest.Index = (index);                        \
    (urb)->UrbControlFeatureRequest.UrbLink = (link);                       \
  } while (0)

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)       \
  do {                                                                               \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                   \
    (urb)->UrbHeader.Length = (length);                                              \
    (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
  } while (0)

#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting) \
  do {                                                                                                    \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                                            \
    (urb)->UrbHeader.Length = (length);                                                                   \
    (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);                            \
    (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);                              \
    (urb)->UrbSelectInterface.Interface.Length =                                                          \
        (USHORT)((length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE));               \
    (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);                                \
  } while (0)

#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index, \
                              transferBuffer, transferBufferMDL, transferBufferLength, link)          \
  do {                                                                                              \
    (urb)->UrbHeader.Function = (cmd);                                                              \
    (urb)->UrbHeader.Length = (length);                                                             \
    (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);              \
    (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                    \
    (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                          \
    (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);                   \
    (urb)->UrbControlVendorClassRequest.Request = (request);                                        \
    (urb)->UrbControlVendorClassRequest.Value = (value);                                            \
    (urb)->UrbControlVendorClassRequest.Index = (index);                                            \
    (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                            \
    (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                           \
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

VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);

#define USBDI_VERSION 0x00000600

ZE88_END_C
