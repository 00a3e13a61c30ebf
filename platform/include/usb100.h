// Chapter 9 descriptors of USB 1.x; one definition lives in <usbspec.h>.
#pragma once
#include "usbspec.h"
