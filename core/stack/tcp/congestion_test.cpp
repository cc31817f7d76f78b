#include "core/stack/tcp/congestion.h"

#include <gtest/gtest.h>

namespace corvane::stack::tcp {
namespace {

constexpr uint16_t kMss = 1460;

TEST(NewReno, InitialWindowFollowsMss) {
  struct Case {
    uint16_t mss;
    uint32_t cwnd;
  };
  for (auto c : {Case{536, 2144}, Case{1460, 4380}, Case{4000, 8000}}) {
    NewReno cc;
    cc.init(c.mss, SeqNum(0));
    EXPECT_EQ(cc.cwnd(), c.cwnd) << c.mss;
  }
}

TEST(NewReno, SlowStartThenAvoidance) {
  NewReno cc;
  cc.init(kMss, SeqNum(0));
  cc.on_ack(SeqNum(1 + kMss), kMss, 3 * kMss);
  EXPECT_EQ(cc.cwnd(), 4u * kMss);
  // A stretch ACK grows the window by at most two segments.
  cc.on_ack(SeqNum(1 + 5 * kMss), 4 * kMss, 4 * kMss);
  EXPECT_EQ(cc.cwnd(), 6u * kMss);
  // Force congestion avoidance through a timeout, then grow one MSS per window of data.
  cc.on_timeout(SeqNum(1 + 20 * kMss), 8 * kMss);
  EXPECT_EQ(cc.cwnd(), kMss);
  EXPECT_EQ(cc.ssthresh(), 4u * kMss);
  cc.on_ack(SeqNum(1 + 21 * kMss), kMss, kMss);
  cc.on_ack(SeqNum(1 + 23 * kMss), 2 * kMss, 2 * kMss);
  EXPECT_EQ(cc.cwnd(), 4u * kMss);  // reached ssthresh
  for (int i = 0; i < 3; ++i) cc.on_ack(SeqNum(1 + (24 + i) * kMss), kMss, 4 * kMss);
  EXPECT_EQ(cc.cwnd(), 4u * kMss);
  cc.on_ack(SeqNum(1 + 27 * kMss), kMss, 4 * kMss);
  EXPECT_EQ(cc.cwnd(), 5u * kMss);
}

TEST(NewReno, FastRetransmitAndPartialAcks) {
  NewReno cc;
  cc.init(kMss, SeqNum(0));
  const SeqNum una(1);
  const SeqNum max = una + 10 * kMss;
  const uint32_t flight = 10 * kMss;
  EXPECT_EQ(cc.on_dup_ack(una, max, flight), NewReno::Action::None);
  EXPECT_EQ(cc.on_dup_ack(una, max, flight), NewReno::Action::None);
  EXPECT_EQ(cc.on_dup_ack(una, max, flight), NewReno::Action::RetransmitFirst);
  EXPECT_TRUE(cc.in_recovery());
  EXPECT_EQ(cc.ssthresh(), 5u * kMss);
  EXPECT_EQ(cc.cwnd(), 8u * kMss);
  cc.on_dup_ack(una, max, flight);
  EXPECT_EQ(cc.cwnd(), 9u * kMss);
  // Partial ACK: another hole is retransmitted, still in recovery.
  EXPECT_EQ(cc.on_ack(una + 2 * kMss, 2 * kMss, flight), NewReno::Action::RetransmitFirst);
  EXPECT_TRUE(cc.in_recovery());
  EXPECT_EQ(cc.cwnd(), 8u * kMss);
  // Full ACK beyond `recover` ends recovery with cwnd at most ssthresh.
  EXPECT_EQ(cc.on_ack(max, 8 * kMss, 8 * kMss), NewReno::Action::None);
  EXPECT_FALSE(cc.in_recovery());
  EXPECT_EQ(cc.cwnd(), cc.ssthresh());
}

TEST(NewReno, NoNewRecoveryForDuplicatesBelowRecover) {
  NewReno cc;
  cc.init(kMss, SeqNum(0));
  const SeqNum max(1 + 10 * kMss);
  cc.on_timeout(max, 10 * kMss);
  // Duplicates for data sent before the time-out must not start fast retransmit.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cc.on_dup_ack(SeqNum(1 + kMss), max, 9 * kMss), NewReno::Action::None);
  EXPECT_FALSE(cc.in_recovery());
  // Once the cumulative ACK has passed `recover`, three duplicates do.
  cc.on_ack(max + kMss, kMss, kMss);
  for (int i = 0; i < 2; ++i) cc.on_dup_ack(max + kMss, max + 5 * kMss, 4 * kMss);
  EXPECT_EQ(cc.on_dup_ack(max + kMss, max + 5 * kMss, 4 * kMss), NewReno::Action::RetransmitFirst);
}

}  // namespace
}  // namespace corvane::stack::tcp
