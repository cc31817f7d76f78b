// generalLogger: a handler that queues messages and writes them on its own writer task.
//
// Handle never blocks: it offers the message to a queue of 16 (dropping it when full) and starts
// the writer task when none runs (one token). The writer task makes its writer, writes queued
// messages, and ends after a tick interval without messages (60 s by default, so between 60 and
// 120 s after the last one); the next message starts a new task, which reopens a file. The writer
// task is a thread of its own because console and file writes block; it lives only while
// messages come.
//
// Logging never waits: the writer task is detached and shares the logger's state, so Close, the
// logger's destruction and the replacement of the process-wide handler return at once even while
// a write is stalled (stdout a full pipe nobody reads); the task finishes what it took, closes
// its writer and ends on its own.
#pragma once

#include <chrono>
#include <memory>

#include "engine/common/log/log.h"
#include "engine/common/log/writer.h"

namespace ondrix::common::log {

class generalLogger : public Handler {
 public:
  static constexpr std::size_t kQueue = 16;

  explicit generalLogger(WriterCreator creator, std::chrono::steady_clock::duration tick = std::chrono::seconds(60));
  ~generalLogger() override;

  void Handle(const std::shared_ptr<const Message>& msg) override;
  // Accepts no more messages; the writer task writes what is queued, closes its writer and ends.
  // Never waits for it.
  void Close();

  // For tests: whether a writer task is running, and how many tasks have started.
  bool Running() const;
  int TasksStarted() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

std::shared_ptr<generalLogger> NewLogger(WriterCreator creator,
                                         std::chrono::steady_clock::duration tick = std::chrono::seconds(60));

}  // namespace ondrix::common::log
