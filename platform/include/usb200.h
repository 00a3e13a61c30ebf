// Chapter 9 descriptors of USB 2.0; one definition lives in <usbspec.h>.
#pragma once
#include "usbspec.h"
