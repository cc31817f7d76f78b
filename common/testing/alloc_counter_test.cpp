/*
 * Exercises the counters across two threads and the trap both when it fires and when it stays
 * quiet.
 */
#include "common/testing/alloc_counter.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace corvane::testkit {
namespace {

// An allocation the optimiser cannot drop.
void Allocate() {
  auto p = std::make_unique<int>(7);
  // The volatile pointer makes the address observable, which keeps the allocation from being
  // elided.
  int* volatile keep = p.get();
  (void)keep;
}

TEST(AllocCounter, CountsPerThreadAndForTheProcess) {
  const auto mine = AllocationCount();
  const auto all = ProcessAllocationCount();
  std::uint64_t other_thread = 0;
  std::thread t([&] {
    const auto before = AllocationCount();
    Allocate();
    other_thread = AllocationCount() - before;
  });
  t.join();
  EXPECT_GE(other_thread, 1u);
  const auto after_thread = AllocationCount();
  Allocate();
  EXPECT_GE(AllocationCount() - after_thread, 1u);
  // Lower bounds are used because starting a thread may allocate as well.
  EXPECT_GE(ProcessAllocationCount() - all, 2u) << "both threads' allocations";
  EXPECT_GE(after_thread, mine);
}

TEST(AllocCounterDeathTest, TrapAbortsOnAnAllocationAndNamesTheSection) {
  // The statement runs in a child process, and the pattern is matched against its stderr, where
  // Note writes.
  EXPECT_DEATH(
      {
        AllocationTrap trap("the parser");
        Allocate();
      },
      "allocation-free section: the parser");
}

TEST(AllocCounter, TrapIsQuietWithoutAllocationsAndDisarmsOnExit) {
  const auto before = AllocationCount();
  {
    AllocationTrap trap("nothing");
    int local = 3;
    int* volatile keep = &local;
    (void)keep;
  }
  EXPECT_EQ(AllocationCount(), before);
  Allocate();  // after the trap: allowed
  EXPECT_GT(AllocationCount(), before);
}

}  // namespace
}  // namespace corvane::testkit
