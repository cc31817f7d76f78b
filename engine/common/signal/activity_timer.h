// ActivityTimer: ends a flow after a period without activity.
//
// Update marks activity (one atomic store, never a lock); a check every `timeout` fires
// `onTimeout` when no mark arrived since the previous check, so a time-out fires between d and
// 2*d after the last activity. It fires exactly once, also when SetTimeout races the expiry: one
// lock orders them, and each armed wait carries the generation it was armed for, so a wait left
// over from an earlier SetTimeout does nothing. Once fired (or destroyed) nothing of it is left
// running on the executor.
//
// The timer is a plain object: it works whether or not a shared pointer owns it. Its waits keep
// only its inner state alive, so destroying the timer simply disarms it (onTimeout never runs).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "engine/common/ctx/context.h"

namespace ondrix::common::signal {

namespace asio = boost::asio;

class ActivityUpdater {
 public:
  virtual ~ActivityUpdater() = default;
  virtual void SetTimeout(std::chrono::steady_clock::duration d) = 0;
  virtual void Update() = 0;
};

class ActivityTimer : public ActivityUpdater {
 public:
  ActivityTimer(asio::any_io_executor ex, std::function<void()> on_timeout);
  ~ActivityTimer() override;  // disarms
  ActivityTimer(const ActivityTimer&) = delete;
  ActivityTimer& operator=(const ActivityTimer&) = delete;

  void Update() override;
  // 0 fires at once; any other value restarts the period with the new length. A timer that has
  // fired stays fired.
  void SetTimeout(std::chrono::steady_clock::duration d) override;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A timer whose expiry runs `action` (usually the flow context's cancel), started with `timeout`.
std::shared_ptr<ActivityTimer> CancelAfterInactivity(const ctx::Context& c, asio::any_io_executor ex,
                                                     std::function<void()> action,
                                                     std::chrono::steady_clock::duration timeout);

}  // namespace ondrix::common::signal
