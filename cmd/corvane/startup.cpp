#include "cmd/corvane/startup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/corvane/registry.h"
#include "common/dns/fakedns/fakedns.h"
#include "core/async_wait.h"
#include "core/bridge_errors.h"
#include "filter/icmp_echo_filter.h"
#include "filter/icmp_relay_filter.h"

namespace corvane::cmd {

void registerCoreFlags() {
  flag::FlagSet& f = commandLine();
  args.Version = f.Bool("version", false, "Print version");
  args.TunName = f.String("tunName", "tun1", "TUN interface name");
  args.TunAddr = f.String("tunAddr", "10.255.0.2", "TUN interface address");
  args.TunGw = f.String("tunGw", "10.255.0.1", "TUN interface gateway");
  args.TunMask = f.String("tunMask", "255.255.255.0",
                          "TUN interface netmask, it should be a prefixlen (a number) for IPv6 address");
  args.TunDns = f.String("tunDns", "223.5.5.5,1.1.1.1", "DNS resolvers for TUN interface (only need on Windows)");
  args.ProxyType = f.String("proxyType", "socks", "Proxy handler type");
  args.DelayICMP = f.Int64("delayICMP", 10, "Delay ICMP packets for a short period of time, in milliseconds");
  args.RelayICMP = f.Bool("relayICMP", false, "Relay ICMP packets");
  args.LogLevel = f.String("loglevel", "info", "Logging level. (debug, info, warn, error, none)");
  args.SendThrough = f.String("sendThrough", "192.168.0.100", "Send through address.");
  args.RpcPort = f.Int64("rpcPort", 6002, "Management RPC port.");
}

Result<log::LogLevel> parseLogLevel(std::string_view name) {
  auto level = log::ParseLevel(name);
  if (!level) return Fail("unsupport logging level");
  return *level;
}

std::vector<std::string> splitDnsList(std::string_view text) {
  std::vector<std::string> words;
  for (;;) {
    auto comma = text.find(',');
    words.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return words;
    text.remove_prefix(comma + 1);
  }
}

tun::OffloadRequest tunOffloadRequest() {
  const char* env = std::getenv("CORVANE_TUN_OFFLOAD");
  return env != nullptr && std::string_view(env) == "off" ? tun::OffloadRequest::Off : tun::OffloadRequest::Try;
}

void registerSegmentOutput(tun::TunDevice& dev) {
  const tun::TunOffload offload = dev.Offload();
  if (!offload.tso4 || !offload.tso6) return;
  core::RegisterSegmentOutputFn(
      [&dev](std::span<const std::byte> packet, std::uint16_t mss) -> Result<std::size_t> {
        CORVANE_TRY(hdr, tun::TcpSegmentsHeader(packet, mss));
        return dev.WritePacket(hdr, packet);
      },
      static_cast<std::uint16_t>(kPumpBufferSize));
}

std::unique_ptr<filter::Filter> chooseFilter(filter::PacketWriter& stack, filter::PacketWriter& tunDev, bool relay,
                                             std::int64_t delay_ms, const std::string& sendThrough) {
  if (relay) {
    log::Infof("Relay ICMP packets.");
    return filter::NewICMPRelayFilter(stack, tunDev, sendThrough, /*privileged=*/false);
  }
  if (delay_ms > 0) {
    log::Infof("ICMP packets will be delayed for {}ms", delay_ms);
    // The echo filter counts in int milliseconds; longer delays than that are no delay anyone
    // wants, so they are held at the largest one rather than wrapped to a negative value.
    constexpr std::int64_t kLongest = std::numeric_limits<int>::max();
    return filter::NewICMPEchoFilter(stack, static_cast<int>(std::min(delay_ms, kLongest)));
  }
  return nullptr;
}

Result<void> checkSendThrough(const std::string& tunName, const std::string& sendThrough) {
  in_addr wanted{};
  if (inet_pton(AF_INET, sendThrough.c_str(), &wanted) != 1) return Ok();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Ok();  // nothing to compare with: the relay reports what it meets
  bool owned = false;
  for (ifaddrs* a = list; a != nullptr && !owned; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name != tunName) {
      continue;
    }
    owned = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
  }
  freeifaddrs(list);
  if (!owned) return Ok();
  return Fail("sendThrough " + sendThrough + " is an address of the TUN interface " + tunName +
              ": relayed ICMP messages would come back into the TUN; give an address of another "
              "interface");
}

