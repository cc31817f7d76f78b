// Reading a message with the parser, and the query test built on it, never touch the heap: the
// packet path runs them for every DNS datagram. Counted by replacing the global allocator in
// this test binary only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/dns/parser.h"
#include "common/dns/query.h"
#include "common/dns/test_messages.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// These are the allocator itself, so malloc and free pair up by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace corvane::dns {
namespace {

TEST(ParserAllocations, WalkingAWholeMessageAllocatesNothing) {
  // A compressed response: www.example.com CNAME cdv.example.com, A, MX.
  const testing::Bytes wire = testing::Hex(
      "abcd81800001000300000000"
      "03777777076578616d706c6503636f6d00 00010001"
      "c00c 0005 0001 00000e10 0006 03636476c010"
      "c02d 0001 0001 0000003c 0004 c0000201"
      "c010 000f 0001 0000003c 0004 000ac02d");
  const testing::Bytes query = testing::Query("www.example.com");
  long before = g_allocations.load();
  auto p = Parser::Start(wire);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SkipAll());
  QueryCheck check = CheckQuery(query);
  long after = g_allocations.load();
  EXPECT_EQ(check.refusal, QueryRefusal::None);
  EXPECT_EQ(after - before, 0);
}

}  // namespace
}  // namespace corvane::dns
