#include "common/lsof/process_chain.h"

#include <gtest/gtest.h>

#include <map>

#include "common/lsof/executable_name.h"

namespace corvane::lsof {
namespace {

using Names = std::vector<std::string>;

// A process table: pid -> (ppid, name); missing pids fail like a process that has gone.
Result<std::vector<std::string>> chain(const std::map<int, PpidAndCommand>& table, int pid) {
  return CollectProcessChain(pid, [&](int p) -> Result<PpidAndCommand> {
    auto it = table.find(p);
    if (it == table.end()) return Fail("exit status 1");
    return it->second;
  });
}

TEST(CollectProcessChain, WalksUpToTheChildOfInit) {
  std::map<int, PpidAndCommand> table = {
      {1, {0, "init"}}, {100, {1, "sshd"}}, {200, {100, "bash"}}, {300, {200, "curl"}}};
  EXPECT_EQ(*chain(table, 300), (Names{"curl", "bash", "sshd"}));
  EXPECT_EQ(*chain(table, 100), (Names{"sshd"}));  // a direct child of process 1
  EXPECT_EQ(*chain(table, 1), (Names{"init"}));    // process 1 only when it is the owner
}

TEST(CollectProcessChain, KeepsWhatItHasWhenAStepFails) {
  std::map<int, PpidAndCommand> table = {{300, {200, "curl"}}};  // the parent has gone
  EXPECT_EQ(*chain(table, 300), (Names{"curl"}));
  EXPECT_EQ(chain(table, 999).error().text(), "not found");
}

TEST(ExecutableNameFromPath, BaseNameOfTheStartPath) {
  EXPECT_EQ(ExecutableNameFromPath("/usr/local/bin/corvane", "/tmp"), "corvane");
  EXPECT_EQ(ExecutableNameFromPath("./corvane", "/home/u"), "corvane");
  EXPECT_EQ(ExecutableNameFromPath("build/release/cmd/corvane/corvane", "/src"), "corvane");
  EXPECT_EQ(ExecutableNameFromPath("", "/src"), "");
}

}  // namespace
}  // namespace corvane::lsof
