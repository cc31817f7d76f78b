/*
 * Checks the retransmission time-out arithmetic on fresh estimators: the starting value,
 * smoothing, clamping and back-off, all in milliseconds.
 */
#include "core/stack/tcp/rtt.h"

#include <gtest/gtest.h>

namespace corvane::stack::tcp {
namespace {

TEST(RttEstimator, StartsAtOneSecond) {
  RttEstimator e;
  EXPECT_FALSE(e.has_sample());
  EXPECT_EQ(e.rto_ms(), 1000u);
}

TEST(RttEstimator, FirstSampleSetsSrttAndVariance) {
  RttEstimator e;
  e.sample(400);
  // SRTT 400, RTTVAR 200 -> RTO = 400 + 4 * 200
  EXPECT_EQ(e.srtt_ms(), 400u);
  EXPECT_EQ(e.rto_ms(), 1200u);
}

TEST(RttEstimator, SmoothsLaterSamples) {
  RttEstimator e;
  e.sample(400);
  // The deviation is measured against the old SRTT, |400 - 200| = 200; the updated 375 would give
  // 175 and a smaller RTO.
  e.sample(200);
  // RTTVAR = 3/4 * 200 + 1/4 * 200 = 200; SRTT = 7/8 * 400 + 1/8 * 200 = 375
  EXPECT_EQ(e.srtt_ms(), 375u);
  EXPECT_EQ(e.rto_ms(), 375u + 800u);
}

TEST(RttEstimator, ClampsToFloorAndCeiling) {
  RttEstimator fast;
  for (int i = 0; i < 50; ++i) fast.sample(0);
  EXPECT_EQ(fast.rto_ms(), RttEstimator::kMinRtoMs);
  RttEstimator slow;
  // Unclamped, this one sample would give 100000 + 4 * 50000 = 300000 ms.
  slow.sample(100000);
  EXPECT_EQ(slow.rto_ms(), RttEstimator::kMaxRtoMs);
}

TEST(RttEstimator, BacksOff) {
  RttEstimator e;
  EXPECT_EQ(e.backed_off_ms(0), 1000u);
  EXPECT_EQ(e.backed_off_ms(1), 2000u);
  EXPECT_EQ(e.backed_off_ms(7), 120000u);  // 128 s capped at twice the ceiling
}

}  // namespace
}  // namespace corvane::stack::tcp
