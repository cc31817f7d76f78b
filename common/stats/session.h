// Session: the statistics record of one dispatched flow, counted while the flow runs.
//
// A flow's tasks update one Session while the statistics page reads it from another thread. The
// byte counters are atomics (one relaxed add per written chunk, nothing else on that path); the
// texts that change after creation and the first-chunk time sit behind the session's own short
// lock. What is fixed at creation (processes, network, local address, start) is read freely.
// Values() copies everything at one moment into a plain SessionValues, the form the pages and the
// completed list keep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::stats {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// Identifies a flow in the stater: any pointer, compared by identity.
using SessionKey = const void*;

// A Session's values at one moment, in the order of the JSON page.
struct SessionValues {
  std::int64_t UploadBytes = 0;
  std::int64_t DownloadBytes = 0;
  std::vector<std::string> Processes;  // owner first, then its ancestors
  std::string Network;                 // "tcp" or "udp"
  std::string LocalAddr;
  std::string RemoteAddr;
  Time SessionStart{};
  std::optional<Time> SessionEnd;  // unset while active
  std::string Extra;
  std::string OutboundTag;
  bool FirstChunkReceived = false;
  Time FirstChunkReceive{};
  std::string FirstChunkDuration;  // filled when the JSON page is built
};

class Session {
 public:
  Session(std::vector<std::string> processes, std::string network, std::string local_addr, std::string remote_addr,
          std::string extra, Time start = Clock::now());
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Bytes from the application towards the outbound.
  void AddUploadBytes(std::int64_t n) { upload_.fetch_add(n, std::memory_order_relaxed); }
  // Bytes from the outbound back to the application; the first call stamps the first chunk.
  void AddDownloadBytes(std::int64_t n) {
    if (!first_chunk_received_.load(std::memory_order_relaxed)) StampFirstChunk();
    download_.fetch_add(n, std::memory_order_relaxed);
  }

  std::int64_t UploadBytes() const { return upload_.load(std::memory_order_relaxed); }
  std::int64_t DownloadBytes() const { return download_.load(std::memory_order_relaxed); }

  void SetRemoteAddr(std::string v);
  void SetExtra(std::string v);
  void SetOutboundTag(std::string v);
  std::string RemoteAddr() const;
  std::string Extra() const;
  std::string OutboundTag() const;
  bool FirstChunkReceived() const { return first_chunk_received_.load(std::memory_order_acquire); }
  // The zero time until the first chunk.
  Time FirstChunkReceive() const;

  // The owning program and its ancestors; a flow handler that names the owner only after the flow
  // was dispatched fills them in later.
  std::vector<std::string> Processes() const;
  void SetProcesses(std::vector<std::string> v);
  const std::string& Network() const { return *network_; }
  const std::string& LocalAddr() const { return local_addr_; }
  Time SessionStart() const { return start_; }

  SessionValues Values() const;

 private:
  void StampFirstChunk();

  std::atomic<std::int64_t> upload_{0};
  std::atomic<std::int64_t> download_{0};
  std::atomic<bool> first_chunk_received_{false};
  // "tcp" and "udp", the networks of nearly every session, are shared by all sessions; any other
  // name is kept in other_network_.
  std::unique_ptr<const std::string> other_network_;
  const std::string* network_;
  const std::string local_addr_;
  const Time start_;

  mutable std::mutex mu_;  // guards the fields below; never held across a wait
  std::vector<std::string> processes_;
  std::string remote_addr_;
  std::unique_ptr<std::string> extra_;  // null while empty, as it mostly is
  std::string outbound_tag_;
  Time first_chunk_receive_{};
};

}  // namespace corvane::stats
