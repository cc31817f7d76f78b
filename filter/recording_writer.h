// Test helper: a packet writer that keeps every packet it takes, with the time it took it, and
// can be told to reject packets the way the stack does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "filter/packet_writer.h"

namespace corvane::filter {

class RecordingWriter final : public PacketWriter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Record {
    std::vector<std::byte> packet;
    Clock::time_point at;
  };

  Result<std::size_t> Write(std::span<const std::byte> packet) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (reject_) return Fail("packet not handled");
    records_.push_back({std::vector<std::byte>(packet.begin(), packet.end()), Clock::now()});
    changed_.notify_all();
    return packet.size();
  }

  void set_reject(bool reject) {
    std::lock_guard lock(mutex_);
    reject_ = reject;
  }

  // Waits (at most `limit`) until `n` packets were written; returns the records so far.
  std::vector<Record> wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return records_.size() >= n; });
    return records_;
  }

  // Waits (at most `limit`) until `n` writes were attempted, accepted or not.
  std::size_t wait_attempts(std::size_t n, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (attempts_ >= n || Clock::now() >= until) return attempts_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
  std::size_t attempts_ = 0;
  bool reject_ = false;
};

// Bytes from a list of values, for readable packet fixtures.
inline std::vector<std::byte> Bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

}  // namespace corvane::filter
