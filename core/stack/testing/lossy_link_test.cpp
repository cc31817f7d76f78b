// The seeded loss-and-reorder link: a seed replays the same losses and reorderings.
#include "core/stack/testing/lossy_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvane::stack::testing {
namespace {

// Numbers 0..n-1 through the link as one-byte packets, with a flush after every `burst` of them
// (0: only at the end).
std::vector<int> run(LossyLink& link, int n, int burst = 10) {
  std::vector<int> got;
  auto emit = [&](const unsigned char* p, std::size_t len) {
    EXPECT_EQ(len, 1u);
    got.push_back(*p);
  };
  for (int i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(i);
    link.pass(&b, 1, emit);
    if (burst > 0 && i % burst == burst - 1) link.flush(emit);
  }
  link.flush(emit);
  return got;
}

TEST(LossyLink, TheSameSeedReplaysTheSameLossesAndReorderings) {
  LossyLink a(0.1, 0.1, 42), b(0.1, 0.1, 42), c(0.1, 0.1, 43);
  const auto ra = run(a, 200), rb = run(b, 200), rc = run(c, 200);
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(a.dropped(), b.dropped());
  EXPECT_EQ(a.reordered(), b.reordered());
  EXPECT_NE(ra, rc) << "another seed, another run";
  EXPECT_GT(a.dropped(), 0u);
  EXPECT_GT(a.reordered(), 0u);
  EXPECT_EQ(ra.size() + a.dropped(), 200u) << "nothing is lost but what is counted, nothing duplicated";
}

TEST(LossyLink, AHeldPacketIsOvertakenByExactlyOneOther) {
  LossyLink link(0, 0.3, 7);
  const auto got = run(link, 200, 0);
  ASSERT_EQ(got.size(), 200u);
  int swaps = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == static_cast<int>(i)) continue;
    // Held i comes right after i+1.
    ASSERT_LT(i + 1, got.size());
    EXPECT_EQ(got[i], static_cast<int>(i + 1));
    EXPECT_EQ(got[i + 1], static_cast<int>(i));
    ++swaps;
    ++i;
  }
  // Every held packet is overtaken, except one held last, which the final flush lets go.
  EXPECT_GT(swaps, 0);
  EXPECT_LE(static_cast<std::uint64_t>(swaps), link.reordered());
  EXPECT_GE(static_cast<std::uint64_t>(swaps) + 1, link.reordered());
}

TEST(LossyLink, SeedComesFromTheEnvironmentWhenSet) {
  ::unsetenv("CORVANE_LOSS_SEED");
  EXPECT_EQ(loss_seed(5), 5u);
  ::setenv("CORVANE_LOSS_SEED", "123456789012", 1);
  EXPECT_EQ(loss_seed(5), 123456789012u);
  ::setenv("CORVANE_LOSS_SEED", "12x", 1);
  EXPECT_EQ(loss_seed(5), 5u) << "not a number: the fixed seed";
  ::unsetenv("CORVANE_LOSS_SEED");
}

}  // namespace
}  // namespace corvane::stack::testing
