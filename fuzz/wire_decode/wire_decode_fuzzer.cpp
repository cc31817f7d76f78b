// Runs every wire decoder over the input (as an IPv4 packet, an IPv6 packet with its header
// chain, and as each transport header) under an allocation trap: a decode that touches the heap
// aborts, whatever the input. Whatever decodes must also encode and decode back to the same
// value (stack/testing/wire_decoders.h).
// Run (fuzz preset):
//   cmake --preset fuzz && cmake --build --preset fuzz --target wire_decode_fuzzer
//   mkdir -p /tmp/wire_corpus && build/fuzz/fuzz/wire_decode/wire_decode_fuzzer \
//       -max_total_time=600 -max_len=2048 /tmp/wire_corpus fuzz/wire_decode/corpus
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/testing/alloc_counter.h"
#include "core/stack/testing/wire_decoders.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The trap is only worth something if the counter sees the heap in this build.
  const auto before = corvane::testkit::AllocationCount();
  int* volatile probe = new int(1);
  delete probe;
  if (corvane::testkit::AllocationCount() == before) {
    std::fprintf(stderr, "allocation counter sees no allocation in this build\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const corvane::stack::wire::bytes_view in(reinterpret_cast<const std::byte*>(data), size);
  const char* fault = nullptr;
  {
    corvane::testkit::AllocationTrap trap("wire decode");
    fault = corvane::stack::testing::decode_every_format(in);
  }
  if (fault != nullptr) {
    std::fprintf(stderr, "wire codec fault: %s\n", fault);
    std::abort();
  }
  return 0;
}
