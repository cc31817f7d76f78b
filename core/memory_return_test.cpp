#include "core/memory_return.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <thread>
#include <vector>

namespace corvane::core {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(TrimPolicy, TrimsWhenWhatIsResidentBeyondTheHeapInUseGrew) {
  constexpr std::size_t kMin = TrimPolicy::kMinBytes;
  struct Case {
    std::size_t resident, inUse, gapAfterLastTrim;
    bool trim;
  };
  const std::vector<Case> cases = {
      {20 * kMiB, 8 * kMiB, 0, false},              // at rest, never trimmed
      {180 * kMiB, 170 * kMiB, 10 * kMiB, false},   // thousands of flows open: in use
      {180 * kMiB, 10 * kMiB, 10 * kMiB, true},     // and all of them closed
      {50 * kMiB, 10 * kMiB, 20 * kMiB, false},     // what the last trim could not give back
      {10 * kMiB + kMin, 10 * kMiB, 0, true},       // the least growth that counts
      {10 * kMiB + kMin - 1, 10 * kMiB, 0, false},  // a little less
      {10 * kMiB, 12 * kMiB, 0, false},             // more in use than resident (untouched blocks)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimPolicy::ShouldTrim(c.resident, c.inUse, c.gapAfterLastTrim), c.trim)
        << c.resident / kMiB << " MiB resident, " << c.inUse / kMiB << " MiB in use, " << c.gapAfterLastTrim / kMiB
        << " MiB beyond it after the last trim";
  }
}

// The watch on a loop: the check runs periodically, on the blocking pool and never on the loop,
// with the record it keeps between checks.
TEST(MemoryReturn, TheWatchChecksOnThePool) {
  exec::Loop loop("memory-return-test");
  loop.Start();
  std::atomic<int> checks{0};
  std::atomic<bool> onLoop{false};
  std::atomic<std::size_t> seen{0};
  const std::thread::id loopThread = [&] {
    std::promise<std::thread::id> id;
    boost::asio::post(loop.executor().get(), [&id] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  }();
  StartMemoryReturn(loop.executor(), std::chrono::milliseconds(10), [&](std::size_t& record) {
    if (std::this_thread::get_id() == loopThread) onLoop = true;
    seen = record;
    record = 7;  // the next check sees what this one recorded
    checks.fetch_add(1);
    return std::size_t{0};
  });
  for (int i = 0; i < 500 && checks.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  loop.Stop();
  EXPECT_GE(checks.load(), 3);
  EXPECT_FALSE(onLoop.load());
  EXPECT_EQ(seen.load(), 7u);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What ended flows leave behind on a loop thread's arena: many small blocks freed around a few
// that stay, so the arena cannot shrink from its top by itself. One check trims it; the next,
// with nothing grown since, does not.
TEST(MemoryReturn, GivesBackWhatAThreadArenaKeeps) {
  constexpr std::size_t kBlocks = 80000, kBlockSize = 1000;  // 80 MB in blocks below the mmap threshold
  constexpr std::size_t kKeepEvery = 64;                     // one block in 64 (64 KB) stays
  const std::size_t resident = ResidentBytes(), inUse = HeapInUseBytes();
  std::size_t gapAfterLastTrim = resident > inUse ? resident - inUse : 0;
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
  EXPECT_LT(HeapInUseBytes(), inUse + kBlocks * kBlockSize / 32);
  const std::size_t returned = TrimIfWorthIt(gapAfterLastTrim);
  EXPECT_GE(returned, kBlocks * kBlockSize / 2);
  EXPECT_EQ(TrimIfWorthIt(gapAfterLastTrim), 0u);
  for (char* b : kept) delete[] b;
}
#endif

}  // namespace
}  // namespace corvane::core
