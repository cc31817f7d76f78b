// Starting coroutines whose waits end when a context ends.
//
// Spawn starts an awaitable on an executor and binds it to a context: when the context is
// cancelled, asio's cancellation signal is emitted on that executor, which aborts whatever the
// coroutine is waiting on at that moment and every later wait (asio's throw_if_cancelled).
//
// The executor must serialise the coroutine (a strand, or an io_context run by one thread):
// asio's cancellation signal is not thread-safe, so it is emitted through the same executor
// that runs the coroutine.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "engine/common/ctx/context.h"

namespace ondrix::common::ctx {

namespace detail {

struct Canceller {
  asio::cancellation_signal signal;
  Subscription sub;
};

template <class T, class Executor>
asio::awaitable<T> Guarded(Context c, Executor ex, std::shared_ptr<Canceller> k, asio::awaitable<T> task) {
  // Subscribed from inside the coroutine: by now co_spawn has connected the slot, so a context
  // that is already done still reaches the first wait.
  std::weak_ptr<Canceller> weak = k;
  k->sub = c.OnDone([weak, ex](const Error&) {
    if (auto kk = weak.lock()) {
      asio::post(ex, [kk] { kk->signal.emit(asio::cancellation_type::terminal); });
    }
  });
  k.reset();
  co_return co_await std::move(task);
}

}  // namespace detail

// Starts `task` on `ex`; `done` is called as co_spawn's completion handler
// (std::exception_ptr, and the task's value when it has one).
template <class T, class Executor, class Handler>
void Spawn(const Context& c, Executor ex, asio::awaitable<T> task, Handler&& done) {
  auto k = std::make_shared<detail::Canceller>();
  auto slot = k->signal.slot();
  asio::co_spawn(ex, detail::Guarded<T>(c, ex, k, std::move(task)),
                 asio::bind_cancellation_slot(
                     slot, [k, h = std::forward<Handler>(done)](auto&&... args) mutable {
                       h(std::forward<decltype(args)>(args)...);
                     }));
}

}  // namespace ondrix::common::ctx
