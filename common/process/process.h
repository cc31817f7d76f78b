// process: the one way this program runs another program. A child is found through the
// executable search path and started with an argument list (never through a shell, so no
// argument is ever interpreted); its standard output is collected.
//
// What every child gets, whichever thread starts it:
//   - only descriptors 0, 1 and 2: everything opened here is close-on-exec, so two children
//     started at once never inherit each other's pipes;
//   - an empty signal mask and default dispositions, whatever the daemon blocks or ignores
//     for its own signal handling, so a child can always be interrupted or terminated;
//   - a process group of its own, so that a time limit ends the child and anything it started;
//   - a time limit: past it the group is killed and the run fails.
// Standard input is /dev/null; standard error is /dev/null or joins the output.
//
// Blocks the calling thread until the child has ended (or has been killed and reaped): never
// call it on an event loop.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result/result.h"

namespace corvane::process {

struct Options {
  bool combine_stderr = false;
  // The longest the child may run; at or below zero, no limit.
  std::chrono::milliseconds time_limit{3000};
};

struct ChildOutput {
  std::string output;  // everything the child wrote to its standard output
  // Empty when the child exited with status 0; else "exit status N" or "signal: NAME".
  std::string failure;
};

// Error code of a run that was killed at its time limit.
inline constexpr int kTimedOut = -1;

// args[0] is the program. Fails when the child cannot be started ("exec: \"name\": reason"),
// when its output cannot be read, or when it outran the time limit ("\"name\" killed after its
// time limit of N ms", code kTimedOut). A child that ran and failed is not an error of the run:
// see ChildOutput::failure.
Result<ChildOutput> RunChild(const std::vector<std::string>& args, const Options& options = {});

}  // namespace corvane::process
