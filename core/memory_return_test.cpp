#include "core/memory_return.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace corvane::core {
namespace {

TEST(TrimPolicy, TrimsOnceEnoughFlowsHaveEndedSinceTheLastTrim) {
  struct Step {
    std::uint64_t ended;
    std::size_t live;
    bool trim;
  };
  // One policy through a daemon's life: a burst of idle flows closing, a steady load with churn,
  // rounds of short flows.
  const std::vector<Step> steps = {
      {0, 0, false},          // start
      {0, 5000, false},       // 5,000 flows open
      {1000, 4000, false},    // too few have ended
      {5000, 0, true},        // all of them closed
      {5000, 0, false},       // nothing ended since
      {6000, 10000, false},   // 1,000 ended under a load of 10,000 open ones
      {14999, 10000, false},  // 9,999 ended: fewer than are open
      {15000, 10000, true},   // as many ended as are open
      {15500, 0, false},      // fewer than the minimum, whatever is open
      {15000 + TrimPolicy::kMinEnded, 0, true},
  };
  TrimPolicy policy;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(policy.Check(steps[i].ended, steps[i].live), steps[i].trim) << "step " << i;
  }
}

TEST(MemoryReturn, CountsEndedFlows) {
  const std::uint64_t before = FlowsEnded();
  NoteFlowEnded();
  NoteFlowEnded();
  EXPECT_EQ(FlowsEnded(), before + 2);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What ended flows leave behind on a loop thread's arena: many small blocks freed under one that
// stays, so the arena cannot shrink from its top by itself.
TEST(MemoryReturn, GivesBackWhatAThreadArenaKeeps) {
  constexpr std::size_t kBlocks = 40000, kBlockSize = 1000;  // 40 MB in blocks below the mmap threshold
  std::vector<char*> blocks;
  char* pin = nullptr;
  std::thread([&] {
    blocks.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(new char[kBlockSize]);
      for (std::size_t j = 0; j < kBlockSize; j += 64) blocks.back()[j] = static_cast<char>(j);
    }
    pin = new char[64];
    for (char* b : blocks) delete[] b;
  }).join();
  const std::size_t returned = ReturnFreeMemory();
  delete[] pin;
  EXPECT_GE(returned, kBlocks * kBlockSize / 2);
}
#endif

}  // namespace
}  // namespace corvane::core
