// The engine's process-wide pseudo-random generator, seeded from the clock at start.
//
// For choices that need no secrecy (which user, which alternative ID, time-stamp jitter,
// padding lengths). Thread-safe. Never use it for keys or anything a peer must not guess:
// those come from the cryptographic generator (engine/common/crypto).
#pragma once

#include <cstdint>

namespace ondrix::common::dice {

// A value in [0, n); 0 when n is 0.
uint32_t Roll(uint32_t n);

// A value in [from, from + n).
inline int64_t RollRange(int64_t from, uint32_t n) { return from + static_cast<int64_t>(Roll(n)); }

}  // namespace ondrix::common::dice
