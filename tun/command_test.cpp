/*
 * Runs real programs and checks the output, status and error text that RunCommand and
 * CommandOutcome make of them.
 */
#include "tun/command.h"

#include <gtest/gtest.h>

namespace corvane::tun {
namespace {

TEST(Command, OutcomeReportsStatusAndOutputAsAddressingDoes) {
  auto ok = RunCommand({"sh", "-c", "echo configured"}, false);
  EXPECT_TRUE(ok.status);
  EXPECT_EQ(ok.output, "configured\n");
  EXPECT_TRUE(CommandOutcome(ok));

  // The text goes to standard error, which is not joined here, so the output is empty and the
  // status stands alone.
  auto silent = CommandOutcome(RunCommand({"sh", "-c", "echo hidden >&2; exit 3"}, false));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "exit status 3") << "stderr is not output unless asked for";

  auto loud = CommandOutcome(RunCommand({"sh", "-c", "echo bad mask >&2; exit 2"}, true));
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().text(), "exit status 2, output: bad mask\n");

  auto missing = CommandOutcome(RunCommand({"corvane-no-such-program"}, false));
  ASSERT_FALSE(missing);
  // Only the start is compared, because the reason after it is the system's own text.
  EXPECT_EQ(missing.error().text().rfind("exec: \"corvane-no-such-program\": ", 0), 0u) << missing.error().text();
}

TEST(Command, AStuckCommandFailsAtItsTimeLimit) {
  auto stuck = CommandOutcome(RunCommand({"sleep", "30"}, true, std::chrono::milliseconds(200)));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text(), "\"sleep\" killed after its time limit of 200 ms");
}

}  // namespace
}  // namespace corvane::tun
