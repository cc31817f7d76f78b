/*
 * Checks the text helpers against tables of inputs and exact expected strings. Each appending case
 * starts from an empty string, so the comparison sees only what that one call wrote. The time
 * cases switch the process-wide TZ variable through a fixture, which restores it afterwards so
 * that other tests in the same process are not affected.
 */
#include "common/stats/text.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace corvane::stats {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(DurationText, Forms) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {153ms, "153ms"},
      {1ms, "1ms"},
      {999ms, "999ms"},
      {45s, "45s"},
      {1234ms, "1.234s"},
      {1500ms, "1.5s"},
      {65s, "1m5s"},
      {60s, "1m0s"},
      {2h + 7s, "2h0m7s"},
      {26h + 3min + 4s, "26h3m4s"},
      {1500us, "1.5ms"},
      {1us, "1\u00b5s"},
      {7ns, "7ns"},
      {nanoseconds(1000000001), "1.000000001s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text) << c.d.count();
}

// The pairs sit just below and exactly on the half, on both sides of zero, because Round handles
// negative durations in a separate branch.
TEST(DurationText, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(Round(1499ms, 1s), 1s);
  EXPECT_EQ(Round(1500ms, 1s), 2s);
  EXPECT_EQ(Round(-1500ms, 1s), -2s);
  EXPECT_EQ(Round(-1499ms, 1s), -1s);
  EXPECT_EQ(Round(153499us, 1ms), 153ms);
  EXPECT_EQ(Round(153500us, 1ms), 154ms);
  EXPECT_EQ(Round(0ns, 1ms), 0ns);
}

// 999 and 1000 mark where the first comma appears, 100000 checks that a full leading group gets no
// comma in front, and INT64_MIN has no positive int64_t counterpart.
TEST(Grouped, EnglishDigitGrouping) {
  struct Case {
    std::int64_t v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {-1234567, "-1,234,567"},
      {100000, "100,000"},
      {5368709120, "5,368,709,120"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) {
    std::string s;
    AppendGrouped(s, c.v);
    EXPECT_EQ(s, c.text);
  }
}

// Runs with TZ set to `zone` and puts the old one back.
class ZoneTest : public ::testing::Test {
 protected:
  void Use(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r need not reread TZ by itself, so the change is applied explicitly.
    tzset();
  }
  // An unset variable is removed again rather than set to an empty string, which would be a
  // different setting.
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Read when the fixture is constructed, before Use can change TZ. The value is copied because a
  // later setenv may invalidate the pointer from getenv.
  std::optional<std::string> old_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// The cast to Clock::duration drops whatever the clock cannot hold, so the case ending in one
// nanosecond needs a clock with nanosecond ticks.
Time At(std::int64_t unix_ns) { return Time(std::chrono::duration_cast<Clock::duration>(nanoseconds(unix_ns))); }

// POSIX TZ strings count west as positive, so CET-1 is one hour ahead of UTC and 3:30 is behind
// it. The November and July instants fall on either side of the summer time rule.
TEST_F(ZoneTest, RFC3339InTheLocalZone) {
  struct Case {
    const char* zone;
    std::int64_t unix_ns;
    const char* text;
  } cases[] = {
      {"UTC", 1700000000000000000, "2023-11-14T22:13:20Z"},
      {"UTC", 1700000000120000000, "2023-11-14T22:13:20.12Z"},
      {"UTC", 1700000000000000001, "2023-11-14T22:13:20.000000001Z"},
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1700000000500000000, "2023-11-14T23:13:20.5+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1690000000000000000, "2023-07-22T06:26:40+02:00"},
      {"<-0330>3:30", 1700000000000000000, "2023-11-14T18:43:20-03:30"},
  };
  for (const auto& c : cases) {
    Use(c.zone);
    std::string s;
    AppendRFC3339(s, At(c.unix_ns));
    EXPECT_EQ(s, c.text) << c.zone;
  }
  std::string zero;
  AppendZeroTime(zero);
  EXPECT_EQ(zero, "0001-01-01T00:00:00Z");
}

TEST(Escapes, HTML) {
  std::string s;
  AppendHTMLEscaped(s, R"(<script>alert("x")</script> & 'y' ok)");
  EXPECT_EQ(s, "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; &#39;y&#39; ok");
}

// The inputs include a lone 0xff, a lead byte cut off by the end of the string, and valid two-,
// three- and four-byte sequences that must come through unchanged.
TEST(Escapes, JSON) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r\x01", R"("tab\tnl\ncr\r\u0001")"},
      {"caf\xc3\xa9 \xe2\x86\xa3 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x86\xa3 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string s;
    AppendJSONString(s, c.in);
    EXPECT_EQ(s, c.out);
  }
}

}  // namespace
}  // namespace corvane::stats
