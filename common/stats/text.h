// The text forms the statistics pages use: durations, grouped digits, RFC 3339 times and the
// HTML and JSON escapes. Pure functions; they append to `out` so a page is built in one string.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/stats/session.h"

namespace corvane::stats {

// "0s", "153ms", "1.234s", "1m5s", "2h0m7s" (the daemon's one duration text, common/flag).
void AppendDuration(std::string& out, std::chrono::nanoseconds d);
std::string DurationText(std::chrono::nanoseconds d);

// d rounded to a multiple of m, halves away from zero.
std::chrono::nanoseconds Round(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

// 1234567 as "1,234,567".
void AppendGrouped(std::string& out, std::int64_t v);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) in the local zone ("Z" for
// UTC); `zero` writes year 1, January 1, 00:00:00 UTC.
void AppendRFC3339(std::string& out, Time t);
void AppendZeroTime(std::string& out);

// &, <, >, " and ' as character references.
void AppendHTMLEscaped(std::string& out, std::string_view s);

// A JSON string with its quotes: <, > and & as \u003c, \u003e and \u0026, U+2028 and U+2029
// escaped, bytes that are not UTF-8 as U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace corvane::stats
