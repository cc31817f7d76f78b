// PeriodicTask: runs an action at once and then every interval until closed or the action fails.
//
// Owns its timer, which is touched only on the task's own strand; Start and Close may be called
// from any thread. Never runs the action while holding its lock, so an action may close its own
// task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/result/result.h"

namespace ondrix::common::signal {

namespace asio = boost::asio;

class PeriodicTask : public std::enable_shared_from_this<PeriodicTask> {
 public:
  using Action = std::function<corvane::Result<void>()>;

  static std::shared_ptr<PeriodicTask> New(asio::any_io_executor ex, std::chrono::steady_clock::duration interval,
                                           Action execute);

  // Runs the action once on the calling thread; a failure stops the task and is returned.
  corvane::Result<void> Start();
  // Stops the task and cancels the scheduled run. Closing twice does nothing.
  corvane::Result<void> Close();

  PeriodicTask(asio::any_io_executor ex, std::chrono::steady_clock::duration interval, Action execute);

 private:
  void Schedule();
  void Run();

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;  // strand only
  const std::chrono::steady_clock::duration interval_;
  const Action execute_;
  std::mutex mu_;
  bool running_ = false;
};

}  // namespace ondrix::common::signal
