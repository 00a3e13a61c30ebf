// The USB driver interface of older kits: the URB interface and the internal requests in one.
#pragma once

#include "usb.h"
#include "usbioctl.h"
