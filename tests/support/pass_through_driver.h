// A function driver of the least kind for tests and benchmarks: it passes every request to the
// device below, succeeds surprise removal and removal, and at removal detaches and deletes its
// device. It tells a test the PnP minors it saw and the device it made last.
#pragma once

#include <wdm.h>

#include <vector>

namespace sim::test {

struct PassThroughWatch {
  std::vector<UCHAR> minors;     // every PnP minor the driver saw, in order
  PDEVICE_OBJECT top = nullptr;  // the device it made last; null again once that one is removed
};

// The driver's entry: register it under any name with PnpManager::RegisterDriver.
NTSTATUS PassThroughDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// What the driver saw, shared by every device it drives; a test clears it in its set-up.
PassThroughWatch& PassThroughWatched();

}  // namespace sim::test
