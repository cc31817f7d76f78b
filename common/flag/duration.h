// Durations as written on the command line: a signed sequence of decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), such as "1m30s", "1.5h"
// or "-250ms"; "0" alone needs no unit. The text form is the one users already know from Go
// tools, so "90" (no unit) is an error rather than a guess at seconds.
//
// Pure functions: no state, no clock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result/result.h"

namespace corvane::flag {

using Duration = std::chrono::nanoseconds;

// Parses a duration; errors carry texts such as `time: missing unit in duration "90"`.
Result<Duration> ParseDuration(std::string_view text);

// The canonical text of a duration: "1m0s", "1h30m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace corvane::flag
