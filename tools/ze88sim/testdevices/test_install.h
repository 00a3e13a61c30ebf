// Puts the test devices' drivers on a machine: the bus driver for the test bus on the root
// enumerator, and the recording function driver for the bus's children.
#pragma once

#include "platform/kernel/sim/pnp.h"
#include "tools/ze88sim/testdevices/test_drivers.h"

namespace pnptest {

inline void InstallTestDrivers(sim::PnpManager& pnp) {
  pnp.RegisterDriver(u"testbus", BusDriverEntry);
  pnp.RegisterDriver(u"testfn", FunctionDriverEntry);
  pnp.Install({u"ROOT\\TESTBUS", u"testbus", sim::kClassGuidSystem, u"System", {}});
  pnp.Install({u"TESTBUS\\CHILD", u"testfn", sim::kClassGuidPorts, u"Ports", {}});
}

}  // namespace pnptest
