// The USB kit values driver code relies on. This file only compiles: the host build checks the
// platform headers against these values and scripts/windows-compile checks the real kit's
// headers against the same ones, so the two agree.
#include <wdm.h>
#include <usb.h>
#include <usb100.h>
#include <usbdi.h>
#include <usbioctl.h>

#include <cstddef>

// Turns the numbers into compile-time conditions, so a header that disagrees stops the build with
// a message naming the group. The conditions cover class codes, request codes, port status bits,
// notification types and record sizes and offsets. The function at the end makes the compiler
// expand URB_FROM_IRP as well, which no constant check would do. Power and image share class code
// 0x06, so a switch cannot have a case for both.
static_assert(USB_DEVICE_CLASS_RESERVED == 0x00 && USB_DEVICE_CLASS_AUDIO == 0x01 &&
              USB_DEVICE_CLASS_COMMUNICATIONS == 0x02 && USB_DEVICE_CLASS_HUMAN_INTERFACE == 0x03 &&
              USB_DEVICE_CLASS_MONITOR == 0x04 && USB_DEVICE_CLASS_PHYSICAL_INTERFACE == 0x05 &&
              USB_DEVICE_CLASS_POWER == 0x06 && USB_DEVICE_CLASS_IMAGE == 0x06 && USB_DEVICE_CLASS_PRINTER == 0x07 &&
              USB_DEVICE_CLASS_STORAGE == 0x08 && USB_DEVICE_CLASS_HUB == 0x09 && USB_DEVICE_CLASS_CDC_DATA == 0x0A &&
              USB_DEVICE_CLASS_SMART_CARD == 0x0B && USB_DEVICE_CLASS_CONTENT_SECURITY == 0x0D &&
              USB_DEVICE_CLASS_VIDEO == 0x0E && USB_DEVICE_CLASS_PERSONAL_HEALTHCARE == 0x0F &&
              USB_DEVICE_CLASS_AUDIO_VIDEO == 0x10 && USB_DEVICE_CLASS_BILLBOARD == 0x11 &&
              USB_DEVICE_CLASS_DIAGNOSTIC_DEVICE == 0xDC && USB_DEVICE_CLASS_WIRELESS_CONTROLLER == 0xE0 &&
              USB_DEVICE_CLASS_MISCELLANEOUS == 0xEF && USB_DEVICE_CLASS_APPLICATION_SPECIFIC == 0xFE &&
              USB_DEVICE_CLASS_VENDOR_SPECIFIC == 0xFF,
              "device class codes");

// A code is the device type shifted left by 16, the function shifted left by 2, and the transfer
// method in the low two bits. 0x220003 is function 0 with method 3 (neither), while 0x220020 is
// function 8 with method 0 (buffered).
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003 && IOCTL_INTERNAL_USB_RESET_PORT == 0x220007 &&
              IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO == 0x22000F && IOCTL_INTERNAL_USB_GET_PORT_STATUS == 0x220013 &&
              IOCTL_INTERNAL_USB_ENABLE_PORT == 0x220017 && IOCTL_INTERNAL_USB_GET_HUB_COUNT == 0x22001B &&
              IOCTL_INTERNAL_USB_CYCLE_PORT == 0x22001F && IOCTL_INTERNAL_USB_GET_HUB_NAME == 0x220020 &&
              IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION == 0x220027 &&
              IOCTL_INTERNAL_USB_GET_BUS_INFO == 0x220420 && IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME == 0x220424 &&
              IOCTL_INTERNAL_USB_GET_BUSGUID_INFO == 0x220428 &&
              IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO == 0x22042C,
              "internal request codes");

// Some values repeat internal codes: 0x220420 is also IOCTL_INTERNAL_USB_GET_BUS_INFO. The IRP's
// major function tells them apart, so a dispatcher must not go by the code alone.
static_assert(IOCTL_USB_HCD_GET_STATS_1 == 0x2203FC && IOCTL_USB_DIAGNOSTIC_MODE_ON == 0x220400 &&
              IOCTL_USB_DIAGNOSTIC_MODE_OFF == 0x220404 && IOCTL_USB_GET_ROOT_HUB_NAME == 0x220408 &&
              IOCTL_USB_GET_NODE_INFORMATION == 0x220408 &&
              IOCTL_USB_GET_NODE_CONNECTION_INFORMATION == 0x22040C &&
              IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION == 0x220410 &&
              IOCTL_USB_GET_NODE_CONNECTION_NAME == 0x220414 && IOCTL_USB_DIAG_IGNORE_HUBS_ON == 0x220418 &&
              IOCTL_USB_DIAG_IGNORE_HUBS_OFF == 0x22041C &&
              IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME == 0x220420 &&
              IOCTL_GET_HCD_DRIVERKEY_NAME == 0x220424 && IOCTL_USB_HCD_GET_STATS_2 == 0x220428 &&
              IOCTL_USB_HCD_DISABLE_PORT == 0x220430 && IOCTL_USB_HCD_ENABLE_PORT == 0x220434,
              "user-mode request codes");

static_assert(USBD_PORT_ENABLED == 1 && USBD_PORT_CONNECTED == 2, "port status bits");
static_assert(EnumerationFailure == 0 && AcquireBusInfo == 5 && AcquireHubName == 6 && AcquireControllerName == 7,
              "notification types");
// The last field starts at 12 and takes 4 bytes, so the record ends at 16 with no tail padding.
static_assert(sizeof(USB_BUS_NOTIFICATION) == 16 && offsetof(USB_BUS_NOTIFICATION, ControllerNameLength) == 12,
              "bus information record");
// A 4-byte length and one 2-byte character make 6. Natural alignment would round this up to 8, so
// the check also holds the packing in place.
static_assert(sizeof(USB_HUB_NAME) == 6 && offsetof(USB_HUB_NAME, HubName) == 4, "hub name record");
// Two 8-byte pointers make 16, so this holds for 64-bit builds; with 4-byte pointers the size
// would be 8.
static_assert(sizeof(USB_IDLE_CALLBACK_INFO) == 16, "idle callback record");

// URB_FROM_IRP reads the URB from the current stack location.
PURB Ze88UrbOfRequest(PIRP irp);
// The macro yields the untyped first argument of the current stack location, hence the cast. A
// sender that has yet to pass the IRP down keeps its URB in the next location, which this does not
// read.
PURB Ze88UrbOfRequest(PIRP irp) { return static_cast<PURB>(URB_FROM_IRP(irp)); }
