/*
 * Runs a command through the child-process runner and turns its result into either success or one
 * error text. Output is kept beside a failure, and CommandOutcome joins the two.
 */
#include "tun/command.h"

#include "common/process/process.h"

namespace corvane::tun {

CommandResult RunCommand(const std::vector<std::string>& args, bool combine_stderr,
                         std::chrono::milliseconds time_limit) {
  CommandResult r;
  auto ran = process::RunChild(args, {.combine_stderr = combine_stderr, .time_limit = time_limit});
  if (!ran) {
    // Output stays empty here, so CommandOutcome passes this error on unchanged.
    r.status = Fail(ran.take_error());
    return r;
  }
  r.output = std::move(ran->output);
  if (!ran->failure.empty()) r.status = Fail(std::move(ran->failure));
  return r;
}

Result<void> CommandOutcome(const CommandResult& r) {
  if (r.status) return Ok();
  if (r.output.empty()) return Fail(r.status.error());
  return Fail(r.status.error().text() + ", output: " + r.output);
}

}  // namespace corvane::tun
