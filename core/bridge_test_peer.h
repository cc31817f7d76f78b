// Test fixture for the bridge: the real stack behind the real bridge, a loop of its own for the
// handler coroutines (one thread, as every executor of the daemon), a fake stack clock, and scripted applications that
// speak IPv4 UDP and TCP through hand-built packets, the way the TUN side would.
#pragma once

#include "common/exec/exec.h"
#include "core/lwip.h"
#include "core/output.h"
#include "core/stack/timeouts.h"
#include "core/stack/wire/ipv4.h"
#include "core/stack/wire/tcp.h"
#include "core/stack/wire/udp.h"
#include "core/stack/wire/checksum.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::core::testing {

using Packet = std::vector<std::byte>;

inline std::vector<std::byte> ToBytes(std::string_view s) {
  std::vector<std::byte> out(s.size());
  if (!s.empty()) std::memcpy(out.data(), s.data(), s.size());
  return out;
}
inline std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Waits until pred holds or the deadline passes; returns pred's final value.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Endpoint4 {
  std::array<std::uint8_t, 4> ip;
  std::uint16_t port;
};

// The process has one stack; every test of a binary shares it (ctest runs each test in a process
// of its own, a direct run of the binary shares it across tests).
class TestStack {
 public:
  static TestStack& Get() {
    static TestStack* s = new TestStack();
    return *s;
  }

  exec::SerialExecutor executor() { return loop_.executor(); }
  LWIPStack& stack() { return *stack_; }

  void Feed(std::span<const std::byte> packet) {
    auto r = stack_->Input(packet);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Moves the stack clock forward and runs the timers that fell due, as the timer thread would.
  void Advance(std::uint32_t ms) {
    for (std::uint32_t step = 0; step < ms; step += 250) {
      now_ += std::min<std::uint32_t>(250, ms - step);
      LwipLock l;
      stack::sys_check_timeouts(bridgeStack());
    }
  }

  // The next packet the stack sent to `port` (the application's port), if any within the wait.
  std::optional<Packet> Next(std::uint16_t port, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return !inbox_[port].empty(); })) return std::nullopt;
    Packet p = std::move(inbox_[port].front());
    inbox_[port].pop_front();
    return p;
  }

  void Drain(std::uint16_t port) {
    std::lock_guard lock(mu_);
    inbox_[port].clear();
  }

  std::size_t Pending(std::uint16_t port) {
    std::lock_guard lock(mu_);
    return inbox_[port].size();
  }

 private:
  TestStack() : loop_("handlers") {
    stack::sys_set_now([] { return now_.load(); });
    auto s = NewLWIPStack();
    if (!s) throw std::runtime_error(s.error().text());
    stack_ = *s;
    RegisterOutputFn([this](std::span<const std::byte> pkt) -> Result<std::size_t> {
      deliver(pkt);
      return pkt.size();
    });
    loop_.Start();
  }

  // Sorts the stack's packets by destination port (the application's port).
  void deliver(std::span<const std::byte> pkt) {
    stack::wire::Ipv4Repr ip;
    if (stack::wire::Ipv4Repr::parse(pkt, ip) != stack::wire::WireError::Ok) return;
    if (pkt.size() < ip.header_len + 4u) return;
    {
      std::lock_guard lock(mu_);
      // Later fragments carry no port: they follow their first fragment by IP identification.
      std::uint16_t dport;
      if (ip.frag_offset != 0) {
        dport = fragPort_[ip.id];
      } else {
        dport = stack::wire::get16(pkt, ip.header_len + 2);
        if (ip.more_fragments) fragPort_[ip.id] = dport;
      }
      inbox_[dport].emplace_back(pkt.begin(), pkt.end());
    }
    cv_.notify_all();
  }

  static inline std::atomic<std::uint32_t> now_{1000};
  exec::Loop loop_;
  std::shared_ptr<LWIPStack> stack_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint16_t, std::deque<Packet>> inbox_;
  std::map<std::uint16_t, std::uint16_t> fragPort_;
};

