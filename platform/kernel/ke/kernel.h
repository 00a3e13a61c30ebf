// Shared helpers of the kernel's own routines (ke/, ex/): the running thread, the machine, and
// the checks the verifier makes at every wait. Not for driver code.
#pragma once

#include <wdm/ke.h>

#include <optional>
#include <string>

#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sim/scheduler.h"
#include "platform/kernel/sim/verifier.h"

namespace ke {

inline sim::Machine& M() { return sim::Machine::Require(); }
inline sim::Scheduler& S() { return sim::Machine::Require().scheduler(); }
inline sim::Thread& T() { return sim::Scheduler::Require(); }

std::string Hex(const void* p);

// The deadline of a kernel time-out: nullopt for none (NULL), the interrupt time otherwise.
std::optional<sim::Time> DeadlineOf(const LARGE_INTEGER* timeout);

// Checks a wait about to be made by the running thread: a non-zero time-out above APC_LEVEL, or
// with a spin lock held, is reported and the wait is turned into a test (deadline now), since
// blocking there would stall a processor. `what` names the routine.
void CheckWait(const char* what, const LARGE_INTEGER* timeout, std::optional<sim::Time>& deadline);

// Reports (rule irql-mismatch) when the running thread's IRQL is above `highest`.
bool CheckIrqlAtMost(const char* what, KIRQL highest);

}  // namespace ke
