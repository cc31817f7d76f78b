// Feeds arbitrary packets into the stack handle's Input, as the packet pump does, with a TCP
// and a UDP flow handler registered: the zero-copy UDP path and every bridge callback behind it
// (accept, receive, the flow handlers' coroutines, write-back to the application) run.
//
// Input: records of [control byte][16-bit length][packet bytes], as for stack_input_fuzzer.
// Control bits 1-4 advance the fake clock by that many half seconds first and run the timers;
// bit 5 sets a TCP segment's acknowledgement number to the next sequence number the stack sent
// to its source port (so that inputs can finish handshakes); bit 6 recomputes the IPv4 header
// checksum and the TCP or UDP checksum, IPv4 or IPv6. The handlers' loop runs after every
// packet. The TCP handler echoes what it reads, the UDP handler echoes every datagram; a UDP
// flow whose first datagram goes to an odd port fails its Connect.
//
// Checked: Input answers the packet's length or an error; every packet the stack sends has
// consistent lengths and valid checksums and fits the MTU; each packet lives in a buffer of its
// own that is freed as soon as Input returns (so the address sanitizer sees any use of it that
// outlives the call); once the handle is closed and the timers have run no flow record is left;
// and once the stack's time limits have passed no packet buffer is left beyond what the stack
// had before the input.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/exec/exec.h"
#include "common/log/log.h"
#include "core/lwip.h"
#include "core/output.h"
#include "core/stack/ipv4/ip4.h"
#include "core/stack/ipv6/ip6.h"
#include "core/stack/pbuf.h"
#include "core/stack/timeouts.h"
#include "core/stack/wire/checksum.h"
#include "core/stack/wire/ipv4.h"
#include "core/stack/wire/ipv6.h"
#include "core/tcp_bridge.h"
#include "core/tcp_conn.h"
#include "core/udp_bridge.h"
#include "core/udp_conn.h"

namespace asio = boost::asio;
namespace core = corvane::core;
namespace wire = corvane::stack::wire;

