/*
 * Checks copy_and_sum against a plain byte-by-byte checksum, first over whole buffers and then
 * over two pieces joined by sum_combine. The inputs are fixed, so a failure repeats.
 */
#include "core/stack/tcp/copy_sum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace corvane::stack::tcp {
namespace {

// Reference: RFC 1071 sum over big-endian 16-bit words.
uint16_t reference_sum(const std::vector<unsigned char>& b, size_t from, size_t n) {
  uint64_t s = 0;
  // An odd last byte counts as the high half of a zero-padded word: a lone 0xAB adds 0xAB00.
  for (size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? uint32_t{b[from + i]} << 8 : b[from + i];
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

TEST(CopySum, MatchesReferenceForEveryLengthAndCopies) {
  std::mt19937 rng(7);
  std::vector<unsigned char> src(1600);
  for (auto& b : src) b = static_cast<unsigned char>(rng());
  for (size_t n : {0, 1, 2, 3, 4, 5, 31, 32, 33, 63, 1459, 1460, 1600}) {
    // The extra 0xEE byte catches a write just past n.
    std::vector<unsigned char> dst(n + 1, 0xEE);
    EXPECT_EQ(copy_and_sum(dst.data(), src.data(), n), reference_sum(src, 0, n)) << n;
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + n, dst.begin())) << n;
    EXPECT_EQ(dst[n], 0xEE);
  }
}

TEST(CopySum, PiecesCombineAtOddOffsets) {
  std::vector<unsigned char> src(100);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 37 + 11);
  std::vector<unsigned char> dst(100);
  for (size_t cut : {1, 2, 7, 50, 99}) {
    uint16_t acc = copy_and_sum(dst.data(), src.data(), cut);
    // With cut 7 the second piece starts at an odd offset, so sum_combine swaps its sum before
    // adding.
    acc = sum_combine(acc, copy_and_sum(dst.data() + cut, src.data() + cut, 100 - cut), cut);
    EXPECT_EQ(acc, reference_sum(src, 0, 100)) << cut;
  }
}

}  // namespace
}  // namespace corvane::stack::tcp
