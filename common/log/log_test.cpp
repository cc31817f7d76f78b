/*
 * Checks the logging functions by the bytes they put on standard error. The LogTest fixture points
 * descriptor 2 at a temporary file; a test sets a level, logs, then calls captured(), which hands
 * back the text and empties the file, so the next read holds new output only. The fatal call runs
 * in a death test's child process instead, since it ends the process that makes it.
 */
#include "common/log/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::log {
namespace {

// A regex fragment, not literal text: whatever a test appends to it is read as a pattern too.
const char* const kPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Sends standard error into a private file for the fixture's lifetime.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    // mkstemp fills in the X's of path_ in place, so captured() and TearDown() find the file under
    // its final name.
    int fd = mkstemp(path_);
    ASSERT_GE(fd, 0);
    ASSERT_GE(dup2(fd, STDERR_FILENO), 0);
    close(fd);
    SetLevel(INFO);
  }
  void TearDown() override {
    SetLevel(INFO);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    unlink(path_);
  }
  // Everything written so far; reading resets the capture.
  std::string captured() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (truncate(path_, 0) != 0) ADD_FAILURE() << "truncate";
    // Truncating does not move the write offset of descriptor 2; without the seek the next line
    // would land at the old offset, behind a run of zero bytes.
    lseek(STDERR_FILENO, 0, SEEK_SET);
    return s.str();
  }

 private:
  char path_[32] = "/tmp/corvane_log_test_XXXXXX";
  int saved_ = -1;
};

TEST_F(LogTest, LevelFilterWritesAMessageAtOrAboveTheCurrentLevel) {
  const LogLevel levels[] = {DEBUG, INFO, WARN, ERROR, NONE};
  for (LogLevel current : levels) {
    SetLevel(current);
    EXPECT_EQ(level(), current);
    Debugf("d");
    Infof("i");
    Warnf("w");
    Errorf("e");
    std::string got = captured();
    std::string written;
    for (const char* m : {"d", "i", "w", "e"}) {
      if (std::regex_search(got, std::regex(std::string(kPrefix) + m + "\n"))) written += m;
    }
    // The level's number serves as an offset into the letters, so the enum must count up from
    // DEBUG at 0: WARN at 2 leaves "we" and NONE at 4 leaves "".
    const std::string want = std::string("diwe").substr(static_cast<std::size_t>(current));
    EXPECT_EQ(written, want) << "at level " << LevelName(current);
  }
}

TEST_F(LogTest, LineIsLocalDateTimeBlankMessageNewline) {
  std::time_t before = std::time(nullptr);
  Infof("hello {} {}", 42, "world");
  std::time_t after = std::time(nullptr);
  std::string got = captured();
  ASSERT_TRUE(std::regex_match(got, std::regex(std::string(kPrefix) + "hello 42 world\n"))) << got;

  // The prefix is the local time of the call, fields in year/month/day order.
  std::tm parsed{};
  ASSERT_NE(strptime(got.c_str(), "%Y/%m/%d %H:%M:%S", &parsed), nullptr);
  // With -1 mktime works out daylight saving itself; the 0 from initialisation could put a summer
  // time off by an hour.
  parsed.tm_isdst = -1;
  std::time_t stamped = std::mktime(&parsed);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST_F(LogTest, NewlineIsAddedOnlyWhenMissing) {
  // Only the last character decides: "two\n\n" keeps both newlines and gains none, while an inner
  // newline does not count.
  const struct {
    const char* message;
    const char* line_tail;
  } cases[] = {
      {"plain", "plain\n"}, {"ends in newline\n", "ends in newline\n"}, {"two\n\n", "two\n\n"},
      {"", "\n"},           {"inner\nline", "inner\nline\n"},
  };
  for (const auto& c : cases) {
    Infof("{}", c.message);
    std::string got = captured();
    std::string want_re = std::string(kPrefix) + c.line_tail;
    EXPECT_TRUE(std::regex_match(got, std::regex(want_re))) << "[" << got << "]";
  }
}

TEST_F(LogTest, AccessLineShowsOutboundNetworkProcessTarget) {
  // The fourth argument, the source address, does not appear in the line, and an empty outbound
  // still prints its brackets.
  Access("curl", "", "tcp", "10.255.0.2:50000", "tcp:example.com:443");
  Access("unknown process", "proxy", "udp", "10.255.0.2:5353", "udp:1.1.1.1:53");
  EXPECT_TRUE(std::regex_match(
      captured(), std::regex(std::string(kPrefix) + R"(\[\] \[tcp\] \[curl\] tcp:example\.com:443\n)" + kPrefix +
                             R"(\[proxy\] \[udp\] \[unknown process\] udp:1\.1\.1\.1:53\n)")));
  SetLevel(WARN);
  Access("curl", "", "tcp", "", "tcp:example.com:443");
  EXPECT_EQ(captured(), "");
}

TEST(LogLevelNames, ParseInAnyCaseAndRoundTrip) {
  for (LogLevel l : {DEBUG, INFO, WARN, ERROR, NONE}) {
    std::string name(LevelName(l));
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed = upper.substr(0, 1) + name.substr(1);
    for (const std::string& n : {name, upper, mixed}) {
      auto parsed = ParseLevel(n);
      ASSERT_TRUE(parsed) << n;
      EXPECT_EQ(*parsed, l) << n;
    }
  }
  // Near misses must fail: a longer word, surrounding blanks and the level's number are not names.
  for (const char* bad : {"verbose", "", "warning", " info", "0"}) EXPECT_FALSE(ParseLevel(bad)) << bad;
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(300, 'x');
  {
    // A jthread joins when destroyed, so the end of this block waits for every writer before the
    // capture is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) Infof("t{} {} {}", t, payload, i);
      });
    }
  }
  std::stringstream lines(captured());
  std::regex whole(std::string(kPrefix) + "t[0-9] x{300} [0-9]+");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  // The pattern catches torn lines; the count, 8 * 200 = 1600, catches lost ones.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogDeathTest, FatalfWritesEvenAtNoneAndExitsOne) {
  EXPECT_EXIT(
      {
        SetLevel(NONE);
        Fatalf("failed to open tun device: {}", "no such device");
      },
      ::testing::ExitedWithCode(1), std::string("^") + kPrefix + "failed to open tun device: no such device\n$");
}

}  // namespace
}  // namespace corvane::log