namespace {

std::atomic<std::uint32_t> now_ms{1000};
std::shared_ptr<core::LWIPStack> stack;
corvane::exec::Loop* loop;
std::size_t baseline = 0;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The next sequence number the stack will send to each application port (IPv4 and IPv6 alike).
std::mutex seq_mu;
std::array<std::uint32_t, 65536> next_seq{};

std::uint16_t TransportChecksum(wire::bytes_view src, wire::bytes_view dst, std::uint8_t proto,
                                wire::bytes_view segment) {
  wire::Checksum c;
  wire::add_pseudo_header(c, src, dst, proto, static_cast<std::uint32_t>(segment.size()));
  c.add(segment);
  return c.finish();
}

corvane::Result<std::size_t> CheckOutput(std::span<const std::byte> pkt) {
  Check(!pkt.empty() && pkt.size() <= 1500);
  wire::bytes_view segment, src, dst;
  std::uint8_t proto = 0;
  bool first_fragment = true;
  if ((std::to_integer<std::uint8_t>(pkt[0]) >> 4) == 4) {
    wire::Ipv4Repr h;
    Check(wire::Ipv4Repr::parse(pkt, h) == wire::WireError::Ok && h.total_len == pkt.size());
    Check(wire::internet_checksum(pkt.first(h.header_len)) == 0);
    segment = pkt.subspan(h.header_len);
    src = pkt.subspan(12, 4);
    dst = pkt.subspan(16, 4);
    proto = h.protocol;
    first_fragment = !h.is_fragment();
  } else {
    wire::Ipv6Repr h;
    Check(wire::Ipv6Repr::parse(pkt, h) == wire::WireError::Ok && h.payload_len + 40u == pkt.size());
    segment = pkt.subspan(40);
    src = pkt.subspan(8, 16);
    dst = pkt.subspan(24, 16);
    proto = wire::get8(pkt, 6);
  }
  // Whole segments the stack sends carry valid checksums.
  if (first_fragment && (proto == 6 || proto == 17) && segment.size() >= (proto == 6 ? 20u : 8u)) {
    Check(TransportChecksum(src, dst, proto, segment) == 0);
  }
  if (first_fragment && proto == 6 && segment.size() >= 20) {
    const std::size_t header = std::size_t{wire::get8(segment, 12)} / 16 * 4;
    Check(header >= 20 && header <= segment.size());
    const std::uint8_t flags = wire::get8(segment, 13);
    const std::uint32_t len = static_cast<std::uint32_t>(segment.size() - header) + ((flags & 0x03) ? 1 : 0);
    std::lock_guard lock(seq_mu);
    next_seq[wire::get16(segment, 2)] = wire::get32(segment, 4) + len;
  }
  return pkt.size();
}

// The harness's help for inputs: acknowledgement numbers and checksums the fuzzer cannot guess.
void Fixup(std::span<std::byte> p, std::uint8_t ctl) {
  if ((ctl & 0x60) == 0 || p.empty()) return;
  std::span<std::byte> segment;
  wire::bytes_view src, dst;
  std::uint8_t proto = 0;
  const std::uint8_t version = std::to_integer<std::uint8_t>(p[0]) >> 4;
  if (version == 4) {
    if (p.size() < 20) return;
    const std::size_t ihl = std::size_t{wire::get8(p, 0) & 0x0Fu} * 4;
    const std::size_t total = std::min<std::size_t>(wire::get16(p, 2), p.size());
    if (ihl < 20 || ihl > total) return;
    if (ctl & 0x40) wire::ipv4_fill_checksum(p, ihl);
    if (wire::get16(p, 6) & 0x3FFF) return;  // a fragment: nothing to do for its transport
    segment = p.subspan(ihl, total - ihl);
    src = p.subspan(12, 4);
    dst = p.subspan(16, 4);
    proto = wire::get8(p, 9);
  } else if (version == 6) {
    if (p.size() < 40) return;
    const std::size_t total = std::min<std::size_t>(40u + wire::get16(p, 4), p.size());
    segment = p.subspan(40, total - 40);
    src = p.subspan(8, 16);
    dst = p.subspan(24, 16);
    proto = wire::get8(p, 6);
  } else {
    return;
  }
  if (proto == 6 && segment.size() >= 20) {
    if (ctl & 0x20) {
      std::lock_guard lock(seq_mu);
      wire::put32(segment, 8, next_seq[wire::get16(segment, 0)]);
    }
    if (ctl & 0x40) {
      wire::put16(segment, 16, 0);
      wire::put16(segment, 16, TransportChecksum(src, dst, 6, segment));
    }
  } else if (proto == 17 && segment.size() >= 8 && (ctl & 0x40)) {
    wire::put16(segment, 6, 0);
    const std::uint16_t sum = TransportChecksum(src, dst, 17, segment);
    wire::put16(segment, 6, sum == 0 ? 0xFFFF : sum);
  }
}

class EchoTCP final : public core::TCPConnHandler {
 public:
  asio::awaitable<corvane::Result<void>> Handle(std::shared_ptr<core::TCPConn> conn, core::TCPAddr) override {
    asio::co_spawn(co_await asio::this_coro::executor, Relay(std::move(conn)), asio::detached);
    co_return corvane::Ok();
  }

 private:
  static asio::awaitable<void> Relay(std::shared_ptr<core::TCPConn> conn) {
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto r = co_await conn->Read(buf);
      Check(r.n <= buf.size());
      if (r.n > 0) {
        auto w = co_await conn->Write(std::span(buf).first(r.n));
        if (!w) break;
        Check(w.n == r.n);
      }
      if (!r) break;
    }
    (void)co_await conn->Close();
  }
};

