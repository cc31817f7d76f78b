// The walk from a socket's owner up through its ancestors, shared by both lookups.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/lsof/lsof.h"
#include "common/result/result.h"

namespace corvane::lsof {

// Names from `pid` upwards, stopping after the process whose parent is 1 (or 0). A failing step
// ends the walk and keeps the names collected so far; no names at all gives "not found".
template <class PpidAndCommandFn>
Result<std::vector<std::string>> CollectProcessChain(int pid, PpidAndCommandFn&& lookup) {
  std::vector<std::string> names;
  for (;;) {
    Result<PpidAndCommand> step = lookup(pid);
    if (!step) break;
    names.push_back(std::move(step->command));
    if (step->ppid == 1 || step->ppid == 0) break;
    pid = step->ppid;
  }
  if (names.empty()) return Fail("not found");
  return names;
}

}  // namespace corvane::lsof
