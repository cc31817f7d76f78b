/*
 * Exercises Run, OnSuccess and Close on a real thread pool, with RunOnPool turning the coroutine
 * into a blocking call. The tests cover chaining, cancellation of the remaining tasks after a
 * failure, a context that times out, an escaping exception and the closing of objects. Tasks
 * report through atomics and a vector owned by the test body, which therefore has to outlive them.
 */
#include "engine/common/task/task.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/common/buf/test_util.h"
#include "engine/transport/pipe/pipe.h"

namespace ondrix::common::task {
namespace {

using namespace std::chrono_literals;
namespace pipe = transport::pipe;

// Runs `Run` on a strand of a multi-threaded pool, as a flow does.
Result<void> RunOnPool(asio::thread_pool& pool, ctx::Context c, std::vector<Task> tasks) {
  auto strand = asio::make_strand(pool);
  std::promise<Result<void>> out;
  auto fut = out.get_future();
  asio::co_spawn(
      strand,
      [c, tasks = std::move(tasks), &out]() mutable -> asio::awaitable<void> {
        out.set_value(co_await Run(c, std::move(tasks)));
      },
      [](std::exception_ptr) {});
  // Blocks the test thread until the coroutine has set the result, which keeps `out`, captured by
  // reference, in scope until then.
  return fut.get();
}

Task Succeed(std::atomic<int>& counter) {
  return [&counter]() -> asio::awaitable<Result<void>> {
    ++counter;
    co_return corvane::Ok();
  };
}

// A task that waits on an empty pipe until its context ends.
Task WaitForever(std::shared_ptr<pipe::Reader> r, std::atomic<bool>& ended) {
  return [r, &ended]() -> asio::awaitable<Result<void>> {
    buf::ReadResult got = co_await r->ReadMultiBuffer();
    // Set only after the read has returned, so it shows that the task got past its wait and was
    // not merely told to stop.
    ended = true;
    if (got.err) co_return corvane::Fail(*got.err);
    co_return corvane::Ok();
  };
}

TEST(Run, AllSucceedAndChainedTasksRunInOrder) {
  asio::thread_pool pool(3);
  std::atomic<int> runs = 0;
  std::vector<int> order;
  auto step = [&order](int n) -> Task {
    return [&order, n]() -> asio::awaitable<Result<void>> {
      // Needs no lock: the tasks of one run share the caller's strand, and the second run starts
      // after the first has returned.
      order.push_back(n);
      co_return corvane::Ok();
    };
  };
  auto failing = []() -> asio::awaitable<Result<void>> { co_return corvane::Fail("first failed"); };
  auto r = RunOnPool(pool, ctx::Background(),
                     {Succeed(runs), Succeed(runs), OnSuccess(step(1), step(2)), OnSuccess(failing, step(3))});
  // The chained failure is the one failure.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "first failed");
  auto ok = RunOnPool(pool, ctx::Background(), {Succeed(runs), OnSuccess(step(4), step(5))});
  EXPECT_TRUE(ok);
  pool.join();
  // Two from the first run and one from the second.
  EXPECT_EQ(runs.load(), 3);
  // 3 is missing because OnSuccess skips `next` when its first task fails.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 5}));
}

// The first failure cancels the other tasks, and Run returns it only once they have all ended:
// Run never returns while one of its tasks still runs.
TEST(Run, FirstFailureCancelsTheOthersAndWaitsForThem) {
  asio::thread_pool pool(3);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto [r, w] = pipe::New();
  std::atomic<bool> ended = false;
  auto fail = []() -> asio::awaitable<Result<void>> { co_return corvane::Fail("boom"); };
  auto res = RunOnPool(pool, c, {WaitForever(r, ended), fail});
  // Checked before pool.join(), since joining would also wait for a task that Run had left behind.
  EXPECT_TRUE(ended);  // already, when Run returned
  ASSERT_FALSE(res);
  // The cancelled reader may report an error too, but RunState keeps only the first failure.
  EXPECT_EQ(res.error().text(), "boom");
  EXPECT_FALSE(c.Done());  // the caller's context is the caller's
  pool.join();
}

TEST(Run, ContextEndReturnsItsErrorAndExceptionsCountAsFailures) {
  asio::thread_pool pool(3);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), pool.get_executor(), 30ms);
  auto [r, w] = pipe::New();
  std::atomic<bool> ended = false;
  auto res = RunOnPool(pool, c, {WaitForever(r, ended)});
  ASSERT_FALSE(res);
  // The timeout reaches the reader as the end of its context. Once `c` is done, Run answers a mere
  // cancellation with the context's own error, so the deadline is what the caller sees.
  EXPECT_TRUE(res.error().is(ctx::DeadlineExceeded()));

  auto throwing = []() -> asio::awaitable<Result<void>> {
    throw std::runtime_error("unexpected");
    // Never reached, but it makes the lambda a coroutine, so the exception rises inside the
    // spawned task. Without it the throw would leave the plain call `(*fn)()` in Run, outside the
    // spawn boundary.
    co_return corvane::Ok();
  };
  auto thrown = RunOnPool(pool, ctx::Background(), {throwing});
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "unexpected");

  struct Door : Closable {
    std::atomic<int> closed = 0;
    Result<void> Close() override {
      ++closed;
      return corvane::Ok();
    }
  };
  auto door = std::make_shared<Door>();
  // The plain Object has nothing to close, and its task must still count as a success.
  EXPECT_TRUE(RunOnPool(pool, ctx::Background(), {Close(door), Close(std::make_shared<Object>())}));
  EXPECT_EQ(door->closed.load(), 1);
  pool.join();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ondrix::common::task
