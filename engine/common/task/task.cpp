#include "engine/common/task/task.h"

#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/common/ctx/spawn.h"
#include "engine/common/signal/notifier.h"

namespace ondrix::common::task {

namespace {

struct RunState {
  std::mutex mu;
  std::optional<corvane::Error> failure;  // the first one only: a queue of one, non-blocking put
  std::size_t succeeded = 0;
  signal::Notifier wake;

  void Report(Result<void> r) {
    {
      std::lock_guard lk(mu);
      if (r) {
        ++succeeded;
      } else if (!failure) {
        failure = r.take_error();
      }
    }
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
  auto ex = co_await asio::this_coro::executor;
  for (auto& t : tasks) {
    // A coroutine lambda reads its captures from the closure, so the closure must live as long
    // as the task does, which may be longer than Run.
    auto fn = std::make_shared<Task>(std::move(t));
    ctx::Spawn(c, ex, (*fn)(), [state, c, fn](std::exception_ptr e, Result<void> r) {
      if (e) {
        state->Report(corvane::Fail(FromException(e, c)));
      } else {
        state->Report(std::move(r));
      }
    });
  }
  std::weak_ptr<RunState> weak = state;
  ctx::Subscription sub = c.OnDone([weak](const corvane::Error&) {
    if (auto s = weak.lock()) s->wake.Signal();
  });
  const std::size_t total = tasks.size();
  for (;;) {
    {
      std::lock_guard lk(state->mu);
      if (state->failure) co_return corvane::Fail(*state->failure);
      if (state->succeeded == total) co_return corvane::Ok();
    }
    if (auto err = c.Err()) co_return corvane::Fail(*err);
    auto [ec] = co_await state->wake.AsyncWait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return corvane::Fail(c.Err().value_or(ctx::Canceled()));
  }
}

Task OnSuccess(Task task, Task next) {
  return [task = std::move(task), next = std::move(next)]() -> asio::awaitable<Result<void>> {
    auto r = co_await task();
    if (!r) co_return r;
    co_return co_await next();
  };
}

Task Close(std::shared_ptr<Object> obj) {
  return [obj = std::move(obj)]() -> asio::awaitable<Result<void>> { co_return common::Close(obj.get()); };
}

}  // namespace ondrix::common::task
