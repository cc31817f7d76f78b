/*
 * Start runs the action on the caller's thread, then posts to the strand, where Schedule arms the
 * timer and Run repeats the action before arming the next wait. The interval therefore counts from
 * the end of a run, and timed runs cannot overlap. The running flag, read under the lock, decides
 * whether the chain goes on.
 */
#include "engine/common/signal/periodic_task.h"

#include <boost/asio/post.hpp>

namespace ondrix::common::signal {

std::shared_ptr<PeriodicTask> PeriodicTask::New(asio::any_io_executor ex, std::chrono::steady_clock::duration interval,
                                                Action execute) {
  return std::make_shared<PeriodicTask>(std::move(ex), interval, std::move(execute));
}

PeriodicTask::PeriodicTask(asio::any_io_executor ex, std::chrono::steady_clock::duration interval, Action execute)
    : strand_(asio::make_strand(ex)), timer_(strand_), interval_(interval), execute_(std::move(execute)) {}

corvane::Result<void> PeriodicTask::Start() {
  {
    // Set before the action runs, so if the action closes its own task, Schedule sees it and arms
    // nothing.
    std::lock_guard lk(mu_);
    running_ = true;
  }
  auto r = execute_();
  if (!r) {
    std::lock_guard lk(mu_);
    running_ = false;
    return r;
  }
  asio::post(strand_, [self = shared_from_this()] { self->Schedule(); });
  return corvane::Ok();
}

void PeriodicTask::Schedule() {
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
  }
  timer_.expires_after(interval_);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->Run();
  });
}

void PeriodicTask::Run() {
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
  }
  if (!execute_()) {
    std::lock_guard lk(mu_);
    running_ = false;
    return;
  }
  Schedule();
}

corvane::Result<void> PeriodicTask::Close() {
  {
    std::lock_guard lk(mu_);
    if (!running_) return corvane::Ok();
    running_ = false;
  }
  // Posted because the timer belongs to the strand.
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  return corvane::Ok();
}

}  // namespace ondrix::common::signal
