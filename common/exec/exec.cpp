/*
 * Runs each io_context on a single thread and hands out the executors. A Loop holds a work guard
 * from construction, so its run call outlasts an empty queue until Stop. EngineLoops starts its
 * threads in the constructor and stops them in the destructor.
 */
#include "common/exec/exec.h"

#include <pthread.h>

namespace corvane::exec {

Loop::Loop(std::string name) : name_(std::move(name)), io_(1), work_(io_.get_executor()) {}

Loop::~Loop() { Stop(); }

void Loop::Run() { io_.run(); }

void Loop::Start() {
  thread_ = std::thread([this] {
    // Thread names are at most 15 characters; they make profiles and debuggers readable.
    ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
    io_.run();
  });
}

void Loop::Stop() {
  work_.reset();
  io_.stop();
  // A thread cannot join itself, so a Stop called from a handler skips the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

EngineLoops::EngineLoops(std::size_t k, SerialExecutor stack) : stack_(std::move(stack)) {
  for (std::size_t i = 0; i < k; ++i) {
    loops_.push_back(std::make_unique<Loop>("engine-" + std::to_string(i)));
    loops_.back()->Start();
  }
}

EngineLoops::~EngineLoops() { Stop(); }

SerialExecutor EngineLoops::Pick() {
  if (loops_.empty()) return stack_;
  // With three loops, successive calls give 0, 1, 2, 0.
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->executor();
}

void EngineLoops::Stop() {
  for (auto& l : loops_) l->Stop();
}

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads) {}

BlockingPool::~BlockingPool() { pool_.join(); }

BlockingPool& Blocking() {
  static BlockingPool* pool = new BlockingPool(4);
  return *pool;
}

}  // namespace corvane::exec
