/*
 * Pins down sequence-number comparison and arithmetic around the 2^32 wrap, where plain unsigned
 * comparison gives the wrong order.
 */
#include "core/stack/tcp/seq.h"

#include <gtest/gtest.h>

namespace corvane::stack::tcp {
namespace {

TEST(SeqNum, ComparesAcrossTheWrap) {
  struct Case {
    uint32_t a, b;
    bool less;
  };
  const Case cases[] = {
      {1, 2, true},
      {2, 1, false},
      {0xFFFFFFF0u, 0x10, true},  // b has wrapped past zero: still ahead
      {0x10, 0xFFFFFFF0u, false},
      {0, 0x7FFFFFFF, true},  // just under half the space ahead
      {5, 5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SeqNum(c.a) < SeqNum(c.b), c.less) << c.a << " < " << c.b;
    // The mirrored comparison must agree; for 5 and 5 both are false.
    EXPECT_EQ(SeqNum(c.b) > SeqNum(c.a), c.less) << c.b << " > " << c.a;
  }
  EXPECT_TRUE(SeqNum(5) <= SeqNum(5));
  EXPECT_TRUE(SeqNum(5) >= SeqNum(5));
}

TEST(SeqNum, ArithmeticWraps) {
  SeqNum s(0xFFFFFFFEu);
  s += 4;
  EXPECT_EQ(s.value(), 2u);
  // The unsigned difference wraps to 4 before it is read as signed.
  EXPECT_EQ(s - SeqNum(0xFFFFFFFEu), 4);
  EXPECT_EQ(SeqNum(0xFFFFFFFEu) - s, -4);
  EXPECT_EQ(seq_max(SeqNum(0xFFFFFFFFu), SeqNum(3)).value(), 3u);
  // The range holds just 0xFFFFFFFF and 0, since its upper bound is excluded.
  EXPECT_TRUE(seq_in_range(SeqNum(0), SeqNum(0xFFFFFFFFu), SeqNum(1)));
  EXPECT_FALSE(seq_in_range(SeqNum(1), SeqNum(0xFFFFFFFFu), SeqNum(1)));
}

}  // namespace
}  // namespace corvane::stack::tcp
