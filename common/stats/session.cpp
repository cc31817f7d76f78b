/*
 * Keeps one flow's figures and hands out copies of them. Setters and getters of the changing texts
 * take the session's lock and pass whole values, so no reference to guarded data leaves it. The
 * download path comes here only until the first chunk is stamped.
 */
#include "common/stats/session.h"

#include <utility>

namespace corvane::stats {

namespace {

// The statics live until the program ends, so sessions can keep the pointer. Null means the
// session needs its own copy.
const std::string* SharedNetwork(const std::string& network) {
  static const std::string tcp = "tcp", udp = "udp";
  if (network == tcp) return &tcp;
  if (network == udp) return &udp;
  return nullptr;
}

std::unique_ptr<std::string> KeptIfSet(std::string v) {
  return v.empty() ? nullptr : std::make_unique<std::string>(std::move(v));
}

}  // namespace

// other_network_ is declared before network_ and so is initialised first. If the name was moved
// into it, network_ points there and the emptied argument isn't looked up again.
Session::Session(std::vector<std::string> processes, std::string network, std::string local_addr,
                 std::string remote_addr, std::string extra, Time start)
    : other_network_(SharedNetwork(network) ? nullptr : std::make_unique<const std::string>(std::move(network))),
      network_(other_network_ ? other_network_.get() : SharedNetwork(network)),
      local_addr_(std::move(local_addr)),
      start_(start),
      processes_(std::move(processes)),
      remote_addr_(std::move(remote_addr)),
      extra_(KeptIfSet(std::move(extra))) {}

void Session::StampFirstChunk() {
  std::lock_guard lock(mu_);
  // Two threads may both see the flag unset before locking; this second look keeps the earlier
  // time.
  if (first_chunk_received_.load(std::memory_order_relaxed)) return;
  first_chunk_receive_ = Clock::now();
  first_chunk_received_.store(true, std::memory_order_release);
}

std::vector<std::string> Session::Processes() const {
  std::lock_guard lock(mu_);
  return processes_;
}

void Session::SetProcesses(std::vector<std::string> v) {
  std::lock_guard lock(mu_);
  processes_ = std::move(v);
}

void Session::SetRemoteAddr(std::string v) {
  std::lock_guard lock(mu_);
  remote_addr_ = std::move(v);
}

void Session::SetExtra(std::string v) {
  std::lock_guard lock(mu_);
  extra_ = KeptIfSet(std::move(v));
}

void Session::SetOutboundTag(std::string v) {
  std::lock_guard lock(mu_);
  outbound_tag_ = std::move(v);
}

std::string Session::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return remote_addr_;
}

std::string Session::Extra() const {
  std::lock_guard lock(mu_);
  return extra_ ? *extra_ : std::string();
}

std::string Session::OutboundTag() const {
  std::lock_guard lock(mu_);
  return outbound_tag_;
}

Time Session::FirstChunkReceive() const {
  std::lock_guard lock(mu_);
  return first_chunk_receive_;
}

SessionValues Session::Values() const {
  SessionValues v;
  // The counters are read before the lock, so bytes added meanwhile may be missing from the copy.
  v.UploadBytes = UploadBytes();
  v.DownloadBytes = DownloadBytes();
  v.Network = *network_;
  v.LocalAddr = local_addr_;
  v.SessionStart = start_;
  std::lock_guard lock(mu_);
  v.Processes = processes_;
  v.RemoteAddr = remote_addr_;
  v.Extra = extra_ ? *extra_ : std::string();
  v.OutboundTag = outbound_tag_;
  // Relaxed is enough here: StampFirstChunk sets time and flag under this same lock, so the two
  // agree.
  v.FirstChunkReceived = first_chunk_received_.load(std::memory_order_relaxed);
  v.FirstChunkReceive = first_chunk_receive_;
  return v;
}

}  // namespace corvane::stats
