// Memory return: hands the C library's free pages back to the system once many flows have ended.
//
// glibc keeps what ended flows freed inside its arenas, and a thread arena gives pages back only
// from its top, which a single live block pins: a daemon that carried thousands of flows stays at
// their peak RSS with none left open. malloc_trim releases every free page of every arena.
// The bridge counts its flow records here (open now, and the most open since the last trim);
// TrimPolicy (pure) says when a trim is worth it: after a large fall in the open flows, never
// under a steady churn of short ones, whose freed memory the next flows reuse. The watch runs on
// a loop and only reads the counts; the trim runs on the blocking pool, since trimming a large
// arena takes milliseconds and holds that arena's lock. Never blocks a loop. Elsewhere than glibc
// the trim does nothing.
#pragma once

#include "common/exec/exec.h"

#include <chrono>
#include <cstddef>
#include <functional>

namespace corvane::core {

struct TrimPolicy {
  // A fall of fewer flows than this frees too little to be worth a walk through the arenas.
  static constexpr std::size_t kMinFall = 1024;
  // A fall still under way: more flows than this ended since the check before.
  static constexpr std::size_t kStillFalling = kMinFall / 8;

  // `peak`: the most flows open at once since the last trim; `live`: open now; `before`: open at
  // the check before. True when the open flows fell by at least kMinFall and to at most half of
  // the peak, and the fall has come to an end (a trim in the middle of a mass close would leave
  // what the rest of it frees).
  static bool ShouldTrim(std::size_t peak, std::size_t live, std::size_t before) {
    return peak >= live + kMinFall && live <= peak / 2 && live + kStillFalling >= before;
  }
};

// The bridge's flow records (TCP and UDP), counted as they are made and destroyed; any thread,
// never blocks.
void NoteFlowStarted();
void NoteFlowEnded();
std::size_t LiveFlows();
// The most flows open at once since the start or the last ResetPeakFlows.
std::size_t PeakFlows();
void ResetPeakFlows();

// Gives free heap pages back to the system; returns the bytes of resident memory that went.
// Blocks for as long as the walk takes: blocking pool only.
std::size_t ReturnFreeMemory();

// Checks the counts every `period` on `ex`, for the life of the process (or of the loop), and
// runs `trim` on the blocking pool when the policy says so.
void StartMemoryReturn(exec::SerialExecutor ex, std::chrono::milliseconds period = std::chrono::seconds(1),
                       std::function<std::size_t()> trim = ReturnFreeMemory);

}  // namespace corvane::core
