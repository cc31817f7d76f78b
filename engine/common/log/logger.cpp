/*
 * Decouples callers from slow output with a ring buffer in a State shared by the logger and a
 * detached thread. Handle appends under the mutex, then wakes the running task or starts one;
 * writerTask drains the ring in order through a writer it creates itself. The running flag changes
 * only under that mutex, so a message is either seen by the current task or starts the next one.
 */
#include "engine/common/log/logger.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ondrix::common::log {

// Held by shared_ptr from both the logger and its thread, so a task still writing can outlive the
// logger.
struct generalLogger::State {
  State(WriterCreator c, std::chrono::steady_clock::duration t) : creator(std::move(c)), tick(t) {}

  const WriterCreator creator;
  const std::chrono::steady_clock::duration tick;
  // Guards everything below it; creator and tick are const and are read without it.
  std::mutex mu;
  std::condition_variable cv;
  std::array<std::shared_ptr<const Message>, kQueue> buffer;
  std::size_t head = 0, count = 0;
  bool running = false;  // the access token is taken
  bool closed = false;
  int started = 0;
};

namespace {

void writerTask(const std::shared_ptr<generalLogger::State>& s) {
  // Runs before the lock is taken, so Handle can keep queueing while a file is being opened.
  std::unique_ptr<Writer> w = s->creator();
  std::unique_lock lk(s->mu);
  if (!w) {
    s->running = false;  // queued messages wait for the next Handle
    return;
  }
  bool wrote = false;
  // With a 60 s tick, a message written 10 s after the start sets wrote; the check at 60 s clears
  // it, and the one at 120 s ends the task.
  auto next_tick = std::chrono::steady_clock::now() + s->tick;
  for (;;) {
    s->cv.wait_until(lk, next_tick, [&] { return s->closed || s->count > 0; });
    // Closing still writes what was already accepted, so nothing queued is lost.
    if (s->closed && s->count == 0) break;
    if (s->count > 0) {
      std::shared_ptr<const Message> msg = std::move(s->buffer[s->head]);
      s->head = (s->head + 1) % generalLogger::kQueue;
      --s->count;
      // Formatting and writing happen unlocked; otherwise a stalled write would block Handle on
      // the mutex.
      lk.unlock();
      w->Write(msg->String() + "\n");
      wrote = true;
      lk.lock();
      continue;
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      if (!wrote) break;
      wrote = false;
      next_tick += s->tick;
    }
  }
  // Cleared in the same locked stretch that found the queue empty, so no message can slip in
  // between and be left without a task.
  s->running = false;
  lk.unlock();
  w->Close();
}

}  // namespace

generalLogger::generalLogger(WriterCreator creator, std::chrono::steady_clock::duration tick)
    : s_(std::make_shared<State>(std::move(creator), tick)) {}

generalLogger::~generalLogger() { Close(); }

void generalLogger::Handle(const std::shared_ptr<const Message>& msg) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return;
  if (s_->count < kQueue) {
    // The oldest message sits at head: with head 14 and count 3, the new one goes to slot 17 % 16
    // = 1.
    s_->buffer[(s_->head + s_->count) % kQueue] = msg;
    ++s_->count;
  }  // else: dropped, nothing in the engine waits for logging
  if (s_->running) {
    s_->cv.notify_one();
    return;
  }
  // Set here rather than in the thread, so a second Handle arriving before the thread runs does
  // not start another.
  s_->running = true;
  ++s_->started;
  // Detached: it owns its share of the state, and nobody ever waits for it.
  std::thread([s = s_] { writerTask(s); }).detach();
}

void generalLogger::Close() {
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
  }
  s_->cv.notify_all();
}

bool generalLogger::Running() const {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

int generalLogger::TasksStarted() const {
  std::lock_guard lk(s_->mu);
  return s_->started;
}

std::shared_ptr<generalLogger> NewLogger(WriterCreator creator, std::chrono::steady_clock::duration tick) {
  return std::make_shared<generalLogger>(std::move(creator), tick);
}

}  // namespace ondrix::common::log
