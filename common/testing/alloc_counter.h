// Heap-allocation counting for tests and fuzz targets that check a "never allocates" promise.
//
// Linking corvane_alloc_counter makes every heap allocation of the binary visible: under
// AddressSanitizer through its allocation hooks (so malloc is seen too, and ASan keeps checking
// new/delete pairs), otherwise by replacing the global operator new. Never link it into the
// daemon.
#pragma once

#include <cstdint>

namespace corvane::testkit {

// Heap allocations made by the calling thread so far.
std::uint64_t AllocationCount();
// Heap allocations made by every thread of the process so far.
std::uint64_t ProcessAllocationCount();

// While one is alive, a heap allocation on the constructing thread aborts the process with a
// message naming `what` (a fuzzer then reports the allocating stack). Not nestable.
class AllocationTrap {
 public:
  explicit AllocationTrap(const char* what);
  ~AllocationTrap();
  AllocationTrap(const AllocationTrap&) = delete;
  AllocationTrap& operator=(const AllocationTrap&) = delete;
};

}  // namespace corvane::testkit
