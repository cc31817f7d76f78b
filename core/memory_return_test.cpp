#include "core/memory_return.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

TEST(TrimPolicy, CountsFromTheTotalAtItsStart) {
  TrimPolicy policy(50000);
  EXPECT_FALSE(policy.Check(50000 + TrimPolicy::kMinEnded - 1, 0));
  EXPECT_TRUE(policy.Check(50000 + TrimPolicy::kMinEnded, 0));
}

TEST(MemoryReturn, CountsEndedFlows) {
  const std::uint64_t before = FlowsEnded();
  NoteFlowEnded();
  NoteFlowEnded();
  EXPECT_EQ(FlowsEnded(), before + 2);
}

// The watch on a loop: flows ended before it started are not its concern; then one trim once
// 1,024 have ended (no flow is open in this test), and none more while nothing ends.
TEST(MemoryReturn, TheWatchTrimsOnThePoolWhenFlowsHaveEnded) {
  exec::Loop loop("memory-return-test");
  loop.Start();
  std::atomic<int> trims{0};
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };  // ten checks
  for (int i = 0; i < 3000; ++i) NoteFlowEnded();  // flows that ended before the watch
  StartMemoryReturn(loop.executor(), std::chrono::milliseconds(10), [&trims] {
    trims.fetch_add(1);
    return std::size_t{0};
  });
  settle();
  EXPECT_EQ(trims.load(), 0) << "a trim for flows that ended before the watch";
  for (std::uint64_t i = 0; i < TrimPolicy::kMinEnded - 1; ++i) NoteFlowEnded();
  settle();
  EXPECT_EQ(trims.load(), 0) << "a trim before enough flows ended";
  NoteFlowEnded();
  for (int i = 0; i < 500 && trims.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(trims.load(), 1);
  settle();
  EXPECT_EQ(trims.load(), 1) << "a second trim while nothing ended";
  loop.Stop();
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What ended flows leave behind on a loop thread's arena: many small blocks freed around a few
// that stay, so the arena cannot shrink from its top by itself.
TEST(MemoryReturn, GivesBackWhatAThreadArenaKeeps) {
  constexpr std::size_t kBlocks = 40000, kBlockSize = 1000;  // 40 MB in blocks below the mmap threshold
  constexpr std::size_t kKeepEvery = 64;                     // one block in 64 (64 KB) stays
  std::vector<char*> kept;
  std::thread([&] {
    std::vector<char*> blocks;
    blocks.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(new char[kBlockSize]);
      for (std::size_t j = 0; j < kBlockSize; j += 64) blocks.back()[j] = static_cast<char>(j);
    }
    for (std::size_t i = 0; i < kBlocks; ++i) {
      if (i % kKeepEvery == 0) {
        kept.push_back(blocks[i]);
      } else {
        delete[] blocks[i];
      }
    }
  }).join();
  const std::size_t returned = ReturnFreeMemory();
  for (char* b : kept) delete[] b;
  EXPECT_GE(returned, kBlocks * kBlockSize / 2);
}
#endif

}  // namespace
}  // namespace corvane::core
