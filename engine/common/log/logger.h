// generalLogger: a handler that queues messages and writes them on its own writer task.
//
// Handle never blocks: it offers the message to a queue of 16 (dropping it when full) and starts
// the writer task when none runs (one token). The writer task makes its writer, writes queued
// messages, and ends after a tick interval without messages (60 s by default, so between 60 and
// 120 s after the last one); the next message starts a new task, which reopens a file. The writer
// task is a thread of its own because console and file writes block; it lives only while
// messages come.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/common/log/log.h"
#include "engine/common/log/writer.h"

namespace ondrix::common::log {

class generalLogger : public Handler {
 public:
  static constexpr std::size_t kQueue = 16;

  explicit generalLogger(WriterCreator creator, std::chrono::steady_clock::duration tick = std::chrono::seconds(60))
      : creator_(std::move(creator)), tick_(tick) {}
  ~generalLogger() override;

  void Handle(const std::shared_ptr<const Message>& msg) override;
  // Accepts no more messages; the writer task writes what is queued, closes its writer and ends.
  void Close();

  // For tests: whether a writer task is running, and how many tasks have started.
  bool Running() const;
  int TasksStarted() const;

 private:
  void WriterTask();

  const WriterCreator creator_;
  const std::chrono::steady_clock::duration tick_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::array<std::shared_ptr<const Message>, kQueue> buffer_;
  std::size_t head_ = 0, count_ = 0;
  bool running_ = false;  // the access token is taken
  bool closed_ = false;
  int started_ = 0;
  std::thread task_;
};

std::shared_ptr<generalLogger> NewLogger(WriterCreator creator,
                                         std::chrono::steady_clock::duration tick = std::chrono::seconds(60));

}  // namespace ondrix::common::log
