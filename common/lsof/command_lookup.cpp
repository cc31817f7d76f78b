// Lookups through the host's `lsof` and `ps` commands, run through the one child-process runner.
// A flow waits for its lookup, so a command that hangs (lsof stuck on an unreachable network
// file system, say) is killed after kLookupTimeLimit and the lookup fails: the flow goes on
// with "unknown process".
#include <fmt/format.h>

#include "common/process/process.h"
#include "common/lsof/command_text.h"
#include "common/lsof/lsof.h"
#include "common/lsof/process_chain.h"

namespace corvane::lsof::command {
namespace {

constexpr std::chrono::milliseconds kLookupTimeLimit{3000};

Result<process::ChildOutput> run(std::vector<std::string> args) {
  return process::RunChild(args, {.time_limit = kLookupTimeLimit});
}

Result<std::string> run_lsof(std::string_view network, std::string_view address, std::uint16_t port) {
  // lsof ends with a failure status when nothing matches; the empty output says the same.
  std::vector<std::string> args = LsofArguments(ExecutableName(), network, address, port);
  args.insert(args.begin(), "lsof");
  CORVANE_TRY(child, run(std::move(args)));
  return std::move(child.output);
}

}  // namespace

Result<int> GetPidBySocket(std::string_view network, std::string_view address, std::uint16_t port) {
  CORVANE_TRY(output, run_lsof(network, address, port));
  return ParsePidField(output);
}

Result<std::string> GetCommandNameBySocket(std::string_view network, std::string_view address, std::uint16_t port) {
  CORVANE_TRY(output, run_lsof(network, address, port));
  return ParseCommandField(output);
}

Result<PpidAndCommand> GetPpidAndCommand(int pid) {
  std::vector<std::string> args = PsArguments(pid);
  args.insert(args.begin(), "ps");
  CORVANE_TRY(child, run(std::move(args)));
  if (!child.failure.empty()) {
    if (child.output.empty()) return Fail(child.failure);
    return Fail(fmt::format("{}, output: {}", child.failure, child.output));
  }
  return ParsePsOutput(child.output);
}

Result<std::vector<std::string>> GetProcessesBySocket(std::string_view network, std::string_view address,
                                                      std::uint16_t port) {
  CORVANE_TRY(pid, GetPidBySocket(network, address, port));
  return CollectProcessChain(pid, [](int p) { return GetPpidAndCommand(p); });
}

}  // namespace corvane::lsof::command