inline Packet BuildIPv4(const Endpoint4& src, const Endpoint4& dst, std::uint8_t proto,
                        std::span<const std::byte> transport, std::uint16_t fragField = 0) {
  Packet p(20 + transport.size());
  stack::wire::Ipv4Repr ip;
  ip.total_len = static_cast<std::uint16_t>(p.size());
  ip.ttl = 64;
  ip.protocol = proto;
  ip.src = src.ip;
  ip.dst = dst.ip;
  ip.emit(p);
  if (fragField) {
    stack::wire::put16(p, 6, fragField);
    stack::wire::ipv4_fill_checksum(p, 20);
  }
  std::memcpy(p.data() + 20, transport.data(), transport.size());
  return p;
}

inline std::uint16_t TransportChecksum(const Endpoint4& src, const Endpoint4& dst, std::uint8_t proto,
                                       std::span<const std::byte> seg) {
  stack::wire::Checksum c;
  stack::wire::add_pseudo_header(c, std::as_bytes(std::span(src.ip)), std::as_bytes(std::span(dst.ip)), proto,
                                 static_cast<std::uint32_t>(seg.size()));
  c.add(seg);
  return c.finish();
}

inline Packet BuildUDP(const Endpoint4& src, const Endpoint4& dst, std::span<const std::byte> payload) {
  std::vector<std::byte> seg(8 + payload.size());
  stack::wire::UdpRepr u;
  u.src_port = src.port;
  u.dst_port = dst.port;
  u.length = static_cast<std::uint16_t>(seg.size());
  u.emit(seg);
  if (!payload.empty()) std::memcpy(seg.data() + 8, payload.data(), payload.size());
  stack::wire::put16(seg, 6, TransportChecksum(src, dst, 17, seg));
  return BuildIPv4(src, dst, 17, seg);
}

struct UDPDatagram {
  Endpoint4 src, dst;
  std::vector<std::byte> payload;
};

inline std::optional<UDPDatagram> ParseUDP(const Packet& p) {
  stack::wire::Ipv4Repr ip;
  if (stack::wire::Ipv4Repr::parse(p, ip) != stack::wire::WireError::Ok || ip.protocol != 17) return std::nullopt;
  std::span<const std::byte> seg = std::span(p).subspan(ip.header_len);
  stack::wire::UdpRepr u;
  if (stack::wire::UdpRepr::parse(seg, seg.size(), u) != stack::wire::WireError::Ok) return std::nullopt;
  UDPDatagram d{{ip.src, u.src_port}, {ip.dst, u.dst_port}, {}};
  d.payload.assign(seg.begin() + 8, seg.begin() + u.length);
  return d;
}

struct TCPSegment {
  stack::wire::TcpRepr h;
  std::vector<std::byte> payload;
  bool has(std::uint8_t f) const { return (h.flags & f) != 0; }
};

// A scripted TCP application: it keeps its own sequence numbers and acknowledges by hand.
class TCPPeer {
 public:
  TCPPeer(TestStack& s, Endpoint4 self, Endpoint4 server) : s_(s), self_(self), server_(server) {}

  void Send(std::uint8_t flags, std::span<const std::byte> data = {}, std::uint16_t window = 65535) {
    stack::wire::TcpRepr h;
    h.src_port = self_.port;
    h.dst_port = server_.port;
    h.seq = sndNxt_;
    h.ack = (flags & stack::wire::TCP_ACK) ? rcvNxt_ : 0;
    h.flags = flags;
    h.window = window;
    if (flags & stack::wire::TCP_SYN) h.mss = 1460;
    std::vector<std::byte> seg(h.buffer_len() + data.size());
    h.emit(seg);
    if (!data.empty()) std::memcpy(seg.data() + h.buffer_len(), data.data(), data.size());
    stack::wire::put16(seg, 16, TransportChecksum(self_, server_, 6, seg));
    s_.Feed(BuildIPv4(self_, server_, 6, seg));
    sndNxt_ += static_cast<std::uint32_t>(data.size());
    if (flags & (stack::wire::TCP_SYN | stack::wire::TCP_FIN)) ++sndNxt_;
  }

