/*
 * Checks on which thread or loop work ends up when it goes through Loop, EngineLoops, BlockingPool
 * and Started. Results reach the test thread through promises, with a ten-second limit on the
 * final wait so that a lost handler fails an assertion. In the BlockingPool tests the work returns
 * -1 if it finds itself on the loop's thread and 42 otherwise, and the receiving side records
 * whether it runs on the loop.
 */
#include "common/exec/exec.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace corvane::exec {
namespace {

TEST(Loop, RunsEveryHandlerOnItsOneThread) {
  Loop loop("test");
  loop.Start();
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::promise<void> done;
  constexpr int kJobs = 200;
  std::atomic<int> left{kJobs};
  for (int i = 0; i < kJobs; ++i) {
    asio::post(loop.executor().get(), [&] {
      {
        std::lock_guard lk(mu);
        threads.insert(std::this_thread::get_id());
      }
      // Counted down after the insert, so the set is complete once the future is ready and can be
      // read without the lock. Only one handler sees zero, which matters because a second
      // set_value would throw.
      if (--left == 0) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(EngineLoops, ZeroLoopsMeansTheStackLoop) {
  // Never started: the test only compares its executor.
  Loop stack("stack");
  EngineLoops none(0, stack.executor());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.Pick() == stack.executor());

  EngineLoops three(3, stack.executor());
  std::set<const void*> picked;
  for (int i = 0; i < 6; ++i) {
    SerialExecutor ex = three.Pick();
    EXPECT_FALSE(ex == stack.executor());
    // The address of the execution context tells the loops apart; six picks over three loops visit
    // each twice.
    picked.insert(&asio::query(ex.get(), asio::execution::context));
  }
  EXPECT_EQ(picked.size(), 3u);  // in turn over all three
}

TEST(BlockingPool, ResumesTheCallerOnItsOwnLoop) {
  Loop loop("caller");
  // Declared after the loop, so joined before it goes: the pool's thread may still be inside its
  // post to the loop when the result arrives.
  BlockingPool pool(1);
  loop.Start();
  std::promise<std::pair<int, bool>> got;
  asio::co_spawn(
      loop.executor().get(),
      [&]() -> asio::awaitable<void> {
        const auto caller = std::this_thread::get_id();
        // The loop's thread id is captured before the hop, so the pool's function can compare it
        // with its own.
        int v = co_await pool.Run([caller] { return std::this_thread::get_id() == caller ? -1 : 42; });
        got.set_value({v, loop.RunningInThisThread()});
      },
      asio::detached);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [value, onLoop] = f.get();
  EXPECT_EQ(value, 42);  // ran off the loop
  EXPECT_TRUE(onLoop);   // and came back to it
}

TEST(BlockingPool, SubmitRunsOffTheLoopAndDeliversOnIt) {
  Loop loop("caller");
  BlockingPool pool(1);
  loop.Start();
  // Asks the loop itself for its thread id and blocks until the answer is in, so the id is known
  // before the work is submitted.
  const auto loop_thread = [&] {
    std::promise<std::thread::id> id;
    asio::post(loop.executor().get(), [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  }();
  std::promise<std::pair<int, bool>> got;
  pool.Submit([loop_thread] { return std::this_thread::get_id() == loop_thread ? -1 : 42; }, loop.executor().get(),
              [&](int v) {
                got.set_value({v, loop.RunningInThisThread()});
              });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [value, onLoop] = f.get();
  EXPECT_EQ(value, 42);  // ran off the loop
  EXPECT_TRUE(onLoop);   // and the result was handed over on it
}

TEST(Started, WorkRunsWhileTheCallerGoesOnAndItsResultIsTakenOnTheCallersLoop) {
  Loop loop("caller");
  BlockingPool pool(1);
  loop.Start();
  std::atomic<bool> went_on{false};
  std::promise<std::pair<int, bool>> got;
  asio::co_spawn(
      loop.executor().get(),
      [&]() -> asio::awaitable<void> {
        // The work waits until the caller has gone on past Run: run inline, it would never end.
        auto started = Started<int>::Run(pool, co_await asio::this_coro::executor, [&went_on] {
          while (!went_on.load()) std::this_thread::yield();
          return 7;
        });
        // Set only after Run has returned, which releases the pool's thread. The result is posted
        // to this loop, which is busy with the coroutine until Take suspends it, so Take has to
        // wait for the value.
        went_on.store(true);
        int v = co_await started->Take();
        got.set_value({v, loop.RunningInThisThread()});
      },
      asio::detached);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [value, onLoop] = f.get();
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(onLoop);
}

}  // namespace
}  // namespace corvane::exec
