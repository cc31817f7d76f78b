#include "engine/common/log/logger.h"

namespace ondrix::common::log {

generalLogger::~generalLogger() {
  Close();
}

void generalLogger::Handle(const std::shared_ptr<const Message>& msg) {
  std::thread finished;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (count_ < kQueue) {
      buffer_[(head_ + count_) % kQueue] = msg;
      ++count_;
    }  // else: dropped, nothing in the engine waits for logging
    if (running_) {
      cv_.notify_one();
      return;
    }
    running_ = true;
    ++started_;
    finished = std::move(task_);  // a task that already gave its token back
    task_ = std::thread([this] { WriterTask(); });
  }
  if (finished.joinable()) finished.join();
}

void generalLogger::WriterTask() {
  std::unique_ptr<Writer> w = creator_();
  std::unique_lock lk(mu_);
  if (!w) {
    running_ = false;  // queued messages wait for the next Handle
    return;
  }
  bool wrote = false;
  auto next_tick = std::chrono::steady_clock::now() + tick_;
  for (;;) {
    cv_.wait_until(lk, next_tick, [this] { return closed_ || count_ > 0; });
    // Closing still writes what was already accepted, so nothing queued is lost.
    if (closed_ && count_ == 0) break;
    if (count_ > 0) {
      std::shared_ptr<const Message> msg = std::move(buffer_[head_]);
      head_ = (head_ + 1) % kQueue;
      --count_;
      lk.unlock();
      w->Write(msg->String() + "\n");
      wrote = true;
      lk.lock();
      continue;
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      if (!wrote) break;
      wrote = false;
      next_tick += tick_;
    }
  }
  running_ = false;
  lk.unlock();
  w->Close();
}

void generalLogger::Close() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    t = std::move(task_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

bool generalLogger::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

int generalLogger::TasksStarted() const {
  std::lock_guard lk(mu_);
  return started_;
}

std::shared_ptr<generalLogger> NewLogger(WriterCreator creator, std::chrono::steady_clock::duration tick) {
  return std::make_shared<generalLogger>(std::move(creator), tick);
}

}  // namespace ondrix::common::log
