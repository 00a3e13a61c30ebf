// Units of the virtual clock. Every time in the simulation is a count of 100 ns units, as the
// kernel counts them.
#pragma once

#include <cstdint>

namespace sim {

using Duration = int64_t;  // 100 ns units
using Time = int64_t;      // interrupt time: 100 ns units since boot

inline constexpr Duration kMicrosecond = 10;
inline constexpr Duration kMillisecond = 10'000;
inline constexpr Duration kSecond = 10'000'000;

constexpr Duration Microseconds(int64_t n) { return n * kMicrosecond; }
constexpr Duration Milliseconds(int64_t n) { return n * kMillisecond; }
constexpr Duration Seconds(int64_t n) { return n * kSecond; }

// The clock interrupt period (KeQueryTimeIncrement): 15.625 ms.
inline constexpr Duration kTimeIncrement = 156'250;
// Interrupt time at boot: a whole number of ticks, so tick boundaries fall on multiples of the
// increment.
inline constexpr Time kBootInterruptTime = 64 * kTimeIncrement;
// System time (100 ns since 1601) when the interrupt time is zero: 15 January 2024 09:00 UTC.
inline constexpr int64_t kSystemTimeAtZero = 133'497'828'000'000'000;

}  // namespace sim
