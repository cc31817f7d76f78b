#include <atomic>
#include <chrono>
#include <future>
#include <vector>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/common/ctx/spawn.h"
#include "engine/common/signal/activity_timer.h"
#include "engine/common/signal/notifier.h"
#include "engine/common/signal/periodic_task.h"

namespace ondrix::common::signal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Signals sent before a wait coalesce into one; a signal from another thread wakes a waiter.
TEST(Notifier, CoalescesAndWakesAcrossThreads) {
  asio::io_context io;
  Notifier n;
  n.Signal();
  n.Signal();
  std::atomic<int> wakes = 0;
  std::atomic<bool> second_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await n.AsyncWait(asio::use_awaitable);  // the coalesced mark
        ++wakes;
        co_await n.AsyncWait(asio::use_awaitable);  // needs a fresh signal
        ++wakes;
        second_done = true;
      },
      asio::detached);
  std::thread runner([&] { io.run_for(5s); });
  while (wakes.load() < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(wakes.load(), 1);  // the two early signals counted as one
  n.Signal();
  runner.join();
  EXPECT_TRUE(second_done);
}

TEST(Notifier, ContextCancellationAbortsWait) {
  asio::io_context io;
  Notifier n;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::atomic<bool> aborted = false;
  auto wait = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await n.AsyncWait(asio::as_tuple(asio::use_awaitable));
    aborted = ec == asio::error::operation_aborted;
  };
  ctx::Spawn(c, asio::make_strand(io), wait(), [](std::exception_ptr) {});
  std::thread runner([&] { io.run_for(5s); });
  std::this_thread::sleep_for(20ms);
  cancel();
  runner.join();
  EXPECT_TRUE(aborted);
  n.Signal();  // a signal after the aborted wait only leaves a mark
  EXPECT_TRUE(n.TryTake());
}

TEST(PeriodicTask, RunsAtOnceRepeatsAndStopsOnFailureOrClose) {
  asio::io_context io;
  std::atomic<int> runs = 0;
  auto failing = PeriodicTask::New(io.get_executor(), 1ms, [&]() -> corvane::Result<void> {
    if (++runs == 3) return corvane::Fail("stop");
    return corvane::Ok();
  });
  ASSERT_TRUE(failing->Start());
  EXPECT_EQ(runs.load(), 1);
  io.run_for(2s);  // ends when the failed task schedules nothing more
  EXPECT_EQ(runs.load(), 3);

  auto bad = PeriodicTask::New(io.get_executor(), 1ms, [] { return corvane::Result<void>(corvane::Fail("no")); });
  auto r = bad->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no");

  io.restart();
  std::atomic<int> ticks = 0;
  auto task = PeriodicTask::New(io.get_executor(), 1h, [&] {
    ++ticks;
    return corvane::Ok();
  });
  ASSERT_TRUE(task->Start());
  ASSERT_TRUE(task->Close());
  io.run_for(2s);  // the one-hour wait was cancelled, so run ends at once
  EXPECT_EQ(ticks.load(), 1);
}

struct Fired {
  std::atomic<bool> done{false};
  std::atomic<Clock::rep> at{0};
  void operator()() {
    at = Clock::now().time_since_epoch().count();
    done = true;
  }
  Clock::duration Since(Clock::time_point t0) const { return Clock::time_point(Clock::duration(at.load())) - t0; }
};

// With no activity the timer fires between d and 2*d; activity keeps it from firing; a zero
// time-out fires at once.
TEST(ActivityTimer, InactivityWindow) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  constexpr auto d = 100ms;

  Fired idle;
  auto t0 = Clock::now();
  auto timer = CancelAfterInactivity(
      ctx::Background(), io.get_executor(), [&] { idle(); }, d);
  while (!idle.done) std::this_thread::sleep_for(1ms);
  EXPECT_GE(idle.Since(t0), d);
  EXPECT_LT(idle.Since(t0), 2 * d + 400ms);

  Fired busy;
  auto kept = CancelAfterInactivity(
      ctx::Background(), io.get_executor(), [&] { busy(); }, d);
  for (auto end = Clock::now() + 5 * d; Clock::now() < end;) {
    kept->Update();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(busy.done);
  auto stop = Clock::now();
  while (!busy.done) std::this_thread::sleep_for(1ms);
  EXPECT_GE(busy.Since(stop), d - 15ms);

  Fired now;
  auto zero = CancelAfterInactivity(
      ctx::Background(), io.get_executor(), [&] { now(); }, 1h);
  zero->SetTimeout(0s);
  EXPECT_TRUE(now.done);
  zero->SetTimeout(1ms);  // a fired timer stays fired
  guard.reset();
  io.stop();
  runner.join();
}

// A timer that is a plain object, not owned by a shared pointer, fires all the same.
TEST(ActivityTimer, APlainObjectFires) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  Fired fired;
  {
    ActivityTimer timer(io.get_executor(), [&] { fired(); });
    timer.SetTimeout(20ms);
    for (auto end = Clock::now() + 5s; !fired.done && Clock::now() < end;) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(fired.done);
  }
  guard.reset();
  runner.join();
}

// SetTimeout racing the expiry: each timer fires exactly once, and once it has fired nothing of
// it is left running (the loop runs out of work while the timers still exist).
TEST(ActivityTimer, FiresExactlyOnceWhenSetTimeoutRacesTheExpiry) {
  asio::io_context io;
  constexpr int kTimers = 200;
  std::vector<std::atomic<int>> fires(kTimers);
  std::vector<std::shared_ptr<ActivityTimer>> timers;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(CancelAfterInactivity(
        ctx::Background(), io.get_executor(), [&fires, i] { ++fires[i]; }, 1ms));
  }
  for (int round = 0; round < 20; ++round) {
    for (auto& t : timers) t->SetTimeout(1ms);
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 100 * round));
  }
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    int all = 0;
    for (auto& f : fires) all += f.load() > 0;
    if (all == kTimers) break;
    std::this_thread::sleep_for(1ms);
  }
  guard.reset();
  auto ended = std::async(std::launch::async, [&] { runner.join(); });
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready) << "a check is still running after the timer fired";
  for (int i = 0; i < kTimers; ++i) EXPECT_EQ(fires[i].load(), 1) << "timer " << i;
  if (ended.wait_for(0s) != std::future_status::ready) {
    timers.clear();
    io.stop();
  }
}

}  // namespace
}  // namespace ondrix::common::signal
