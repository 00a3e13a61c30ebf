// (being written)
#pragma once
#include "../ntdef.h"
#include "../ntstatus.h"

// Which of a device's registry keys IoOpenDeviceRegistryKey opens.
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