class EchoUDP final : public core::UDPConnHandler {
 public:
  asio::awaitable<corvane::Result<void>> Connect(std::shared_ptr<core::UDPConn>, core::UDPAddr target) override {
    if (target.port() % 2 == 1) co_return corvane::Fail("refused by the handler");
    co_return corvane::Ok();
  }
  corvane::Result<void> ReceiveTo(const std::shared_ptr<core::UDPConn>& conn, std::span<const std::byte> data,
                                  const core::UDPAddr& dest) override {
    auto w = conn->WriteFrom(data, dest);
    if (w) Check(*w == data.size());
    return corvane::Ok();
  }
};

void RunTimers(std::uint32_t ms) {
  for (std::uint32_t step = 0; step < ms; step += 250) {
    now_ms += 250;
    {
      core::LwipLock l;
      corvane::stack::sys_check_timeouts(core::bridgeStack());
    }
    loop->context().poll();
  }
}

void Feed(const std::uint8_t* data, std::size_t len, std::uint8_t ctl = 0) {
  // A buffer of its own, freed right after the call, as the pump's buffer is reused.
  auto packet = std::make_unique<std::byte[]>(len == 0 ? 1 : len);
  if (len != 0) std::memcpy(packet.get(), data, len);
  Fixup(std::span<std::byte>(packet.get(), len), ctl);
  auto r = stack->Input(std::span<const std::byte>(packet.get(), len));
  if (r) Check(*r == len);
  packet.reset();
  loop->context().poll();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::log::SetLevel(corvane::log::NONE);
  corvane::stack::sys_set_now([] { return now_ms.load(); });
  loop = new corvane::exec::Loop("handlers");
  auto s = core::NewLWIPStack();
  Check(static_cast<bool>(s));
  stack = *s;
  core::RegisterOutputFn(CheckOutput);
  core::RegisterTCPConnHandler(std::make_shared<EchoTCP>(), loop->executor());
  core::RegisterUDPConnHandler(std::make_shared<EchoUDP>(), loop->executor());
  // A bare acknowledgement for no connection: the reset it draws makes the TCP layer keep its
  // buffer for empty segments, which stays for the life of the process.
  const std::uint8_t ack[40] = {0x45, 0,    0, 40, 0, 1, 0, 0, 64, 6, 0, 0, 10,   0,    0,    2,    198, 18, 0, 1,
                                0x13, 0x88, 0, 80, 0, 0, 0, 1, 0,  0, 0, 1, 0x50, 0x10, 0xFF, 0xFF, 0,   0,  0, 0};
  Feed(ack, sizeof ack, 0x40);
  baseline = corvane::stack::pbuf_live_count();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  while (size >= 3) {
    const std::uint8_t ctl = data[0];
    std::size_t len = (std::size_t{data[1]} << 8) | data[2];
    data += 3;
    size -= 3;
    if (len > size) len = size;
    if (const std::uint32_t advance = ((ctl >> 1) & 0x0F) * 500u) RunTimers(advance);
    Feed(data, len, ctl);
    data += len;
    size -= len;
  }
  // Tear-down as at shutdown: every flow ends, the resets go out on the next timer rounds.
  Check(static_cast<bool>(stack->Close()));
  loop->context().poll();
  RunTimers(10000);
  Check(core::tcpConns().Size() == 0 && core::udpConns().Size() == 0);
  {
    core::LwipLock l;
    corvane::stack::ip4_reass_reset(core::bridgeStack());
    corvane::stack::ip6_reass_reset(core::bridgeStack());
  }
  // A block whose flow has ended may still hold data the application never acknowledged; the
  // stack gives it up after its last retransmission or a closing state's time limit, which at
  // most a quarter of an hour of stack time reaches. Time goes by in large steps, each followed
  // by the two timer ticks that run the fast and the slow work.
  for (int step = 0; step < 30 && corvane::stack::pbuf_live_count() != baseline; ++step) {
    now_ms += 120000;
    for (int tick = 0; tick < 2; ++tick) {
      now_ms += 250;
      core::LwipLock l;
      corvane::stack::sys_check_timeouts(core::bridgeStack());
    }
    loop->context().poll();
  }
  Check(corvane::stack::pbuf_live_count() == baseline);
  return 0;
}
