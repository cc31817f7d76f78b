#include "core/stack/tcp/isn.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::stack::tcp {
namespace {

// The reference vector of the SipHash paper: key 00..0f, message 00..0e.
TEST(Isn, SipHashMatchesReferenceVector) {
  IsnKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  std::vector<std::byte> msg;
  for (int i = 0; i < 15; ++i) msg.push_back(std::byte(i));
  EXPECT_EQ(siphash24(key, msg), 0xa129ca6149be45e5ull);
  EXPECT_EQ(siphash24(key, {}), 0x726fdb47dd0e0e31ull);
}

TEST(Isn, AdvancesWithTheClockAndDependsOnTupleAndKey) {
  IsnKey key{1, 2};
  std::vector<std::byte> a(12, std::byte{1}), b(12, std::byte{1});
  b[11] = std::byte{2};
  const uint32_t t0 = isn_generate(key, a, 1000);
  EXPECT_EQ(isn_generate(key, a, 1000 + 4 * 250), t0 + 250);  // 4 us per step
  EXPECT_NE(isn_generate(key, b, 1000), t0);
  EXPECT_NE(isn_generate(IsnKey{1, 3}, a, 1000), t0);
}

}  // namespace
}  // namespace corvane::stack::tcp
