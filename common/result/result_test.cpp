/*
 * Checks that CORVANE_TRY passes on a value or an error, that cause() reaches the innermost
 * wrapped error, and that Result<void> reports both success and failure.
 */
#include "common/result/result.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Fail("not positive", v);
  return v;
}

Result<int> doubled(int v) {
  CORVANE_TRY(x, parse_positive(v));
  return x * 2;
}

TEST(Result, ValueAndErrorPropagate) {
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "not positive");
  EXPECT_EQ(bad.error().code(), -3);
}

TEST(Result, CauseWalksToInnermostAndSentinelsCompareByKind) {
  static const char kTag = 0;
  Error sentinel = Error("not enough information").with_kind(&kTag);
  Error wrapped = Error("outer").with_inner(Error("middle").with_inner(sentinel));
  EXPECT_EQ(wrapped.cause().text(), "not enough information");
  EXPECT_TRUE(wrapped.cause().is(sentinel));
  // is() compares only the error's own kind, so a wrapped sentinel is not seen until cause()
  // unwinds to it; equal text is no match either.
  EXPECT_FALSE(wrapped.is(sentinel));
  EXPECT_FALSE(Error("not enough information").is(sentinel));
}

TEST(Result, VoidResult) {
  Result<void> ok = Ok();
  EXPECT_TRUE(ok);
  Result<void> bad = Fail("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "boom");
}

}  // namespace
}  // namespace corvane
