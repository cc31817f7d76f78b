#include "engine/common/task/task.h"

#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/io/io.h"
#include "engine/common/ctx/spawn.h"
#include "engine/common/signal/notifier.h"

namespace ondrix::common::task {

namespace {

struct RunState {
  std::mutex mu;
  std::optional<corvane::Error> failure;  // the first one only
  std::size_t succeeded = 0;
  std::size_t finished = 0;
  ctx::CancelFunc cancel;
  signal::Notifier wake;

  void Report(Result<void> r) {
    bool first = false;
    {
      std::lock_guard lk(mu);
      ++finished;
      if (r) {
        ++succeeded;
      } else if (!failure) {
        failure = r.take_error();
        first = true;
      }
    }
    if (first) cancel();
    wake.Signal();
  }
};

corvane::Error FromException(const std::exception_ptr& e, const ctx::Context& c) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == boost::asio::error::operation_aborted) {
      if (auto err = c.Err()) return *err;
      return ctx::Canceled();
    }
    return corvane::Error(se.what());
  } catch (const std::exception& ex) {
    return corvane::Error(ex.what());
  } catch (...) {
    return corvane::Error("task ended by an unknown exception");
  }
}

}  // namespace

asio::awaitable<Result<void>> Run(ctx::Context c, std::vector<Task> tasks) {
  auto state = std::make_shared<RunState>();
  // The tasks' own context: the first failure cancels the others, so that Run can wait for all
  // of them without waiting for ever.
  auto [tc, cancel] = ctx::WithCancel(c);
  state->cancel = cancel;
  auto ex = ctx::SerialExecutor::OfRunningCoroutine(co_await asio::this_coro::executor);
  for (auto& t : tasks) {
    // A coroutine lambda reads its captures from the closure, so the closure must live as long
    // as the task does.
    auto fn = std::make_shared<Task>(std::move(t));
    ctx::Spawn(tc, ex, (*fn)(), [state, tc = tc, fn](std::exception_ptr e, Result<void> r) {
      if (e) {
        state->Report(corvane::Fail(FromException(e, tc)));
      } else {
        state->Report(std::move(r));
      }
    });
  }
  const std::size_t total = tasks.size();
  for (;;) {
    {
      std::lock_guard lk(state->mu);
      if (state->finished == total) break;
    }
    // Not tied to the caller's cancellation: Run never returns while one of its tasks runs, and
    // a cancelled context ends the tasks, which then wake this wait.
    (void)co_await state->wake.AsyncWait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }
  std::lock_guard lk(state->mu);
  if (state->failure && !(corvane::io::IsCancellation(*state->failure) && c.Done()))
    co_return corvane::Fail(*state->failure);
  if (state->succeeded == total) co_return corvane::Ok();
  if (auto err = c.Err()) co_return corvane::Fail(*err);
  co_return corvane::Fail(state->failure.value_or(ctx::Canceled()));
}

Task OnSuccess(Task task, Task next) {
  return [task = std::move(task), next = std::move(next)]() -> asio::awaitable<Result<void>> {
    auto r = co_await task();
    if (!r) co_return r;
    co_return co_await next();
  };
}

Task Close(std::shared_ptr<Object> obj) {
  return
      [obj = std::move(obj)]() -> asio::awaitable<Result<void>> { co_return co_await common::CloseAsync(obj.get()); };
}

}  // namespace ondrix::common::task
