// Running a host command as a child process with an argument list and collecting its standard
// output. No shell is involved, so no argument is ever interpreted. Standard input and standard
// error are /dev/null. Safe to call from several threads at once: every descriptor is opened
// close-on-exec, so one child never inherits another child's pipe.
#pragma once

#include <string>
#include <vector>

#include "common/result/result.h"

namespace corvane::lsof {

struct ChildOutput {
  std::string output;  // everything the child wrote to its standard output
  // Empty when the child exited with status 0; else "exit status N" or "signal: N".
  std::string failure;
};

// Finds `program` through the search path, runs it with `args` and waits for it to end.
// Fails only when the child cannot be started (or its output cannot be read).
Result<ChildOutput> RunChild(const std::string& program, const std::vector<std::string>& args);

}  // namespace corvane::lsof
