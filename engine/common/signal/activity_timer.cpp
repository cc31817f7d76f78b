#include "engine/common/signal/activity_timer.h"

#include <mutex>

namespace ondrix::common::signal {

ActivityTimer::~ActivityTimer() {
  if (checkTask_) (void)checkTask_->Close();
}

void ActivityTimer::SetTimeout(std::chrono::steady_clock::duration d) {
  if (d == std::chrono::steady_clock::duration::zero()) {
    Finish();
    return;
  }
  std::weak_ptr<ActivityTimer> weak = weak_from_this();
  auto task = PeriodicTask::New(executor_, d, [weak]() -> corvane::Result<void> {
    auto self = weak.lock();
    if (!self) return corvane::Fail("activity timer is gone");  // stops the task
    self->Check();
    return corvane::Ok();
  });
  std::shared_ptr<PeriodicTask> old;
  {
    std::unique_lock lk(mu_);
    if (!onTimeout_) return;  // already fired: nothing left to watch
    old = std::exchange(checkTask_, task);
  }
  if (old) (void)old->Close();
  Update();
  (void)task->Start();
}

void ActivityTimer::Check() {
  if (!updated_.exchange(false, std::memory_order_relaxed)) Finish();
}

void ActivityTimer::Finish() {
  std::function<void()> fire;
  std::shared_ptr<PeriodicTask> task;
  {
    std::unique_lock lk(mu_);
    fire = std::move(onTimeout_);
    onTimeout_ = nullptr;
    task = std::move(checkTask_);
  }
  // Run outside the lock: the action usually cancels a context, whose subscribers may call back
  // into this timer.
  if (fire) fire();
  if (task) (void)task->Close();
}

std::shared_ptr<ActivityTimer> CancelAfterInactivity(const ctx::Context&, asio::any_io_executor ex,
                                                     std::function<void()> action,
                                                     std::chrono::steady_clock::duration timeout) {
  auto t = std::make_shared<ActivityTimer>(std::move(ex), std::move(action));
  t->SetTimeout(timeout);
  return t;
}

}  // namespace ondrix::common::signal
