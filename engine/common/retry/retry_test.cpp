/*
 * Drives the retry loop on a private io_context with real timers. The attempts are lambdas that
 * count their calls and choose each outcome from that count.
 */
#include "engine/common/retry/retry.h"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace ondrix::common::retry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

corvane::Result<void> RunOn(Strategy s, Attempt a) {
  asio::io_context io;
  std::optional<corvane::Result<void>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await s.On(a); }, asio::detached);
  // Returns once the coroutine and its timers have finished, so out is set and the lambda's
  // references to s, a and out never dangle.
  io.run();
  return *out;
}

TEST(Retry, StopsAtTheFirstSuccess) {
  int calls = 0;
  auto r = RunOn(ExponentialBackoff(5, 1ms), [&]() -> asio::awaitable<corvane::Result<void>> {
    // Calls 1 and 2 fail and call 3 succeeds, leaving two of the five attempts unused.
    if (++calls < 3) co_return corvane::Fail("refused");
    co_return corvane::Ok();
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(calls, 3);
}

TEST(Retry, ListsDistinctErrorsAndSleepsGrowingSteps) {
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  auto r = RunOn(ExponentialBackoff(5, 20ms), [&]() -> asio::awaitable<corvane::Result<void>> {
    ++calls;
    co_return corvane::Fail(calls == 2 ? "timeout" : "refused");
  });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 5);
  // The calls give refused, timeout, refused, refused, refused; the last two repeat the last kept
  // text, so three entries remain.
  EXPECT_TRUE(r.error().text().find("[refused timeout refused]") != std::string::npos) << r.error().text();
  ASSERT_NE(r.error().inner(), nullptr);
  EXPECT_TRUE(r.error().inner()->is(ErrRetryFailed()));
  EXPECT_GE(took, 200ms);  // 0 + 20 + 40 + 60 + 80
}

}  // namespace
}  // namespace ondrix::common::retry
