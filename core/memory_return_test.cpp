#include "core/memory_return.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace corvane::core {
namespace {

constexpr std::size_t kFall = TrimPolicy::kMinFall;

TEST(TrimPolicy, TrimsAfterALargeFallInTheOpenFlowsHasEnded) {
  struct Case {
    std::size_t peak, live, before;
    bool trim;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, false},           // nothing ever open
      {5000, 5000, 5000, false},  // all still open
      {5000, 0, 0, true},         // all closed
      {5000, 0, 3000, false},     // still closing at the last check
      {5000, 2000, 2100, true},   // the close came to an end at 2,000
      {5000, 2000, 2000 + TrimPolicy::kStillFalling, true},
      {5000, 2000, 2001 + TrimPolicy::kStillFalling, false},
      {kFall, 0, 0, true},                       // the smallest fall that counts
      {kFall - 1, 0, 0, false},                  // a steady churn of short flows never gets here
      {10000, 9000, 9000, false},                // a fall of 1,000 under a load of 10,000
      {10000, 5001, 5001, false},                // more than half still open
      {10000, 5000, 5000, true},                 // half
      {3 * kFall, 2 * kFall, 2 * kFall, false},  // a fall of kFall, but two thirds still open
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimPolicy::ShouldTrim(c.peak, c.live, c.before), c.trim)
        << "peak " << c.peak << ", live " << c.live << ", before " << c.before;
  }
}

TEST(MemoryReturn, CountsOpenFlowsAndTheirPeak) {
  const std::size_t live = LiveFlows();
  ResetPeakFlows();
  for (int i = 0; i < 3; ++i) NoteFlowStarted();
  NoteFlowEnded();
  NoteFlowEnded();
  EXPECT_EQ(LiveFlows(), live + 1);
  EXPECT_EQ(PeakFlows(), live + 3);
  ResetPeakFlows();
  EXPECT_EQ(PeakFlows(), live + 1);
  NoteFlowEnded();
}

// The watch on a loop: one trim after 3,000 flows opened and closed, none more while nothing
// changes, none for a churn of short flows.
TEST(MemoryReturn, TheWatchTrimsOnThePoolAfterManyFlowsEnded) {
  exec::Loop loop("memory-return-test");
  loop.Start();
  std::atomic<int> trims{0};
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };  // ten checks
  ResetPeakFlows();
  StartMemoryReturn(loop.executor(), std::chrono::milliseconds(10), [&trims] {
    trims.fetch_add(1);
    return std::size_t{0};
  });
  for (int i = 0; i < 3000; ++i) NoteFlowStarted();
  settle();
  EXPECT_EQ(trims.load(), 0) << "a trim while the flows are open";
  for (int i = 0; i < 3000; ++i) NoteFlowEnded();
  for (int i = 0; i < 500 && trims.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(trims.load(), 1);
  settle();
  EXPECT_EQ(trims.load(), 1) << "a second trim while nothing changed";
  for (int i = 0; i < 5000; ++i) {
    NoteFlowStarted();
    NoteFlowEnded();
  }
  settle();
  EXPECT_EQ(trims.load(), 1) << "a trim for a churn of short flows";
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
