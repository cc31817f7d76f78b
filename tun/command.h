// command: the interface-configuration commands that address the TUN device, run through the
// one child-process runner (common/process: argument lists, no shell, a clean child, a time
// limit), and their results as OpenTunDevice reports them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result/result.h"

namespace corvane::tun {

// Addressing an interface is one quick system call inside the command; a command still running
// after this long is stuck and start-up should say so rather than hang.
inline constexpr std::chrono::milliseconds kCommandTimeLimit{10000};

struct CommandResult {
  std::string output;   // standard output (and standard error when asked for)
  Result<void> status;  // "exec: \"name\": reason" when it could not start, "exit status N",
                        // or the runner's time-limit error
};

// args[0] is the program. With combine_stderr the program's standard error joins `output`.
CommandResult RunCommand(const std::vector<std::string>& args, bool combine_stderr,
                         std::chrono::milliseconds time_limit = kCommandTimeLimit);

// The result of an addressing command as OpenTunDevice reports it: success, the command's
// error unchanged when it printed nothing, or "%v, output: %s".
Result<void> CommandOutcome(const CommandResult& r);

}  // namespace corvane::tun
