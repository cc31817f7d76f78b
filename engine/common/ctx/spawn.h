// Starting coroutines whose waits end when a context ends.
//
// Spawn starts an awaitable on a serial executor and binds it to a context: when the context is
// cancelled, asio's cancellation signal is emitted on that executor, which aborts whatever the
// coroutine is waiting on at that moment. The signal fires once; every later wait sees the
// cancelled state first (exec::Cancelled, checked by every wait of the engine and the bridge)
// and returns at once. So after cancellation every wait returns the cancellation as an error
// value, the first one and every later one, and nothing throws: asio's throw-if-cancelled is
// switched off, so a flow's cleanup code after its last wait always runs.
//
// The executor must serialise the coroutine (a Loop or a strand; the type says so): asio's
// cancellation signal is not thread-safe, so it is emitted through the same executor that runs
// the coroutine.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/exec/exec.h"
#include "engine/common/ctx/context.h"

namespace ondrix::common::ctx {

using corvane::exec::Cancelled;
using corvane::exec::SerialExecutor;

namespace detail {

struct Canceller {
  asio::cancellation_signal signal;
  Subscription sub;
};

template <class T>
asio::awaitable<T> Guarded(Context c, SerialExecutor ex, std::shared_ptr<Canceller> k, asio::awaitable<T> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Subscribed from inside the coroutine: by now co_spawn has connected the slot. A context that
  // is already done marks the coroutine cancelled before its first wait.
  if (c.Done()) {
    k->signal.emit(asio::cancellation_type::terminal);
  } else {
    std::weak_ptr<Canceller> weak = k;
    k->sub = c.OnDone([weak, ex](const Error&) {
      if (auto kk = weak.lock()) {
        asio::post(ex.get(), [kk] { kk->signal.emit(asio::cancellation_type::terminal); });
      }
    });
  }
  k.reset();
  co_return co_await std::move(task);
}

}  // namespace detail

// Starts `task` on `ex`; `done` is called as co_spawn's completion handler
// (std::exception_ptr, and the task's value when it has one).
template <class T, class Handler>
void Spawn(const Context& c, const SerialExecutor& ex, asio::awaitable<T> task, Handler&& done) {
  auto k = std::make_shared<detail::Canceller>();
  auto slot = k->signal.slot();
  asio::co_spawn(ex.get(), detail::Guarded<T>(c, ex, k, std::move(task)),
                 asio::bind_cancellation_slot(slot, [k, h = std::forward<Handler>(done)](auto&&... args) mutable {
                   h(std::forward<decltype(args)>(args)...);
                 }));
}

}  // namespace ondrix::common::ctx
