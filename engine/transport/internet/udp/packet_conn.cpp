/*
 * Turns the callback-driven packet dispatcher into a connection with awaitable reads. WriteTo
 * copies a datagram into a buffer and dispatches it; replies come back through callback, which
 * queues them under mu_ and wakes the reader. ReadFrom takes from that queue or parks on a timer
 * that serves only as a wake-up signal. DialDispatcher ties the two objects together, and the
 * definition at the end registers it as the engine's UDP dialer.
 */
#include "engine/transport/internet/udp/packet_conn.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/exec/exec.h"
#include "common/io/io.h"

namespace ondrix::transport::internet::udp {
namespace {

namespace asio = boost::asio;
namespace buf = common::buf;
namespace net = common::net;

constexpr std::int32_t kMaxDatagram = 65535;

}  // namespace

// The caller holds mu_. waiting_ is set only once wake_ exists, so the timer is there past the
// first check; clearing the flag makes several replies in a row post one cancel per wait.
void dispatcherConn::WakeLocked() {
  if (!waiting_) return;
  waiting_ = false;
  // The timer belongs to the reader's executor: cancel it there.
  asio::post(wake_->get_executor(), [self = shared_from_this()] {
    // The post never runs inline, so taking mu_ again here cannot deadlock with the caller that
    // still holds it.
    std::lock_guard lock(self->mu_);
    self->wake_->cancel();
  });
}

void dispatcherConn::callback(const ctx::Context&, Packet packet) {
  std::lock_guard lock(mu_);
  if (done_ || cache_.size() >= kCacheSize) return;  // the payload is released with the packet
  cache_.push_back(std::move(packet));
  WakeLocked();
}

corvane::Result<std::size_t> dispatcherConn::WriteTo(std::span<const std::byte> p, const UDPAddr& addr) {
  auto b = buf::New();
  std::int32_t n = static_cast<std::int32_t>(std::min<std::size_t>(p.size(), kMaxDatagram));
  std::memcpy(b->Extend(n).data(), p.data(), static_cast<std::size_t>(n));
  // Dispatch reports nothing back, so the count returned below means handed over, not delivered.
  dispatcher_->Dispatch(ctx_, net::DestinationFromAddr(addr), std::move(b));
  return static_cast<std::size_t>(n);
}

asio::awaitable<ondrix::PacketConn::ReadFromResult> dispatcherConn::ReadFrom(std::span<std::byte> p) {
  for (;;) {
    if (corvane::exec::Cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return ReadFromResult{0, {}, corvane::io::ErrCanceled()};
    }
    {
      std::lock_guard lock(mu_);
      if (done_) co_return ReadFromResult{0, {}, corvane::io::ErrEOF()};
      if (!cache_.empty()) {
        Packet packet = std::move(cache_.front());
        cache_.pop_front();
        auto bytes = packet.Payload ? packet.Payload->Bytes() : std::span<std::byte>();
        // A reply longer than the caller's span is cut and the rest lost, since the packet has
        // already left the queue: 1200 bytes read into 512 give n = 512.
        std::size_t n = std::min(bytes.size(), p.size());
        std::memcpy(p.data(), bytes.data(), n);
        UDPAddr from;
        if (auto a = packet.Source.UDPAddr()) from = *a;
        co_return ReadFromResult{n, from, std::nullopt};
      }
      if (!wake_) wake_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
      // The timer never expires by itself; only a cancel ends the wait.
      wake_->expires_at(asio::steady_timer::time_point::max());
      // Set under the same lock as the empty-queue check, so a reply arriving in between cannot go
      // unnoticed.
      waiting_ = true;
    }
    // The error code is ignored because the loop checks cancellation, done_ and the queue again;
    // as_tuple keeps a cancelled wait from throwing.
    co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

corvane::Result<void> dispatcherConn::Close() {
  std::lock_guard lock(mu_);
  if (done_) return corvane::Ok();
  done_ = true;
  cache_.clear();
  WakeLocked();
  return corvane::Ok();
}

std::shared_ptr<dispatcherConn> DialDispatcher(const ctx::Context& c,
                                               std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  auto conn = std::make_shared<dispatcherConn>(c);
  // The connection owns the dispatcher, which owns this callback; a strong pointer here would form
  // a cycle and neither would be freed. Replies arriving after the connection is gone are dropped.
  std::weak_ptr<dispatcherConn> weak = conn;
  conn->Bind(NewDispatcher(std::move(dispatcher), [weak](const ctx::Context& cc, Packet packet) {
    if (auto self = weak.lock()) self->callback(cc, std::move(packet));
  }));
  return conn;
}

}  // namespace ondrix::transport::internet::udp

// The comma expression registers the dialer while this constant is initialized, then yields 1 as
// its value.
extern "C" const int ondrix_transport_udp_dispatcher_anchor =
    (ondrix::RegisterUDPDialer([](const ondrix::ctx::Context& c,
                                  std::shared_ptr<ondrix::features::routing::Dispatcher> d)
                                   -> corvane::Result<std::shared_ptr<ondrix::PacketConn>> {
       return std::shared_ptr<ondrix::PacketConn>(ondrix::transport::internet::udp::DialDispatcher(c, std::move(d)));
     }),
     1);
