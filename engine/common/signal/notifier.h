// Notifier: a wake-up mark between tasks, the engine's queue of capacity one.
//
// Signal never blocks and any number of signals before a wait count as one. AsyncWait is an
// asio asynchronous operation: it completes once a signal is pending, or with
// operation_aborted when cancelled through its cancellation slot (a context's cancellation or
// an awaitable operator). Signal may be called from any thread; the completion always runs on
// the waiter's own executor.
//
// Never: holds its lock while completing a handler. The posted completion takes its memory from
// asio's per-thread recycling cache, so a steady wake-up path does not reach the heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace ondrix::common::signal {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

struct NotifierState {
  struct Waiter {
    std::uint64_t id;
    asio::any_completion_handler<void(error_code)> handler;
    asio::any_io_executor executor;
  };

  std::mutex mu;
  bool pending = false;
  std::uint64_t next_id = 1;
  std::vector<Waiter> waiters;  // normally at most one (one reader or one writer per notifier)

  // The posted completion takes its memory from asio's per-thread recycling cache.
  static void Complete(const std::shared_ptr<NotifierState>&, Waiter w, error_code ec) {
    auto ex = std::move(w.executor);
    asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }
};

struct CancelWait {
  CancelWait(std::weak_ptr<NotifierState> s, std::uint64_t i) : state(std::move(s)), id(i) {}
  std::weak_ptr<NotifierState> state;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    auto s = state.lock();
    if (!s) return;
    std::unique_lock lk(s->mu);
    for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
      if (it->id == id) {
        NotifierState::Waiter w = std::move(*it);
        // Erased by destruction only: this asio's move assignment of a completion handler wraps
        // the handler in itself, so the rest are moved into a new vector.
        std::vector<NotifierState::Waiter> rest;
        for (auto& other : s->waiters) {
          if (&other != &*it) rest.push_back(std::move(other));
        }
        s->waiters.swap(rest);
        lk.unlock();
        NotifierState::Complete(s, std::move(w), asio::error::operation_aborted);
        return;
      }
    }
  }
};

}  // namespace detail

class Notifier {
 public:
  Notifier() : s_(std::make_shared<detail::NotifierState>()) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Signal() {
    std::unique_lock lk(s_->mu);
    if (s_->waiters.empty()) {
      s_->pending = true;
      return;
    }
    // Every waiter wakes; they all re-check their condition, so waking more than one is harmless.
    std::vector<detail::NotifierState::Waiter> woken;
    if (s_->waiters.size() == 1) {
      detail::NotifierState::Waiter w = std::move(s_->waiters.front());
      s_->waiters.clear();
      lk.unlock();
      detail::NotifierState::Complete(s_, std::move(w), {});
      return;
    }
    woken.swap(s_->waiters);
    lk.unlock();
    for (auto& w : woken) detail::NotifierState::Complete(s_, std::move(w), {});
  }

  // Drops a pending signal (used before re-arming a wait whose condition was just checked).
  bool TryTake() {
    std::lock_guard lk(s_->mu);
    return std::exchange(s_->pending, false);
  }

  template <class Token>
  auto AsyncWait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [s = s_](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
          std::unique_lock lk(s->mu);
          std::uint64_t id = s->next_id++;
          if (std::exchange(s->pending, false)) {
            lk.unlock();
            detail::NotifierState::Complete(s, {id, std::move(handler), std::move(ex)}, {});
            return;
          }
          s->waiters.push_back({id, std::move(handler), std::move(ex)});
          lk.unlock();
          // The slot is only emitted on the waiter's own executor, which is running this code,
          // so installing the handler after unlocking cannot miss a cancellation. A handler left
          // behind after a normal wake-up finds no waiter with its id and does nothing.
          if (slot.is_connected()) slot.template emplace<detail::CancelWait>(s, id);
        },
        token);
  }

 private:
  std::shared_ptr<detail::NotifierState> s_;
};

}  // namespace ondrix::common::signal
