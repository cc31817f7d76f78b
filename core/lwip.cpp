// The stack handle: bridge initialization, creation of the two catch-all blocks, packet input,
// and the timer thread.
#include "core/lwip.h"

#include "common/log/log.h"
#include "core/bridge_errors.h"
#include "core/buffer_pool.h"
#include "core/output.h"
#include "core/udp_bridge.h"
#include "core/stack/instance.h"
#include "core/stack/netif.h"
#include "core/stack/pbuf.h"
#include "core/tcp_bridge.h"
#include "core/stack/tcp/tcp.h"
#include "core/stack/timeouts.h"
#include "core/stack/udp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace corvane::core {
namespace {

using namespace corvane::stack;
namespace asio = boost::asio;

constexpr std::uint8_t kProtoTCP = 6;
constexpr std::uint8_t kProtoUDP = 17;
constexpr auto kTimerPeriod = std::chrono::milliseconds(250);

Result<std::uint8_t> peekIPVer(std::span<const std::byte> p) {
  const auto v = std::to_integer<std::uint8_t>(p[0]) >> 4;
  if (v != 4 && v != 6) return Fail(RejectedPacket(kUnknownIPVersion));
  return static_cast<std::uint8_t>(v);
}

Result<std::uint8_t> peekNextProto(std::uint8_t ver, std::span<const std::byte> p) {
  if (ver == 4) {
    if (p.size() < 10) return Fail(RejectedPacket(kShortIPv4Packet));
    return std::to_integer<std::uint8_t>(p[9]);
  }
  if (p.size() < 7) return Fail(RejectedPacket(kShortIPv6Packet));
  return std::to_integer<std::uint8_t>(p[6]);
}

// An IPv4 datagram that is neither a fragment nor followed by one.
bool unfragmentedV4(std::span<const std::byte> p) {
  const auto b6 = std::to_integer<std::uint16_t>(p[6]);
  const auto b7 = std::to_integer<std::uint16_t>(p[7]);
  const bool moreFrags = (b6 & 0x20) != 0;
  const std::uint16_t fragOffset = ((b6 << 8) | b7) & 0x1FFF;
  return !moreFrags && fragOffset == 0;
}

// Runs the stack's timers; a fresh wait each round, so the period is 250 ms plus the work.
void timerLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, kTimerPeriod, [] { return false; })) break;
    }
    if (stop.stop_requested()) break;
    LwipLock l;
    sys_check_timeouts(bridgeStack());
  }
}

// The same rounds as timerLoop, on a loop. It runs for the life of the process, as the stack does.
asio::awaitable<void> timerTask() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(kTimerPeriod);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    LwipLock l;
    sys_check_timeouts(bridgeStack());
  }
}

