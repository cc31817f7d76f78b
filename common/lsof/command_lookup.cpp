// Lookups through the host's `lsof` and `ps` commands.
#include <fmt/format.h>

#include "common/lsof/child_process.h"
#include "common/lsof/command_text.h"
#include "common/lsof/lsof.h"
#include "common/lsof/process_chain.h"

namespace corvane::lsof::command {
namespace {

Result<std::string> run_lsof(std::string_view network, std::string_view address,
                             std::uint16_t port) {
  // lsof ends with a failure status when nothing matches; the empty output says the same.
  CORVANE_TRY(child, RunChild("lsof", LsofArguments(ExecutableName(), network, address, port)));
  return std::move(child.output);
}

}  // namespace

Result<int> GetPidBySocket(std::string_view network, std::string_view address, std::uint16_t port) {
  CORVANE_TRY(output, run_lsof(network, address, port));
  return ParsePidField(output);
}

Result<std::string> GetCommandNameBySocket(std::string_view network, std::string_view address,
                                           std::uint16_t port) {
  CORVANE_TRY(output, run_lsof(network, address, port));
  return ParseCommandField(output);
}

Result<PpidAndCommand> GetPpidAndCommand(int pid) {
  CORVANE_TRY(child, RunChild("ps", PsArguments(pid)));
  if (!child.failure.empty()) {
    if (child.output.empty()) return Fail(child.failure);
    return Fail(fmt::format("{}, output: {}", child.failure, child.output));
  }
  return ParsePsOutput(child.output);
}

Result<std::vector<std::string>> GetProcessesBySocket(std::string_view network,
                                                      std::string_view address,
                                                      std::uint16_t port) {
  CORVANE_TRY(pid, GetPidBySocket(network, address, port));
  return CollectProcessChain(pid, [](int p) { return GetPpidAndCommand(p); });
}

}  // namespace corvane::lsof::command
