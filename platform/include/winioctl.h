// Device types and I/O control codes for applications (the same definitions drivers see).
#pragma once

#include "devioctl.h"
