// The wire decoders' "no allocation, whatever the input" promise, shown on a table of malformed
// packets (the wire_decode fuzz target checks the same on everything it finds).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/testing/alloc_counter.h"
#include "core/stack/testing/wire_decoders.h"

namespace corvane::stack::wire {
namespace {

// Lets the packets below be written as plain ints; each is converted to one byte.
std::vector<std::byte> B(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}

// Takes the first part by value, so the caller's packet stays unchanged and can be used again.
std::vector<std::byte> Cat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Used to shorten a packet, as in cutting a 40-byte IPv6 header to 39.
std::vector<std::byte> Cut(std::vector<std::byte> a, std::size_t n) {
  a.resize(n);
  return a;
}

// IPv4 header for `proto` with the given header-length nibble and total length.
std::vector<std::byte> V4(int ihl, int total, int proto) {
  // Always builds 20 bytes, whatever ihl and total claim, so a case can announce lengths its bytes
  // do not back up. A total of 1500 is stored as 5, 220.
  return B({0x40 | ihl, 0, total >> 8, total & 0xFF, 0, 1, 0, 0, 64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
}

// IPv6 header with next header `nh` and payload length `plen`.
std::vector<std::byte> V6(int nh, int plen) {
  auto h = B({0x60, 0, 0, 0, plen >> 8, plen & 0xFF, nh, 64});
  // Fills both 16-byte addresses, completing the 40 bytes.
  for (int i = 0; i < 32; ++i) h.push_back(std::byte(i));
  return h;
}

// A valid SYN header without options: 0x50 in byte 12 means 20 bytes. The cases below spoil copies
// of it.
const auto kTcp = B({0, 1, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0, 0, 0, 0, 0, 0});

TEST(WireDecoders, CounterSeesAnAllocation) {
  const auto before = testkit::AllocationCount();
  // The volatile pointer keeps the allocation in use, so the compiler cannot remove it and leave
  // the counter unchanged.
  auto p = std::make_unique<std::vector<int>>(16);
  int* volatile keep = p->data();
  (void)keep;
  EXPECT_GT(testkit::AllocationCount(), before) << "without this the checks below prove nothing";
}

TEST(WireDecoders, NeverAllocateOnBadInput) {
  auto tcp_offset_past = kTcp;
  // Claims a 60-byte header where only 20 bytes exist.
  tcp_offset_past[12] = std::byte{0xF0};
  auto tcp_options_garbage = kTcp;
  // Claims 28 bytes, which matches the 20 plus the 8 option bytes added next, so the data offset
  // is valid and only the options are bad. After a no-operation comes an MSS option of length 255,
  // which runs past the list.
  tcp_options_garbage[12] = std::byte{0x70};
  tcp_options_garbage = Cat(tcp_options_garbage, B({1, 2, 255, 1, 2, 0, 3, 1}));
  // Each packet is meant to fail at a different check. For instance, the hop-by-hop length 200
  // claims 1608 bytes in a 48-byte packet, and option type 0xC2 has both top bits set, which asks
  // for a parameter problem.
  struct Case {
    const char* name;
    std::vector<std::byte> in;
  } cases[] = {
      {"empty", {}},
      {"one byte", B({0x45})},
      {"v4 header length beyond the bytes", V4(15, 60, 6)},
      {"v4 header length below five words", V4(4, 20, 6)},
      {"v4 total length below its header", V4(5, 19, 6)},
      {"v4 total length beyond the bytes", Cat(V4(5, 1500, 17), B({0, 1, 0, 2, 0, 40, 0, 0}))},
      {"v4 udp length below 8", Cat(V4(5, 28, 17), B({0, 1, 0, 2, 0, 3, 0, 0}))},
      {"v4 udp cut short", Cat(V4(5, 24, 17), B({0, 1, 0, 2}))},
      {"v4 tcp data offset past the segment", Cat(V4(5, 40, 6), tcp_offset_past)},
      {"v4 tcp option list of bad lengths", Cat(V4(5, 48, 6), tcp_options_garbage)},
      {"v4 icmp cut short", Cat(V4(5, 23, 1), B({8, 0, 0}))},
      {"v6 header cut short", Cut(V6(6, 0), 39)},
      {"v6 hop-by-hop option running past its header", Cat(V6(0, 8), B({6, 0, 1, 9, 0, 0, 0, 0}))},
      {"v6 hop-by-hop length past the packet", Cat(V6(0, 8), B({6, 200, 1, 4, 0, 0, 0, 0}))},
      {"v6 hop-by-hop after another header", Cat(V6(60, 16), B({0, 0, 1, 4, 0, 0, 0, 0, 6, 0, 1, 4, 0, 0, 0, 0}))},
      {"v6 unknown option that asks for an error", Cat(V6(60, 8), B({6, 0, 0xC2, 4, 0, 0, 0, 0}))},
      {"v6 routing header with segments left", Cat(V6(43, 8), B({6, 0, 0, 3, 0, 0, 0, 0}))},
      {"v6 fragment header cut short", Cat(V6(44, 8), B({6, 0, 0, 1}))},
      {"v6 neighbour solicitation without its target", Cat(V6(58, 8), B({135, 0, 0, 0, 0, 0, 0, 0}))},
      {"v6 unknown upper protocol", Cat(V6(99, 4), B({0, 0, 0, 0}))},
      {"v6 tcp data offset past the segment", Cat(V6(6, 20), tcp_offset_past)},
      {"all ones", std::vector<std::byte>(64, std::byte{0xFF})},
  };
  for (const auto& c : cases) {
    // Read again for each case, right before the call. Building the table allocates, and a failed
    // expectation may too; neither must count against the decoders.
    const auto before = testkit::AllocationCount();
    const char* fault = stack::testing::decode_every_format(c.in);
    EXPECT_EQ(testkit::AllocationCount(), before) << c.name;
    // A null result means no fault; otherwise the returned text is added to the failure message.
    EXPECT_EQ(fault, nullptr) << c.name << ": " << (fault ? fault : "");
  }
}

}  // namespace
}  // namespace corvane::stack::wire
