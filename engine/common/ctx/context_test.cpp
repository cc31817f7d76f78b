#include "engine/common/ctx/context.h"
#include "engine/common/ctx/spawn.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/common/ctx/spawn.h"

namespace ondrix::common::ctx {
namespace {

using namespace std::chrono_literals;

const Key kName{"name"};
const Key kCount{"count"};

TEST(Context, ValuesShadowAndTypeMismatchGivesNone) {
  Context root;
  Context a = WithValue(root, kName, std::string("outer"));
  Context b = WithValue(WithValue(a, kCount, 7), kName, std::string("inner"));
  ASSERT_NE(b.Get<std::string>(kName), nullptr);
  EXPECT_EQ(*b.Get<std::string>(kName), "inner");
  EXPECT_EQ(*a.Get<std::string>(kName), "outer");
  EXPECT_EQ(*b.Get<int>(kCount), 7);
  EXPECT_EQ(b.Get<std::string>(kCount), nullptr);  // holds another type
  EXPECT_EQ(a.Get<int>(kCount), nullptr);          // set only below a
  EXPECT_FALSE(b.Done());
  EXPECT_FALSE(b.Err().has_value());
}

// A chain lives while any context made from it does, wherever the copies go: its values (and
// a cancel node's state) go with the last one, a branch going first leaves the rest whole.
TEST(Context, AChainIsFreedWithItsLastCopyAcrossThreads) {
  auto record = std::make_shared<std::string>("record");
  std::weak_ptr<std::string> watch = record;
  auto [cancellable, cancel] = WithCancel(WithValue(Background(), kName, std::move(record)));
  Context leaf = WithValue(cancellable, kCount, 3);
  {
    Context branch = WithValue(leaf, kName, std::string("branch"));
    EXPECT_EQ(*branch.Get<std::string>(kName), "branch");
  }
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = leaf, &seen]() mutable {
      for (int i = 0; i < 1000; ++i) {
        Context again = copy;
        Context moved = std::move(again);
        again = moved;  // assignment into a moved-from context
        if (*again.Get<int>(kCount) == 3 && **moved.Get<std::shared_ptr<std::string>>(kName) == "record") ++seen;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen.load(), 4000);
  EXPECT_FALSE(watch.expired());
  cancellable = Context();
  EXPECT_FALSE(watch.expired());  // the leaf still holds its parents
  cancel();
  EXPECT_TRUE(leaf.Done());
  leaf = Background();
  EXPECT_TRUE(watch.expired());
}

TEST(Context, CancelReachesDescendantsNotParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(WithValue(parent, kCount, 1));
  Context grandchild = WithValue(child, kName, std::string("x"));

  int fired = 0;
  Subscription sub = grandchild.OnDone([&](const Error& e) {
    ++fired;
    EXPECT_TRUE(e.is(Canceled()));
  });
  cancel_child();
  cancel_child();  // a second cancel does nothing
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->text(), "context canceled");
  EXPECT_FALSE(parent.Done());

  auto [late, cancel_late] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(late.Done());
  // Subscribing to a finished context calls back at once.
  int now = 0;
  Subscription s2 = late.OnDone([&](const Error&) { ++now; });
  EXPECT_EQ(now, 1);
  // A child of a finished parent starts finished.
  auto [dead, c3] = WithCancel(parent);
  EXPECT_TRUE(dead.Done());
}

TEST(Context, DroppedSubscriptionIsNotCalled) {
  auto [c, cancel] = WithCancel(Background());
  int fired = 0;
  {
    Subscription s = c.OnDone([&](const Error&) { ++fired; });
  }
  cancel();
  EXPECT_EQ(fired, 0);
}

TEST(Context, DeadlineEndsContextAndEarlierParentDeadlineWins) {
  asio::io_context io;
  auto [c, cancel] = WithTimeout(Background(), io.get_executor(), 20ms);
  auto [later, cancel_later] = WithTimeout(c, io.get_executor(), 10s);
  EXPECT_EQ(later.Deadline(), c.Deadline());
  std::atomic<int> fired = 0;
  Subscription s = later.OnDone([&](const Error& e) {
    EXPECT_TRUE(e.is(DeadlineExceeded()));
    ++fired;
  });
  io.run_for(2s);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(c.Err()->text(), "context deadline exceeded");
}

// A coroutine blocked on a long wait ends promptly when its context is cancelled from
// another thread; one spawned with a finished context starts cancelled, so its first check
// before a wait already says so and it never waits at all.
// A context gives back the executor it was made with: a loop's own (kept once for the process,
// the context holding a pointer) and any other serial executor alike, and two loops are never
// confused, whichever was named last on this thread.
TEST(Context, ExecutorComesBackAsGiven) {
  corvane::exec::Loop a("a"), b("b");
  boost::asio::io_context io;
  const corvane::exec::SerialExecutor strand(boost::asio::make_strand(io));
  const corvane::exec::SerialExecutor cases[] = {a.executor(), b.executor(), strand, a.executor()};
  std::vector<Context> made;
  for (const auto& ex : cases) made.push_back(ContextWithExecutor(Context{}, ex));
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = ExecutorFromContext(made[i]);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == cases[i]);
    for (std::size_t j = 0; j < std::size(cases); ++j) {
      if (!(cases[j] == cases[i])) {
        EXPECT_FALSE(*got == cases[j]) << j;
      }
    }
  }
  EXPECT_FALSE(ExecutorFromContext(Context{}));
}

TEST(Spawn, CancellationAbortsTheCurrentWait) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto [c, cancel] = WithCancel(Background());
  std::atomic<bool> aborted = false, ended = false;
  auto waiter = [&]() -> asio::awaitable<void> {
    if (Cancelled(co_await asio::this_coro::cancellation_state)) {
      aborted = true;
      co_return;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    aborted = ec == asio::error::operation_aborted;
  };
  Spawn(c, strand, waiter(), [&](std::exception_ptr) { ended = true; });
  std::thread runner([&] { io.run_for(5s); });
  std::this_thread::sleep_for(20ms);
  cancel();
  runner.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(aborted);

  io.restart();
  std::atomic<bool> second_ended = false;
  aborted = false;
  Spawn(c, strand, waiter(), [&](std::exception_ptr) { second_ended = true; });
  io.run_for(5s);
  EXPECT_TRUE(second_ended);
  EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace ondrix::common::ctx
