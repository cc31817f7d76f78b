/*
 * Converts between duration text and a nanosecond count. ParseDuration takes an optional sign,
 * then reads number and unit pairs from the left and sums them in an unsigned total that gets its
 * sign only at the end. FormatDuration works on the magnitude too: below one second it picks a
 * single unit, otherwise it splits off seconds, minutes and hours and puts the sign in front last.
 */
#include "common/flag/duration.h"
#include "common/flag/quote.h"

#include <cstdint>

#include <fmt/format.h>

namespace corvane::flag {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value

// Zero means an unknown unit; the caller tests for it before dividing by the result.
std::uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // Unicode has two look-alike letters here, the micro sign and the Greek mu; both are accepted.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The fraction digits of v / 10^prec without trailing zeros, with its dot; empty when zero.
// Returns the integer part through v.
std::string fraction(std::uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    // Digits come lowest first, so zeros are dropped until the first other digit. For v = 1500000
    // and prec = 6, five zeros are skipped, 5 is kept, and v ends as 1.
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return Fail("time: invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part; more digits than fit is an overflow, not a silent wrap.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so that whole * 10 cannot wrap.
      if (whole > (kLimit - 1) / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what a 64-bit value holds only lose precision.
    std::uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Surplus digits are still consumed, or the unit scan below would start in the middle of
        // the number.
        if (overflow) continue;
        const std::uint64_t next =
            frac > (kLimit - 1) / 10 ? kLimit + 1 : frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      has_frac = j > 0;
      s.remove_prefix(j);
    }
    if (!has_whole && !has_frac) return invalid();

    // The unit runs to the next digit or dot: "1m30s" yields "m" first, while "1m-30s" yields
    // "m-", an unknown unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Fail("time: missing unit in duration " + Quote(text));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const std::uint64_t unit = unitNanos(unit_text);
    if (unit == 0) {
      return Fail("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(text));
    }
    if (whole > kLimit / unit) return invalid();
    std::uint64_t v = whole * unit;
    if (frac > 0) {
      // For "1.25h" frac is 25 and scale 100, which adds 900 seconds; anything below a nanosecond
      // is cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negated while unsigned, so a total of 2^63 becomes the most negative value, which has no
  // positive counterpart.
  if (negative) return Duration{static_cast<std::int64_t>(0 - total)};
  if (total > kLimit - 1) return invalid();
  return Duration{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(Duration d) {
  const std::int64_t count = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(count);
  const bool negative = count < 0;
  if (negative) u = 0 - u;

  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    std::string unit;
    int prec = 0;
    if (u < 1'000) {
      unit = "ns";
    } else if (u < 1'000'000) {
      unit = "\u00b5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    // Must come before the format call because it reduces u to the integer part: 1500 with prec 3
    // gives ".5" and leaves 1, hence "1.5µs".
    std::string frac = fraction(u, prec);
    out = fmt::format("{}{}{}", u, frac, unit);
  } else {
    // For 5400 seconds u becomes 5400, then 90, then 1, and the text grows leftwards: "0s",
    // "30m0s", "1h30m0s". Hours are not split further.
    std::string frac = fraction(u, 9);
    out = fmt::format("{}{}s", u % 60, frac);
    u /= 60;
    if (u > 0) {
      out = fmt::format("{}m", u % 60) + out;
      u /= 60;
      if (u > 0) out = fmt::format("{}h", u) + out;
    }
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

}  // namespace corvane::flag
