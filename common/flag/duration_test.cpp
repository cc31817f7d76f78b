/*
 * Checks ParseDuration and FormatDuration against tables of text and value pairs, then feeds
 * formatted values back through the parser. The accepted and rejected tables meet at the limits of
 * the signed 64-bit nanosecond count, and the rejected one also fixes the exact error text.
 */
#include "common/flag/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::flag {
namespace {

using namespace std::chrono_literals;

// The last two rows are the extremes of the range: the negative one has a magnitude one larger
// than the positive one, so it parses only together with its sign.
TEST(ParseDuration, AcceptsUnitsCompositesFractionsAndSigns) {
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5ns", 5ns},
      {"7us", 7us},
      {"7\u00b5s", 7us},
      {"12ms", 12ms},
      {"60s", 60s},
      {"2m", 2min},
      {"3h", 3h},
      {"1m30s", 90s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"+2s", 2s},
      {"-1m30s", -90s},
      {"1.000000001s", 1s + 1ns},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Three rows fail on range, not syntax: one nanosecond past the maximum, 3000000h against a limit
// of about 2562047h, and a number too long for 64 bits.
TEST(ParseDuration, RejectsMalformedTextWithItsReason) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"90", "time: missing unit in duration \"90\""},
      {"1m30", "time: missing unit in duration \"1m30\""},
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(FormatDuration, UsesTheCanonicalForm) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-90s, "-1m30s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// The explicit list type converts the mixed chrono literals to Duration, so one loop can cover
// them along with both extremes.
TEST(FormatDuration, RoundTripsThroughParse) {
  for (Duration d :
       std::initializer_list<Duration>{1ns, 999us, 61s + 5ms, 25h, -3ms, Duration::max(), Duration::min()}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace corvane::flag
