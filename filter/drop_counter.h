// Counting packets that are dropped, with a debug line at most once per second, so that a flood
// of bad packets neither goes unnoticed nor floods the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace corvane::filter {

class DropCounter {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts one drop at `now`; returns the total so far when a log line is due.
  std::optional<std::uint64_t> Count(Clock::time_point now) {
    std::uint64_t total = total_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::lock_guard lock(mutex_);
    if (last_log_ && now - *last_log_ < std::chrono::seconds(1)) return std::nullopt;
    last_log_ = now;
    return total;
  }

  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> total_{0};
  std::mutex mutex_;
  std::optional<Clock::time_point> last_log_;
};

}  // namespace corvane::filter
