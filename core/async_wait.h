// Waking coroutines from stack callbacks.
//
// Stack callbacks run on whatever thread holds lwipMutex (the packet pump, the timer thread or a
// flow coroutine inside a short stack call) and must never block or wait for a coroutine. A
// coroutine that needs something from the stack (bytes to read, room to write, a state change)
// parks its completion handler in a WaiterList guarded by the flow's own lock; the callback that
// changes the flow's state wakes the list while holding that same lock, which only posts the
// parked handlers to their own executors. Nothing here ever runs a coroutine inline.
//
// The condition is checked under the flow's own lock in the same step that parks the handler, so a
// wake that happens between a coroutine's check and its wait cannot be lost.
//
// A wait honours cancellation: when the awaiting coroutine's cancellation signal fires (its flow's
// context ended) the parked handler is taken out of its list and completes with
// operation_aborted. The signal fires once, so callers also check the coroutine's cancelled
// state before every wait (exec::Cancelled).
//
// Wakes made while the thread holds lwipMutex are handed to the executors only once it lets go
// of the lock, so the stack's critical section never pays for waking a thread and a woken
// coroutine does not at once contend for the lock it would need.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace corvane::core {

namespace asio = boost::asio;

// A parked coroutine: its completion handler and the executor it resumes on.
struct ParkedWaiter {
  asio::any_io_executor executor;
  asio::any_completion_handler<void(boost::system::error_code)> handler;
  std::uint64_t id = 0;

  void Post(boost::system::error_code ec = {}) {
    asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
};

// Posts now, or, on a thread inside the stack or inside a WakeBatch, when that thread releases
// lwipMutex and has closed its outermost batch.
void postWake(ParkedWaiter w);
// Called by LwipLock after it released lwipMutex: posts what was deferred, unless a batch is open.
void flushDeferredWakes();

// Holds back the wakes this thread makes until the outermost batch on it closes. The packet pump
// opens one around a burst of packets, so a reader woken by each of several segments is posted
// (and a handler thread woken) once for the burst instead of once per segment, and finds the
// whole burst queued when it runs. The batch never holds lwipMutex; it only delays posting.
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
};

class WaiterList {
 public:
  // Caller holds the lock that guards the waited-for condition. Returns the waiter's id.
  std::uint64_t Park(ParkedWaiter w) {
    // One counter for the process rather than one per list: every flow record holds four lists.
    static std::atomic<std::uint64_t> nextId{0};
    w.id = nextId.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::uint64_t id = w.id;
    waiters_.push_back(std::move(w));
    return id;
  }

  // Caller holds the lock. Takes the waiter out when it is still parked (a cancelled wait).
  std::optional<ParkedWaiter> Remove(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        ParkedWaiter w = std::move(*it);
        waiters_.erase(it);
        return w;
      }
    }
    return std::nullopt;
  }

  // Caller holds the lock that guards the waited-for condition. Posting never runs a handler
  // inline, so this is safe inside stack callbacks.
  void WakeAll() {
    if (waiters_.empty()) return;
    std::vector<ParkedWaiter> woken;
    woken.swap(waiters_);
    for (auto& w : woken) postWake(std::move(w));
  }

  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<ParkedWaiter> waiters_;
};

// Suspends the calling coroutine until `ready()` holds, or until its cancellation signal fires
// (the result is then operation_aborted). `ready` is evaluated with `mu` held; whoever makes it
// true must call `list.WakeAll()` with `mu` held. Spurious wake-ups are harmless: the caller
// re-checks its own state after resuming. `owner` keeps `mu` and `list` alive for a cancellation
// that arrives late.
template <class Ready>
asio::awaitable<std::tuple<boost::system::error_code>> WaitUntil(std::weak_ptr<const void> owner, std::mutex& mu,
                                                                 WaiterList& list, Ready ready) {
  // Returned as is rather than awaited inside a coroutine of its own: one frame less for every
  // parked reader and writer.
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [owner = std::move(owner), &mu, &list, ready = std::move(ready)](auto handler) mutable {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mu);
        if (ready()) {
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); });
          return;
        }
        const std::uint64_t id = list.Park(
            {std::move(ex), asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler))});
        lock.unlock();
        // The slot is emitted only on the awaiting coroutine's own executor, which runs this
        // code now, so installing the handler after parking cannot miss a cancellation.
        if (slot.is_connected()) {
          slot.assign([owner, &mu, &list, id](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto alive = owner.lock();
            if (!alive) return;
            std::unique_lock l(mu);
            if (auto w = list.Remove(id)) {
              l.unlock();
              w->Post(asio::error::operation_aborted);
            }
          });
        }
      },
      token);
}

}  // namespace corvane::core