Result<void> setUpHandlers() {
  auto action = handlerCreater.find(*args.ProxyType);
  if (action == handlerCreater.end()) return Fail("unsupported proxy type");
  action->second();
  if (args.DnsFallback != nullptr && *args.DnsFallback) {
    auto fallback = handlerCreater.find("dnsfallback");
    if (fallback == handlerCreater.end()) {
      return Fail("DNS fallback connection handler not found, build with `dnsfallback` tag");
    }
    fallback->second();
  }
  return Ok();
}

bool isRejectedPacket(const Error& err) { return core::IsRejectedPacket(err); }

namespace {

// True when a packet can be read at once: the pump takes a burst without ever blocking inside it.
bool readableNow(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0;
}

// Hands one packet to the writer. Nothing for the pump to go on with, or how it ends.
std::optional<Result<void>> deliver(filter::PacketWriter& writer, filter::DropCounter& drops,
                                    std::span<const std::byte> packet, std::uint16_t segment_size) {
  auto written = segment_size == 0 ? writer.Write(packet) : writer.WriteSegments(packet, segment_size);
  if (!written) {
    if (!isRejectedPacket(written.error())) return Fail(written.take_error());
    if (auto total = drops.Count(filter::DropCounter::Clock::now())) {
      log::Debugf("dropped a packet the stack refused: {} ({} packets dropped)", written.error().text(), *total);
    }
    return std::nullopt;
  }
  if (*written < packet.size()) return Fail("short write");
  return std::nullopt;
}

void countMalformed(filter::DropCounter& drops, const Error& err) {
  if (auto total = drops.Count(filter::DropCounter::Clock::now())) {
    log::Debugf("dropped a frame the device could not read: {} ({} packets dropped)", err.text(), *total);
  }
}

// The pump's two buffers, made once: the read buffer, and the one a large UDP packet from a
// device with offload is cut in (made on first use: most devices never need it).
struct PumpBuffers {
  std::vector<std::byte> read = std::vector<std::byte>(kPumpBufferSize);
  std::vector<std::byte> split;
};

// One burst: the packets that are ready, at most kPumpBurst, the first one at once. The wakes the
// burst makes are posted when it ends, once per woken coroutine. Nothing for the pump to go on
// with, or how it ends.
std::optional<Result<void>> pumpBurst(tun::TunDevice& dev, filter::PacketWriter& writer, filter::DropCounter& drops,
                                      PumpBuffers& buffers, bool nonBlocking) {
  core::WakeBatch batch;
  std::span<std::byte> buffer(buffers.read);
  for (int i = 0; i < kPumpBurst; ++i) {
    // A non-blocking device says by itself when nothing more is ready; any other is asked.
    if (i > 0 && !nonBlocking && !readableNow(dev.Fd())) break;
    tun::VnetHeader hdr;
    auto n = dev.ReadPacket(buffer, hdr);
    if (!n) {
      if (nonBlocking && (n.error().code() == EAGAIN || n.error().code() == EWOULDBLOCK)) break;
      if (!tun::IsMalformedFrame(n.error())) return Fail(n.take_error());
      countMalformed(drops, n.error());
      continue;
    }
    if (*n == 0) return Ok();  // end of stream: the pump ends, the daemon waits for its signal
    std::span<std::byte> packet = buffer.first(*n);
    auto inbound = tun::PrepareInbound(hdr, packet);
    if (!inbound) {
      countMalformed(drops, inbound.error());
      continue;
    }
    switch (inbound->kind) {
      case tun::InboundPacket::Kind::Plain:
        if (auto ended = deliver(writer, drops, packet, 0)) return ended;
        break;
      case tun::InboundPacket::Kind::TcpSegments:
        if (auto ended = deliver(writer, drops, packet, inbound->segment_size)) return ended;
        break;
      case tun::InboundPacket::Kind::Split: {
        if (buffers.split.empty()) buffers.split.resize(tun::kMaxSplitPacket);
        std::optional<Result<void>> ended;
        auto cut = tun::SplitSegments(hdr, packet, buffers.split, [&](std::span<const std::byte> piece) {
          ended = deliver(writer, drops, piece, 0);
          return !ended.has_value();
        });
        if (ended) return ended;
        if (!cut) countMalformed(drops, cut.error());
        break;
      }
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<void>> pumpTask(tun::TunDevice& dev, filter::PacketWriter& writer,
                                              filter::DropCounter& drops) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // Waits for the device on the loop through a descriptor of its own, so that closing it leaves
  // the device's open; a device without one (a test's) is read as if always ready.
  std::optional<asio::posix::stream_descriptor> readable;
  if (dev.Fd() >= 0) {
    const int fd = ::dup(dev.Fd());
    if (fd < 0) co_return Fail(std::string("dup: ") + std::strerror(errno), errno);
    readable.emplace(ex, fd);
    // Non-blocking reads end a burst by themselves (EAGAIN), with no readiness poll per packet.
    // The flag belongs to the open device, which its writes share: TUN writes never wait anyway.
    boost::system::error_code ec;
    readable->non_blocking(true, ec);
    if (ec) co_return Fail("TUN device: " + ec.message(), ec.value());
  }
  // The stack may read an unfragmented UDP datagram in place, so the buffer is reused only after
  // the write has returned, which the burst does by its shape.
  PumpBuffers buffers;
  for (;;) {
    if (readable) {
      auto [ec] =
          co_await readable->async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Fail("wait for the TUN device: " + ec.message(), ec.value());
    }
    if (auto ended = pumpBurst(dev, writer, drops, buffers, readable.has_value())) co_return std::move(*ended);
    // What the burst woke runs now, on this thread, before the next read: a reader woken by a
    // packet takes its bytes and opens the window without a hop to another thread.
    co_await asio::post(ex, asio::use_awaitable);
  }
}

}  // namespace

Result<void> pumpPackets(exec::Loop& loop, tun::TunDevice& dev, filter::PacketWriter& writer,
                         filter::DropCounter& drops) {
  namespace asio = boost::asio;
  std::optional<Result<void>> ended;
  asio::co_spawn(loop.executor().get(), pumpTask(dev, writer, drops), [&](std::exception_ptr e, Result<void> r) {
    ended = e ? Result<void>(Fail("packet pump failed")) : std::move(r);
    loop.Stop();
  });
  loop.Run();
  if (!ended) return Fail("packet pump stopped");
  return std::move(*ended);
}

Result<void> pumpPackets(tun::TunDevice& dev, filter::PacketWriter& writer, filter::DropCounter& drops) {
  exec::Loop loop("pump");
  return pumpPackets(loop, dev, writer, drops);
}

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signo);
  return set;
}

}  // namespace

Result<void> subscribeTerminationSignals() {
  // Blocked signals stay pending until sigwait takes them: no handler runs at an arbitrary point
  // of an arbitrary thread, and threads started later inherit the mask, so none of them is ever
  // ended by one of these signals.
  const sigset_t set = terminationSignals();
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return Fail(std::string("pthread_sigmask: ") + std::strerror(err), err);
  }
  return Ok();
}

int waitForSignal() {
  const sigset_t set = terminationSignals();
  for (;;) {
    int signo = 0;
    if (::sigwait(&set, &signo) == 0) return signo;
  }
}

void stop() {
  if (auto& fake = dns::fakedns::fakeDns) {
    if (auto stopped = fake->Stop(); !stopped) {
      log::Errorf("Error stopping Fake DNS: {}", stopped.error().text());
    }
  }
}

}  // namespace corvane::cmd
