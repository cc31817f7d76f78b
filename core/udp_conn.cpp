/*
 * Turns datagrams from the stack's receive callback into one flow per source address and sends
 * replies back through the same UDP block. The callback finds the flow in a shared table, or
 * stores a new one and starts its connect coroutine, then passes the datagram on. Until Connect
 * succeeds the flow keeps copies in a small ring, which the coroutine then drains into the
 * handler; later datagrams go to the handler directly. A flow's state only moves forward, towards
 * shut, and its mutex is released before a handler or the stack is called.
 */
#include "core/udp_bridge.h"

#include "common/log/log.h"
#include "core/bridge_errors.h"
#include "core/handler.h"
#include "core/lwip.h"
#include "core/stack_addr.h"
#include "core/stack/pbuf.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstring>
#include <exception>

namespace corvane::core {

namespace asio = boost::asio;
using namespace corvane::stack;

ConnTable<UDPAddr, udpConn, UDPAddrHash>& udpConns() {
  static ConnTable<UDPAddr, udpConn, UDPAddrHash> table;
  return table;
}

udpConn::udpConn(udp_pcb* pcb, std::shared_ptr<UDPConnHandler> handler, UDPAddr local)
    : pcb_(pcb), handler_(std::move(handler)), localAddr_(local), localIP_(ToStackIP(local.address())) {}

udpConnState udpConn::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<Error> udpConn::checkState() const {
  switch (state_) {
    case udpAwaitingConnect: return Error(kNotConnected);
    case udpShut: return Error(kConnectionClosed);
    case udpLive: return std::nullopt;
  }
  return Error(kConnectionClosed);
}

Result<void> udpConn::ReceiveTo(std::span<const std::byte> data, const UDPAddr& dest) {
  {
    std::lock_guard lock(mu_);
    // A fifth datagram during Connect falls through to checkState and gets kNotConnected. Nothing
    // leaves the ring at this stage, so with the head at 0 and three held, the next slot is (0 +
    // 3) % 4 = 3.
    if (state_ == udpAwaitingConnect && pendingCount_ < kEarlyQueue) {
      udpPacket& slot = pending_[(pendingHead_ + pendingCount_) % kEarlyQueue];
      slot.data = Bytes(data.size());
      if (!data.empty()) std::memcpy(slot.data.data(), data.data(), data.size());
      slot.addr = dest;
      ++pendingCount_;
      return Ok();
    }
    if (auto err = checkState()) return Fail(*err);
  }
  // mu_ is released by now because the handler may call WriteFrom synchronously, which locks the
  // same non-recursive mutex.
  auto self = shared_from_this();
  Result<void> r = Ok();
  try {
    r = handler_->ReceiveTo(self, data, dest);
  } catch (const std::exception& e) {
    // This runs inside the stack's receive callback: nothing may unwind through the stack.
    r = Fail(e.what());
  }
  if (!r) return Fail(Error("write proxy failed: " + r.error().text()).with_inner(r.error()));
  return Ok();
}

// `self` is taken by value, so the coroutine frame keeps the record alive even after the table
// drops it.
asio::awaitable<void> udpConn::connectTask(std::shared_ptr<udpConn> self, UDPAddr target) {
  co_await self->connectFlow(self, target);
}

asio::awaitable<void> udpConn::connectFlow(std::shared_ptr<udpConn> self, UDPAddr target) {
  Result<void> connected = Fail("connect failed");
  try {
    connected = co_await handler_->Connect(self, target);
  } catch (const std::exception& e) {
    connected = Fail(std::string("connect failed: ") + e.what());
  }
  if (!connected) {
    log::Debugf("udp flow {} connect to {}: {}", AddrText(localAddr_), AddrText(target), connected.error().text());
    (void)Close();
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    // A Close made while Connect ran has already set udpShut; the check keeps such a flow from
    // coming back to life.
    if (state_ == udpAwaitingConnect) state_ = udpLive;
  }
  // Hand over what arrived during Connect, oldest first, without waiting for anything.
  for (;;) {
    udpPacket pkt;
    {
      std::lock_guard lock(mu_);
      // Checked on every pass, so a Close from inside the handler ends the hand-over and releases
      // the remaining payloads.
      if (state_ != udpLive || pendingCount_ == 0) {
        pendingCount_ = 0;
        for (auto& p : pending_) p.data = Bytes();
        break;
      }
      pkt = std::move(pending_[pendingHead_]);
      pendingHead_ = (pendingHead_ + 1) % kEarlyQueue;
      --pendingCount_;
    }
    Result<void> r = Ok();
    try {
      r = handler_->ReceiveTo(self, pkt.data.span(), pkt.addr);
    } catch (const std::exception& e) {
      r = Fail(e.what());
    }
    if (!r) {
      std::lock_guard lock(mu_);
      pendingCount_ = 0;
      for (auto& p : pending_) p.data = Bytes();
      break;
    }
  }
}

Result<std::size_t> udpConn::WriteFrom(std::span<const std::byte> data, const UDPAddr& source) {
  {
    std::lock_guard lock(mu_);
    if (auto err = checkState()) return Fail(*err);
  }
  // Tested before the 16-bit cast below can cut the length. For an IPv4 application 65507 bytes
  // pass and 65508 fail; for IPv6 the limit is 65527.
  if (data.size() > (localIP_.is_v4() ? kMaxPayloadV4 : kMaxPayload)) return Fail(kDatagramTooLong);
  const ip_addr srcIP = ToStackIP(source.address());
  const auto len = static_cast<std::uint16_t>(data.size());
  // Called both from inside the receive callback (the lock is ours already) and from coroutines.
  LwipLock l;
  // The stack only reads the caller's bytes while it builds the outgoing packet.
  pbuf* p = pbuf_alloc_reference(const_cast<std::byte*>(data.data()), len, PBUF_ROM);
  if (!p) return Fail(Error("out of memory", ERR_MEM));
  const err_t err = udp_sendto(pcb_, p, &localIP_, localAddr_.port(), &srcIP, source.port());
  pbuf_free(p);
  // A source of the other IP family, for one, is the stack's to refuse.
  if (err != ERR_OK) return Fail(Error(fmt::format("udp_sendto failed ({})", err), err));
  return data.size();
}

Result<void> udpConn::Close() {
  {
    std::lock_guard lock(mu_);
    state_ = udpShut;
  }
  udpConns().Remove(localAddr_, this);
  return Ok();
}

namespace {

void udpRecvFn(void*, udp_pcb* pcb, pbuf* p, const ip_addr* src, std::uint16_t srcPort, const ip_addr* dst,
               std::uint16_t dstPort) {
  // Frees the packet on every return path, the early one for null arguments included.
  struct freeOnExit {
    pbuf* p;
    ~freeOnExit() {
      if (p) pbuf_free(p);
    }
  } guard{p};
  if (!pcb || !p || !src || !dst) return;

  const UDPAddr from(FromStackIP(*src), srcPort);
  const UDPAddr to(FromStackIP(*dst), dstPort);

  std::shared_ptr<udpConn> conn = udpConns().Load(from);
  if (!conn) {
    const auto& slot = udpConnHandler();
    if (!slot.handler) fatal("must register a UDP connection handler");
    conn = std::make_shared<udpConn>(pcb, slot.handler, from);
    // Stored before the coroutine starts: a Connect that fails at once must find the entry to
    // remove, or a shut flow would stay in the table.
    udpConns().Store(from, conn);
    asio::co_spawn(slot.executor->get(), udpConn::connectTask(conn, to), asio::detached);
  }

  // One segment holds the whole datagram, so it is passed without a copy. A chain, say 3000 bytes
  // in total with 1500 in the first segment, is joined in a buffer first.
  if (p->tot_len == p->len) {
    (void)conn->ReceiveTo(pbuf_first_bytes(p), to);
    return;
  }
  Bytes buf = NewBytes(p->tot_len);
  const std::uint16_t n = pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
  (void)conn->ReceiveTo({buf.data(), n}, to);
  FreeBytes(std::move(buf));
}

}  // namespace

void installUDPRecvCallback(udp_pcb* pcb) { udp_recv(pcb, udpRecvFn, nullptr); }

}  // namespace corvane::core
