#include "common/process/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

namespace corvane::process {
namespace {

using namespace std::chrono_literals;

// A signal set of /proc/<child>/status as the child itself reads it, limited to the standard
// signals 1-31 (the C library keeps two real-time signals of its own ignored).
unsigned long long child_signal_set(const std::string& field) {
  auto r = RunChild({"grep", "^" + field + ":", "/proc/self/status"});
  EXPECT_TRUE(r) << r.error().text();
  if (!r || r->output.size() <= field.size() + 1) return ~0ull;
  return std::stoull(r->output.substr(field.size() + 1), nullptr, 16) & 0x7fffffffull;
}

TEST(Process, CollectsOutputAndReportsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> args;
    bool combine;
    std::string output;
    std::string failure;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo configured"}, false, "configured\n", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, false, "out\n", "exit status 3"},
      {{"sh", "-c", "echo err >&2; exit 2"}, true, "err\n", "exit status 2"},
      {{"sh", "-c", "kill -KILL $$"}, false, "", "signal: Killed"},
  };
  for (const Case& c : cases) {
    auto r = RunChild(c.args, {.combine_stderr = c.combine});
    ASSERT_TRUE(r) << c.args.back() << ": " << r.error().text();
    EXPECT_EQ(r->output, c.output) << c.args.back();
    EXPECT_EQ(r->failure, c.failure) << c.args.back();
  }
  auto missing = RunChild({"corvane-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec: \"corvane-no-such-program\": No such file or directory");
}

TEST(Process, TheChildStartsWithNoSignalBlockedOrIgnored) {
  // What the daemon does for its own signal handling: the termination signals blocked in every
  // thread, SIGPIPE ignored.
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
    EXPECT_EQ(child_signal_set("SigBlk"), 0u);
    EXPECT_EQ(child_signal_set("SigIgn"), 0u);
    // And so a child can be ended by SIGTERM, as a stuck lookup must be.
    auto start = std::chrono::steady_clock::now();
    auto r = RunChild({"sh", "-c", "kill -TERM $$; sleep 5"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->failure, "signal: Terminated");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    sigaction(SIGPIPE, &before, nullptr);
  }).join();
}

TEST(Process, AChildPastItsTimeLimitIsKilledWithWhatItStarted) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output pipe open after the shell itself is gone.
  auto r = RunChild({"sh", "-c", "echo started; sleep 30 & sleep 30"}, {.time_limit = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kTimedOut);
  EXPECT_EQ(r.error().text(), "\"sh\" killed after its time limit of 300 ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  // Nothing of that group is left: no sleep 30 whose parent was this test's child.
  auto left = RunChild({"pgrep", "-f", "^sleep 30$"});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->output, "");

  // A child that closes its output and lingers is bounded in the same way.
  auto quiet = RunChild({"sh", "-c", "exec >/dev/null; sleep 30"}, {.time_limit = 200ms});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().code(), kTimedOut);
}

TEST(Process, AChildHoldsOnlyItsThreeStandardDescriptors) {
  // Another child's pipe exists while this one starts, and a descriptor without close-on-exec
  // such as one inherited from whoever started the daemon; neither reaches the child.
  int inherited = dup(STDOUT_FILENO);
  ASSERT_GE(inherited, 3);
  auto other = std::async(std::launch::async, [] { return RunChild({"sleep", "1"}); });
  std::this_thread::sleep_for(100ms);
  // ls lists its own directory descriptor (3) as well.
  auto r = RunChild({"ls", "/proc/self/fd"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output, "0\n1\n2\n3\n");
  EXPECT_TRUE(other.get());
  close(inherited);
}

}  // namespace
}  // namespace corvane::process
