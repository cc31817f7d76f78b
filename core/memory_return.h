// Memory return: hands the C library's free pages back to the system once many flows have ended.
//
// glibc keeps what ended flows freed inside its arenas, and a thread arena gives pages back only
// from its top, which a single live block pins: a daemon that carried thousands of flows stays at
// their peak RSS with none left open. malloc_trim releases every free page of every arena.
// TrimPolicy (pure) says when a trim is worth it; the watch runs on a loop and only counts, and
// the trim runs on the blocking pool, since trimming a large arena takes milliseconds and holds
// that arena's lock. Never blocks a loop. Elsewhere than glibc the trim does nothing.
#pragma once

#include "common/exec/exec.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace corvane::core {

class TrimPolicy {
 public:
  // Fewer ended flows than this free too little to be worth a walk through the arenas.
  static constexpr std::uint64_t kMinEnded = 1024;

  // `ended`: the running total of ended flows when the watch starts.
  explicit TrimPolicy(std::uint64_t ended = 0) : endedAtTrim_(ended) {}

  // One check: `ended` is the running total of flows ended, `live` the flows open now. True when
  // a trim should run now: since the last one at least kMinEnded flows have ended and no fewer
  // than are still open (so a large share of what flows hold has been freed).
  bool Check(std::uint64_t ended, std::size_t live);

 private:
  std::uint64_t endedAtTrim_;
};

// Counts one ended flow (a TCP or UDP flow record destroyed); any thread, never blocks.
void NoteFlowEnded();
std::uint64_t FlowsEnded();

// Gives free heap pages back to the system; returns the bytes of resident memory that went.
// Blocks for as long as the walk takes: blocking pool only.
std::size_t ReturnFreeMemory();

// Checks every `period` on `ex`, for the life of the process (or of the loop), and runs `trim` on
// the blocking pool when the policy says so.
void StartMemoryReturn(exec::SerialExecutor ex, std::chrono::milliseconds period = std::chrono::seconds(5),
                       std::function<std::size_t()> trim = ReturnFreeMemory);

}  // namespace corvane::core
