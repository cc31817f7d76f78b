// Memory return: hands the C library's free pages back to the system once the daemon holds many.
//
// glibc keeps what ended flows freed inside its arenas, and a thread arena gives pages back only
// from its top, which a single live block pins: a daemon that carried thousands of flows, or a
// few fast ones with large buffers, stays at its peak RSS with none left open. malloc_trim
// releases every free page of every arena. TrimPolicy (pure) says when a trim is worth it: the
// resident memory the program does not hold grew by a good amount since the last trim, so a
// steady load (whose freed memory the next flows reuse) never trims and open flows are never a
// reason to. The watch runs on a loop and only schedules; the readings and the trim run on the
// blocking pool, since counting the heap and trimming a large arena take up to milliseconds and
// hold each arena's lock in turn. Never blocks a loop. Elsewhere than glibc
// nothing is trimmed.
#pragma once

#include "common/exec/exec.h"

#include <chrono>
#include <cstddef>
#include <functional>

namespace corvane::core {

struct TrimPolicy {
  // Less than this is not worth a walk through the arenas.
  static constexpr std::size_t kMinBytes = std::size_t{32} << 20;

  // `resident`: the process's resident bytes now; `inUse`: bytes the program holds from the C
  // library (allocated blocks, own mappings of large ones); `gapAfterLastTrim`: resident minus in
  // use right after the last trim (what a trim could not give back: code, stacks, pages shared
  // by live and free blocks). True when resident memory beyond what is in use grew by kMinBytes
  // since then: that much was freed and kept.
  static bool ShouldTrim(std::size_t resident, std::size_t inUse, std::size_t gapAfterLastTrim) {
    const std::size_t gap = resident > inUse ? resident - inUse : 0;
    return gap >= gapAfterLastTrim + kMinBytes;
  }
};

// Resident bytes of this process (0 when /proc cannot tell).
std::size_t ResidentBytes();

// Bytes the program holds from the C library (0 where it cannot tell). Locks each arena in turn
// while it counts: blocking pool only.
std::size_t HeapInUseBytes();

// Gives free heap pages back to the system; returns the bytes of resident memory that went.
// Blocks for as long as the walk takes: blocking pool only.
std::size_t ReturnFreeMemory();

// One check of the policy, and the trim when it says so; `gapAfterLastTrim` is the caller's
// record and is updated by a trim. Returns the bytes given back (0 without a trim). Blocking pool
// only.
std::size_t TrimIfWorthIt(std::size_t& gapAfterLastTrim);

// Checks every `period` on `ex`, for the life of the process (or of the loop): the check itself
// (`check`, by default TrimIfWorthIt) runs on the blocking pool.
void StartMemoryReturn(exec::SerialExecutor ex, std::chrono::milliseconds period = std::chrono::seconds(2),
                       std::function<std::size_t(std::size_t&)> check = TrimIfWorthIt);

}  // namespace corvane::core
