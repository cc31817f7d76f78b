// command: running an external program found through the executable search path, with an
// argument list (no shell), and collecting what it prints.
#pragma once

#include <string>
#include <vector>

#include "common/result/result.h"

namespace corvane::tun {

struct CommandResult {
  std::string output;    // standard output (and standard error when asked for)
  Result<void> status;   // "exec: \"name\": reason" when it could not start, "exit status N"
};

// args[0] is the program. With combine_stderr the program's standard error joins `output`.
CommandResult RunCommand(const std::vector<std::string>& args, bool combine_stderr);

// The result of an addressing command as OpenTunDevice reports it: success, the command's
// error unchanged when it printed nothing, or "%v, output: %s".
Result<void> CommandOutcome(const CommandResult& r);

}  // namespace corvane::tun