// Short-delay ACKs on the loop the stack's timers run on: one timer for the whole stack, armed
// when the first such ACK becomes owed, sends every one still owed when it expires.
struct AckTimer {
  explicit AckTimer(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

// Called inside the stack, lwipMutex held, from whichever thread feeds it: the timer is armed on
// its own loop. At most one wait is pending: the stack asks again only once the list it keeps
// was emptied, or from the flush that the wait ran.
void armAckTimer(void* arg, std::uint32_t ms) {
  auto* t = static_cast<AckTimer*>(arg);
  asio::post(t->timer.get_executor(), [t, ms] {
    t->timer.expires_after(std::chrono::milliseconds(ms));
    t->timer.async_wait([](const boost::system::error_code& ec) {
      if (ec) return;
      LwipLock l;
      tcp_send_owed_acks(bridgeStack().tcp());
    });
  });
}

class lwipStack final : public LWIPStack {
 public:
  lwipStack() : timer_(timerLoop) {}

  Result<void> Close() override {
    for (auto& c : tcpConns().Values()) c->Abort();
    for (auto& c : udpConns().Values()) (void)c->Close();
    return Ok();
  }

  void RestartTimeouts() override {
    LwipLock l;
    sys_restart_timeouts(bridgeStack().timers);
  }

  void RunTimersOn(exec::SerialExecutor ex) override {
    timer_.request_stop();
    if (timer_.joinable()) timer_.join();
    asio::co_spawn(ex.get(), timerTask(), asio::detached);
    // Never freed, like the stack itself: an armed wait may still hold it at exit.
    auto* acks = new AckTimer(ex.get());
    LwipLock l;
    tcp_set_ack_timer(bridgeStack().tcp(), armAckTimer, acks);
  }

  Result<std::size_t> Write(std::span<const std::byte> packet) override { return Input(packet); }

  Result<std::size_t> Input(std::span<const std::byte> packet) override { return InputSegments(packet, 0); }

  Result<std::size_t> InputSegments(std::span<const std::byte> packet, std::uint16_t segment_size) override {
    if (packet.empty()) return std::size_t{0};
    CORVANE_TRY(ver, peekIPVer(packet));
    CORVANE_TRY(proto, peekNextProto(ver, packet));
    // A pbuf length is 16 bits; nothing longer is an IP packet.
    if (packet.size() > 0xFFFF) return Fail(RejectedPacket(kPacketNotHandled));
    const auto len = static_cast<std::uint16_t>(packet.size());

    LwipLock l;
    pbuf* p = nullptr;
    if (proto == kProtoUDP && ver == 4 && unfragmentedV4(packet)) {
      // The stack consumes an unfragmented datagram completely before input returns, so it may
      // read the caller's bytes in place.
      p = pbuf_alloc_reference(const_cast<std::byte*>(packet.data()), len, PBUF_ROM);
    } else {
      // The stack may keep these (reassembly, out-of-order and refused data): copy. A packet
      // longer than one pool element (a large segment from a device with offload) gets one
      // buffer of its own, which TCP keeps or delivers as it is.
      p = pbuf_alloc(PBUF_RAW, len, len > PBUF_POOL_BUFSIZE ? PBUF_RAM : PBUF_POOL);
      if (p && pbuf_take(p, packet.data(), len) != ERR_OK) {
        pbuf_free(p);
        p = nullptr;
      }
    }
    if (!p) return Fail(RejectedPacket(kPacketNotHandled));
    if (proto == kProtoTCP) p->gso_size = segment_size;
    if (input(p) != ERR_OK) {
      pbuf_free(p);
      return Fail(RejectedPacket(kPacketNotHandled));
    }
    return packet.size();
  }

 private:
  std::jthread timer_;
};

}  // namespace

void InitBridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)NewBytes(0);  // creates the initial pool
    bridgeStack().interface()->mtu = 1500;
    resetOutputFn();
  });
}

Result<std::shared_ptr<LWIPStack>> NewLWIPStack() {
  InitBridge();
  // No packet can arrive yet, but the lock keeps the timer thread of an earlier stack (tests)
  // and any callback bookkeeping consistent.
  LwipLock l;
  tcp_pcb* tpcb = tcp_new(bridgeStack().tcp());
  if (!tpcb) return Fail("tcp_new return nil");
  const err_t bindErr = tcp_bind(tpcb, &IP_ADDR_ANY, 0);
  if (bindErr == ERR_USE) return Fail("port in use");
  if (bindErr == ERR_VAL) return Fail("invalid PCB state");
  if (bindErr != ERR_OK) {
    memp_free(MEMP_TCP_PCB, tpcb);
    return Fail("unknown tcp_bind return value");
  }
  tpcb = tcp_listen_with_backlog(tpcb, 255);
  if (!tpcb) return Fail("can not allocate tcp pcb");
  installAcceptCallback(tpcb);

  udp_pcb* upcb = udp_new(bridgeStack());
  if (!upcb) return Fail("could not allocate udp pcb");
  if (udp_bind(upcb, &IP_ADDR_ANY, 0) != ERR_OK) return Fail("address already in use");
  installUDPRecvCallback(upcb);

  // The two catch-all blocks belong to the stack, which never frees them; the handle needs
  // neither.
  return std::shared_ptr<LWIPStack>(std::make_shared<lwipStack>());
}

}  // namespace corvane::core
