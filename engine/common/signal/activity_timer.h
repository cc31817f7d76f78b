// ActivityTimer: ends a flow after a period without activity.
//
// Update marks activity (a non-blocking put into a one-place queue); a periodic check every
// `timeout` fires `onTimeout` once when no mark arrived since the previous check, so a time-out
// fires between d and 2*d after the last activity. Owns its check task; Update never takes the
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>

#include <boost/asio/any_io_executor.hpp>

#include "engine/common/ctx/context.h"
#include "engine/common/signal/periodic_task.h"

namespace ondrix::common::signal {

class ActivityUpdater {
 public:
  virtual ~ActivityUpdater() = default;
  virtual void SetTimeout(std::chrono::steady_clock::duration d) = 0;
  virtual void Update() = 0;
};

class ActivityTimer : public ActivityUpdater, public std::enable_shared_from_this<ActivityTimer> {
 public:
  ActivityTimer(asio::any_io_executor ex, std::function<void()> on_timeout)
      : executor_(std::move(ex)), onTimeout_(std::move(on_timeout)) {}
  ~ActivityTimer() override;

  void Update() override { updated_.store(true, std::memory_order_relaxed); }
  // 0 fires at once; any other value restarts the period with the new length.
  void SetTimeout(std::chrono::steady_clock::duration d) override;

 private:
  void Check();
  void Finish();

  asio::any_io_executor executor_;
  std::atomic<bool> updated_{false};
  std::shared_mutex mu_;  // guards checkTask_ and onTimeout_
  std::shared_ptr<PeriodicTask> checkTask_;
  std::function<void()> onTimeout_;
};

// A timer whose expiry runs `action` (usually the flow context's cancel), started with `timeout`.
std::shared_ptr<ActivityTimer> CancelAfterInactivity(const ctx::Context& c, asio::any_io_executor ex,
                                                     std::function<void()> action,
                                                     std::chrono::steady_clock::duration timeout);

}  // namespace ondrix::common::signal