  // The next segment from the stack to this application; it advances what we acknowledge.
  std::optional<TCPSegment> Next(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    for (;;) {
      auto p = s_.Next(self_.port, within);
      if (!p) return std::nullopt;
      stack::wire::Ipv4Repr ip;
      if (stack::wire::Ipv4Repr::parse(*p, ip) != stack::wire::WireError::Ok || ip.protocol != 6) continue;
      auto seg = std::span<const std::byte>(*p).subspan(ip.header_len, ip.total_len - ip.header_len);
      TCPSegment out;
      if (stack::wire::TcpRepr::parse(seg, out.h) != stack::wire::WireError::Ok) continue;
      const auto payload = seg.subspan(out.h.header_len);
      out.payload.assign(payload.begin(), payload.end());
      const std::uint32_t end = out.h.seq + static_cast<std::uint32_t>(out.payload.size()) +
                                (out.has(stack::wire::TCP_SYN) ? 1 : 0) + (out.has(stack::wire::TCP_FIN) ? 1 : 0);
      if (static_cast<std::int32_t>(end - rcvNxt_) > 0 && out.h.seq == rcvNxt_) rcvNxt_ = end;
      if (out.has(stack::wire::TCP_SYN)) rcvNxt_ = end;
      peerWindow_ = out.h.window;
      return out;
    }
  }

  // Three-way handshake; `firstData` rides in the final ACK.
  bool Handshake(std::span<const std::byte> firstData = {}) {
    Send(stack::wire::TCP_SYN);
    auto synAck = Next();
    if (!synAck || !synAck->has(stack::wire::TCP_SYN) || !synAck->has(stack::wire::TCP_ACK)) return false;
    Send(stack::wire::TCP_ACK | (firstData.empty() ? 0 : stack::wire::TCP_PSH), firstData);
    return true;
  }

  // Collects payload until `n` bytes arrived (acknowledging as we go) or a FIN/RST or timeout.
  std::string Receive(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::string got;
    while (got.size() < n) {
      auto seg = Next(within);
      if (!seg) break;
      got += Text(seg->payload);
      if (!seg->payload.empty()) Send(stack::wire::TCP_ACK);
      if (seg->has(stack::wire::TCP_RST)) {
        sawReset_ = true;
        break;
      }
      if (seg->has(stack::wire::TCP_FIN)) {
        sawFin_ = true;
        Send(stack::wire::TCP_ACK);
        break;
      }
    }
    return got;
  }

  // Waits for a segment with the flag (acknowledging data and FIN on the way).
  bool Await(std::uint8_t flag, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto seg = Next(std::chrono::milliseconds(50));
      if (!seg) continue;
      if (seg->has(stack::wire::TCP_RST)) sawReset_ = true;
      if (seg->has(stack::wire::TCP_FIN)) sawFin_ = true;
      if (!seg->payload.empty() || seg->has(stack::wire::TCP_FIN)) {
        if (!seg->has(stack::wire::TCP_RST)) Send(stack::wire::TCP_ACK);
      }
      if (seg->has(flag)) return true;
    }
    return false;
  }

  const Endpoint4& self() const { return self_; }
  bool sawReset() const { return sawReset_; }
  bool sawFin() const { return sawFin_; }
  std::uint16_t peerWindow() const { return peerWindow_; }

 private:
  TestStack& s_;
  Endpoint4 self_, server_;
  std::uint32_t sndNxt_ = 1000000;
  std::uint32_t rcvNxt_ = 0;
  std::uint16_t peerWindow_ = 0;
  bool sawReset_ = false, sawFin_ = false;
};

}  // namespace corvane::core::testing
