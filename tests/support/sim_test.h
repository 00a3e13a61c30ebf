// The fixture of every simulation test: a fresh machine, finished at the end of the test, and a
// failure for every verifier violation the test did not take itself.
#pragma once

#include <gtest/gtest.h>
#include "platform/kernel/sim/machine.h"
