#include "engine/common/signal/activity_timer.h"

#include <boost/asio/post.hpp>

namespace ondrix::common::signal {

struct ActivityTimer::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, std::function<void()> fn)
      : strand(asio::make_strand(ex)), timer(strand), onTimeout(std::move(fn)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // touched on the strand only
  std::atomic<bool> updated{false};

  std::mutex mu;  // guards everything below
  std::function<void()> onTimeout;
  bool done = false;  // fired or disarmed: final
  std::uint64_t generation = 0;
  std::chrono::steady_clock::duration period{};

  // One wait of one period on the strand, for generation `gen`.
  void Arm(std::uint64_t gen) {
    std::chrono::steady_clock::duration d;
    {
      std::lock_guard lk(mu);
      if (done || gen != generation) return;
      d = period;
    }
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (!ec) self->Check(gen);
    });
  }

  void Check(std::uint64_t gen) {
    {
      std::lock_guard lk(mu);
      if (done || gen != generation) return;
    }
    if (updated.exchange(false, std::memory_order_relaxed)) {
      Arm(gen);
      return;
    }
    Finish(true);
  }

  // Ends the timer: runs onTimeout when `fire`, and leaves no wait behind.
  void Finish(bool fire) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      ++generation;
      fn = std::move(onTimeout);
      onTimeout = nullptr;
    }
    asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
    // Outside the lock: the action usually cancels a context, whose subscribers may call back
    // into this timer.
    if (fire && fn) fn();
  }

  void Restart(std::chrono::steady_clock::duration d) {
    std::uint64_t gen;
    {
      std::lock_guard lk(mu);
      if (done) return;
      gen = ++generation;
      period = d;
      updated.store(false, std::memory_order_relaxed);
    }
    asio::post(strand, [self = shared_from_this(), gen] {
      self->timer.cancel();  // the wait of an earlier generation, if any
      self->Arm(gen);
    });
  }
};

ActivityTimer::ActivityTimer(asio::any_io_executor ex, std::function<void()> on_timeout)
    : s_(std::make_shared<State>(std::move(ex), std::move(on_timeout))) {}

ActivityTimer::~ActivityTimer() { s_->Finish(false); }

void ActivityTimer::Update() { s_->updated.store(true, std::memory_order_relaxed); }

void ActivityTimer::SetTimeout(std::chrono::steady_clock::duration d) {
  if (d <= std::chrono::steady_clock::duration::zero()) {
    s_->Finish(true);
    return;
  }
  s_->Restart(d);
}

std::shared_ptr<ActivityTimer> CancelAfterInactivity(const ctx::Context&, asio::any_io_executor ex,
                                                     std::function<void()> action,
                                                     std::chrono::steady_clock::duration timeout) {
  auto t = std::make_shared<ActivityTimer>(std::move(ex), std::move(action));
  t->SetTimeout(timeout);
  return t;
}

}  // namespace ondrix::common::signal
