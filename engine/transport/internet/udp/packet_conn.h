// The packet connection of a UDP flow into the engine (what DialUDP returns).
//
// WriteTo hands each datagram to the connection's packet dispatcher without suspending; replies
// wait in a queue of 16 for ReadFrom, and replies beyond that are dropped. Close ends ReadFrom
// with end of file at once and drops later replies; the flows already dispatched end through
// their idle timers or their outbounds. ReadFrom is for one reading task; replies may arrive
// from any engine loop.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "engine/dial.h"
#include "engine/transport/internet/udp/dispatcher.h"

namespace ondrix::transport::internet::udp {

class dispatcherConn final : public ondrix::PacketConn, public std::enable_shared_from_this<dispatcherConn> {
 public:
  static constexpr std::size_t kCacheSize = 16;

  explicit dispatcherConn(ctx::Context c) : ctx_(std::move(c)) {}
  // Binds the connection to its packet dispatcher (made with the connection's callback).
  void Bind(std::shared_ptr<Dispatcher> d) { dispatcher_ = std::move(d); }
  // The packet dispatcher's callback: queue the reply or drop it.
  void callback(const ctx::Context& c, Packet packet);

  corvane::Result<std::size_t> WriteTo(std::span<const std::byte> p, const UDPAddr& addr) override;
  boost::asio::awaitable<ReadFromResult> ReadFrom(std::span<std::byte> p) override;
  UDPAddr LocalAddr() const override { return UDPAddr(boost::asio::ip::address_v4::any(), 0); }
  corvane::Result<void> Close() override;
  corvane::Result<void> SetDeadline(std::chrono::steady_clock::time_point) { return corvane::Ok(); }
  corvane::Result<void> SetReadDeadline(std::chrono::steady_clock::time_point) { return corvane::Ok(); }
  corvane::Result<void> SetWriteDeadline(std::chrono::steady_clock::time_point) { return corvane::Ok(); }

 private:
  void WakeLocked();

  ctx::Context ctx_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::mutex mu_;  // guards the fields below; never held across a wait
  std::deque<Packet> cache_;
  bool done_ = false;
  bool waiting_ = false;
  std::unique_ptr<boost::asio::steady_timer> wake_;  // on the reader's executor
};

// A packet connection whose datagrams are dispatched through `dispatcher` with context `c`.
std::shared_ptr<dispatcherConn> DialDispatcher(const ctx::Context& c,
                                               std::shared_ptr<features::routing::Dispatcher> dispatcher);

}  // namespace ondrix::transport::internet::udp
