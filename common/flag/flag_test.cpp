/*
 * Exercises FlagSet through a fixed set of options covering its four value types. The table tests
 * build a fresh set per case, parse one command line and compare the cells, the leftover words or
 * the error text. Further tests fix the help request, the exact usage listing and, in child
 * processes, the two paths that end the process.
 */
#include "common/flag/flag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::flag {
namespace {

using namespace std::chrono_literals;

// A small option set of every type, as the daemon registers them.
struct Options {
  // Must stay the first member: the initializers below run in declaration order and call into it.
  // The pointers they store refer to cells owned by this set, so they are valid as long as the
  // Options object.
  FlagSet set{"corvane"};
  bool* relay = set.Bool("relayICMP", false, "Relay ICMP packets");
  bool* on = set.Bool("on", true, "A bool that defaults to true");
  std::string* tun = set.String("tunName", "tun1", "TUN interface name");
  std::string* dir = set.String("cacheDir", "", "Cache directory");
  std::int64_t* delay = set.Int64("delayICMP", 10, "Delay in milliseconds");
  Duration* timeout = set.DurationVar("udpTimeout", 60s, "UDP session timeout");
};

// Parsing an empty list must succeed and leave the cells untouched, so the values seen here are
// the registered defaults.
TEST(FlagSet, DefaultsHoldUntilParsed) {
  Options o;
  ASSERT_TRUE(o.set.Parse(std::vector<std::string>{}));
  EXPECT_FALSE(*o.relay);
  EXPECT_TRUE(*o.on);
  EXPECT_EQ(*o.tun, "tun1");
  EXPECT_EQ(*o.dir, "");
  EXPECT_EQ(*o.delay, 10);
  EXPECT_EQ(*o.timeout, 60s);
  EXPECT_TRUE(o.set.args().empty());
}

// Each row gives the complete expected state, not just the option it sets, so a value that lands
// in the wrong cell also fails the case. The directory option is the one not compared.
TEST(FlagSet, AcceptsEverySyntaxForm) {
  const struct {
    std::vector<std::string> words;
    bool relay;
    bool on;
    std::string tun;
    std::int64_t delay;
    Duration timeout;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-relayICMP"}, true, true, "tun1", 10, 60s, {}},
      {{"--relayICMP"}, true, true, "tun1", 10, 60s, {}},
      {{"-relayICMP=true", "-on=false"}, true, false, "tun1", 10, 60s, {}},
      {{"-relayICMP=1", "-on=F"}, true, false, "tun1", 10, 60s, {}},
      {{"-tunName", "utun7"}, false, true, "utun7", 10, 60s, {}},
      {{"-tunName=utun7"}, false, true, "utun7", 10, 60s, {}},
      {{"--tunName=a=b"}, false, true, "a=b", 10, 60s, {}},
      {{"-tunName="}, false, true, "", 10, 60s, {}},
      // The value of a text option is the next word even when it starts with a dash.
      {{"-tunName", "-relayICMP"}, false, true, "-relayICMP", 10, 60s, {}},
      {{"-delayICMP", "0"}, false, true, "tun1", 0, 60s, {}},
      {{"-delayICMP=-5"}, false, true, "tun1", -5, 60s, {}},
      {{"-delayICMP", "+7"}, false, true, "tun1", 7, 60s, {}},
      {{"-delayICMP=9223372036854775807"}, false, true, "tun1", INT64_MAX, 60s, {}},
      {{"-delayICMP=-9223372036854775808"}, false, true, "tun1", INT64_MIN, 60s, {}},
      {{"-udpTimeout", "1m30s"}, false, true, "tun1", 10, 90s, {}},
      {{"-udpTimeout=250ms"}, false, true, "tun1", 10, 250ms, {}},
      // The last of repeated options wins.
      {{"-delayICMP", "1", "-delayICMP", "2"}, false, true, "tun1", 2, 60s, {}},
      // Parsing stops at the first non-option word or after "--", which is dropped.
      {{"-relayICMP", "run", "-tunName", "x"}, true, true, "tun1", 10, 60s, {"run", "-tunName", "x"}},
      {{"-relayICMP", "--", "-tunName", "x"}, true, true, "tun1", 10, 60s, {"-tunName", "x"}},
      {{"-", "-relayICMP"}, false, true, "tun1", 10, 60s, {"-", "-relayICMP"}},
      // A bool takes no separate value word: "false" ends the options.
      {{"-relayICMP", "false", "-delayICMP", "3"}, true, true, "tun1", 10, 60s, {"false", "-delayICMP", "3"}},
  };
  for (const auto& c : cases) {
    // A new set per case keeps values from one command line out of the next, since Parse does not
    // reset cells to their defaults.
    Options o;
    auto parsed = o.set.Parse(c.words);
    // Streaming words[0] relies on the rows having at least one word; the empty command line is
    // covered by the defaults test.
    ASSERT_TRUE(parsed) << c.words[0] << ": " << parsed.error().text();
    EXPECT_EQ(*o.relay, c.relay) << c.words[0];
    EXPECT_EQ(*o.on, c.on) << c.words[0];
    EXPECT_EQ(*o.tun, c.tun) << c.words[0];
    EXPECT_EQ(*o.delay, c.delay) << c.words[0];
    EXPECT_EQ(*o.timeout, c.timeout) << c.words[0];
    EXPECT_EQ(o.set.args(), c.rest) << c.words[0];
  }
}

// Unknown names are reported with one dash and without their value, so "--nope=1" gives "-nope",
// while syntax errors quote the whole word. Names are case-sensitive. "-tunName" at the end lacks
// an argument, whereas "-delayICMP=" has an empty one, which then fails as a number.
TEST(FlagSet, RejectsMalformedCommandLines) {
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"-proxyServer", "1.2.3.4:1"}, "flag provided but not defined: -proxyServer"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-RelayICMP"}, "flag provided but not defined: -RelayICMP"},
      {{"---relayICMP"}, "bad flag syntax: ---relayICMP"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-tunName"}, "flag needs an argument: -tunName"},
      {{"-relayICMP=yes"}, "invalid boolean value \"yes\" for -relayICMP: parse error"},
      {{"-relayICMP="}, "invalid boolean value \"\" for -relayICMP: parse error"},
      {{"-delayICMP", "ten"}, "invalid value \"ten\" for flag -delayICMP: parse error"},
      {{"-delayICMP", "0x10"}, "invalid value \"0x10\" for flag -delayICMP: parse error"},
      {{"-delayICMP", "1.5"}, "invalid value \"1.5\" for flag -delayICMP: parse error"},
      {{"-delayICMP="}, "invalid value \"\" for flag -delayICMP: parse error"},
      {{"-delayICMP", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -delayICMP: value out of range"},
      {{"-udpTimeout", "90"}, "invalid value \"90\" for flag -udpTimeout: time: missing unit in duration \"90\""},
      // An error after good options still fails the whole command line.
      {{"-relayICMP", "-tunName", "x", "-bogus"}, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    Options o;
    auto parsed = o.set.Parse(c.words);
    ASSERT_FALSE(parsed) << c.words[0];
    EXPECT_EQ(parsed.error().text(), c.error);
    // Ordinary failures must not carry the help kind, or ParseOrExit would leave out their error
    // line.
    EXPECT_FALSE(parsed.error().is(ErrHelp())) << c.words[0];
  }
}

TEST(FlagSet, HelpNamesAreAHelpRequestUnlessRegistered) {
  // "-h=1" counts as well, because the value is cut off before the name is looked up.
  for (const char* word : {"-h", "-help", "--help", "--h", "-h=1"}) {
    Options o;
    auto parsed = o.set.Parse(std::vector<std::string>{word});
    ASSERT_FALSE(parsed) << word;
    EXPECT_TRUE(parsed.error().is(ErrHelp())) << word;
  }
  // Once h is registered the lookup finds it, so the same word sets the bool and Parse succeeds.
  FlagSet own("x");
  bool* h = own.Bool("h", false, "a real option named h");
  ASSERT_TRUE(own.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(*h);
}

// The options are registered in a different order from the one expected here; the sorting comes
// from the map keyed by name. The relayICMP and cacheDir entries show no default because theirs
// are zero values.
TEST(FlagSet, UsageListsEveryOptionInNameOrderWithTypeHelpAndDefault) {
  Options o;
  EXPECT_EQ(o.set.Usage(),
            "Usage of corvane:\n"
            "  -cacheDir string\n"
            "    \tCache directory\n"
            "  -delayICMP int\n"
            "    \tDelay in milliseconds (default 10)\n"
            "  -on bool\n"
            "    \tA bool that defaults to true (default true)\n"
            "  -relayICMP bool\n"
            "    \tRelay ICMP packets\n"
            "  -tunName string\n"
            "    \tTUN interface name (default \"tun1\")\n"
            "  -udpTimeout duration\n"
            "    \tUDP session timeout (default 1m0s)\n");
}

// The second help line must get the same indent as the first. The default holds quotes and a
// backslash, which come out escaped inside the surrounding quotes.
TEST(FlagSet, UsageQuotesDefaultsAndIndentsMultiLineHelp) {
  FlagSet set("p");
  set.String("s", "a \"b\"\\", "first\nsecond");
  EXPECT_EQ(set.Usage(),
            "Usage of p:\n"
            "  -s string\n"
            "    \tfirst\n"
            "    \tsecond (default \"a \\\"b\\\"\\\\\")\n");
}

TEST(FlagSetDeathTest, ParseOrExitPrintsTheErrorAndUsageAndExitsTwo) {
  const char* bad[] = {"corvane", "-nope"};
  // The statement runs in a child process, so its exit does not end the test run. The pattern is
  // matched against the child's standard error, and the leading ^ requires the error line to come
  // first.
  EXPECT_EXIT(
      {
        Options o;
        o.set.ParseOrExit(2, bad);
      },
      testing::ExitedWithCode(2), "^flag provided but not defined: -nope\nUsage of corvane:\n  -cacheDir string\n");
  const char* help[] = {"corvane", "-help"};
  // Here ^ proves that a help request prints no error line ahead of the listing, although the
  // status is still 2.
  EXPECT_EXIT(
      {
        Options o;
        o.set.ParseOrExit(2, help);
      },
      testing::ExitedWithCode(2), "^Usage of corvane:\n");
}

// The second registration uses another type on purpose: the clash is decided by name alone.
TEST(FlagSetDeathTest, RegisteringANameTwiceAborts) {
  EXPECT_DEATH(
      {
        FlagSet set("p");
        set.Bool("x", false, "");
        set.Int64("x", 0, "");
      },
      "flag redefined: x");
}

}  // namespace
}  // namespace corvane::flag
