#include "filter/icmp_relay_filter.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <optional>
#include <cstring>
#include <exception>

#include "common/log/log.h"

namespace corvane::filter {

namespace asio = boost::asio;
namespace wire = stack::wire;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Each send attempt may wait this long for room in the socket's buffer.
constexpr std::chrono::milliseconds kSendDeadline{2};
// Pause before trying again after "no buffer space available", so that the retries of one
// message do not starve every other message on the filter's thread.
constexpr std::chrono::milliseconds kNoBufferPause{1};
// Room for any reply to a request that came through the TUN, whose packets are at most 1500
// bytes long, with the largest IPv4 header in front (raw sockets deliver it).
constexpr std::size_t kReplyBuffer = 2048;

std::string errno_text(int err) { return std::strerror(err); }

sockaddr_in socket_address(const IPv4Address& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, address.data(), 4);
  return sa;
}

// A datagram ICMP socket (the kind unprivileged processes may open) or a raw one, bound to the
// send-through address. The descriptor is non-blocking and owned by the caller.
Result<int> open_icmp_socket(const std::string& send_through, bool privileged) {
  const char* kind = privileged ? "ip4:icmp" : "udp4:icmp";
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (!send_through.empty() && inet_pton(AF_INET, send_through.c_str(), &local.sin_addr) != 1) {
    return Fail(fmt::format("listen {} {}: invalid IPv4 address", kind, send_through));
  }
  int type = (privileged ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int fd = socket(AF_INET, type, IPPROTO_ICMP);
  if (fd < 0) return Fail(fmt::format("listen {} {}: socket: {}", kind, send_through, errno_text(errno)));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    int err = errno;
    close(fd);
    return Fail(fmt::format("listen {} {}: bind: {}", kind, send_through, errno_text(err)));
  }
  return fd;
}

// Waits until `socket` is ready for `what` or `deadline` passes; false on time-out or error.
asio::awaitable<bool> ready_before(asio::posix::stream_descriptor& socket, asio::posix::descriptor_base::wait_type what,
                                   asio::steady_timer::time_point deadline) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto outcome = co_await (socket.async_wait(what, kNoThrow) || timer.async_wait(kNoThrow));
  if (outcome.index() != 0) co_return false;
  co_return !std::get<0>(std::get<0>(outcome));
}

// Sends the whole message; false when it could not be sent.
asio::awaitable<bool> send_message(asio::posix::stream_descriptor& socket, std::span<const std::byte> message,
                                   const sockaddr_in& to) {
  for (;;) {
    ssize_t n = sendto(socket.native_handle(), message.data(), message.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) co_return true;  // a datagram goes out whole or not at all
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto deadline = asio::steady_timer::clock_type::now() + kSendDeadline;
      if (co_await ready_before(socket, asio::posix::descriptor_base::wait_write, deadline)) {
        continue;
      }
      log::Debugf("failed to send ICMP packet: {}", "i/o timeout");
      co_return false;
    }
    log::Debugf("failed to send ICMP packet: {}", errno_text(err));
    if (err != ENOBUFS) co_return false;
    asio::steady_timer pause(socket.get_executor(), kNoBufferPause);
    co_await pause.async_wait(kNoThrow);
  }
}

}  // namespace

// One conversation: an application's requests to one destination under one echo identifier,
// and the socket that carries them while their replies are awaited.
struct icmpRelayFilter::conversation {
  struct awaited {
    std::uint16_t sequence;
    asio::steady_timer::time_point deadline;
  };
  conversation(asio::io_context::executor_type ex, int fd, conversationKey k) : socket(ex, fd), wake(ex), key(k) {}

  asio::posix::stream_descriptor socket;
  asio::steady_timer wake;  // its expiry: the oldest deadline; cancelled when outbox fills
  conversationKey key;
  std::deque<std::vector<std::byte>> outbox;
  std::deque<awaited> waiting;
};

namespace {

icmpRelayFilter::SocketKind probe_socket_kind(bool privileged) {
  using Kind = icmpRelayFilter::SocketKind;
  if (privileged) return Kind::Raw;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    close(fd);
    return Kind::Datagram;
  }
  const int datagram_error = errno;
  // Any other failure (no descriptors left, say) says nothing about permission: the relay tries
  // again per message and reports what it meets there.
  if (datagram_error != EACCES && datagram_error != EPERM) return Kind::Datagram;
  int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (raw >= 0) {
    close(raw);
    log::Infof(
        "Datagram ICMP sockets are not allowed for this process (net.ipv4.ping_group_range); "
        "relaying ICMP through raw sockets");
    return Kind::Raw;
  }
  const int raw_error = errno;
  const unsigned gid = getegid();
  log::Errorf(
      "Cannot relay ICMP: datagram ICMP sockets are refused ({}) and raw ICMP sockets "
      "are not allowed ({}). Allow this process's group to open datagram ICMP sockets "
      "with: sysctl -w net.ipv4.ping_group_range=\"{} {}\"",
      errno_text(datagram_error), errno_text(raw_error), gid, gid);
  return Kind::None;
}

}  // namespace

icmpRelayFilter::icmpRelayFilter(PacketWriter& writer, PacketWriter& tunDev, std::string sendThrough, bool privileged)
    : writer_(writer), tunDev_(tunDev), sendThrough_(std::move(sendThrough)), kind_(probe_socket_kind(privileged)) {}

icmpRelayFilter::~icmpRelayFilter() {
  // The sockets belong to the worker's io_context: let go of them on its thread while it runs.
  std::promise<void> released;
  asio::post(worker_.executor(), [&] {
    for (auto& [key, c] : conversations_) {
      boost::system::error_code ignored;
      c->socket.close(ignored);
      c->wake.cancel();
    }
    conversations_.clear();
    released.set_value();
  });
  released.get_future().wait();
}

void icmpRelayFilter::drop(const char* why) {
  if (auto total = drops_.Count(DropCounter::Clock::now())) {
    log::Debugf("ICMP relay dropped a message: {} ({} dropped in all)", why, *total);
  }
}

Result<std::size_t> icmpRelayFilter::Write(std::span<const std::byte> packet) {
  if (packet.size() < 10 || static_cast<std::uint8_t>(packet[9]) != kProtocolICMP ||
      static_cast<std::uint8_t>(packet[0]) >> 4 != 4) {
    return writer_.Write(packet);
  }
  auto decoded = DecodeIPv4(packet);
  if (!decoded) return packet.size();  // undecodable: dropped, and kept from the stack
  std::span<const std::byte> payload = decoded->payload;
  queued_.fetch_add(1);
  asio::post(worker_.executor(), [this, message = std::vector<std::byte>(payload.begin(), payload.end()),
                                  source = decoded->header.src, destination = decoded->header.dst]() mutable {
    relay(std::move(message), source, destination);
    queued_.fetch_sub(1);
  });
  return packet.size();
}

void icmpRelayFilter::relay(std::vector<std::byte> message, IPv4Address source, IPv4Address destination) {
  if (kind_ == SocketKind::None) return drop("no ICMP socket may be opened");
  auto echo = ParseICMPEcho(message);
  const std::uint16_t identifier = echo && echo->type == wire::ICMP_ECHO ? echo->identifier : 0;
  const conversationKey key{source, destination, identifier};
  auto found = conversations_.find(key);
  if (found != conversations_.end()) {
    conversation& c = *found->second;
    if (c.outbox.size() >= kMaxAwaited) return drop("too many requests waiting to be sent");
    c.outbox.push_back(std::move(message));
    c.wake.cancel();  // its serve coroutine may be waiting for replies: it sends this first
    return;
  }
  if (conversations_.size() >= kMaxSockets) return drop("too many relay sockets open");
  auto fd = open_icmp_socket(sendThrough_, kind_ == SocketKind::Raw);
  if (!fd) {
    log::Errorf("listen ICMP failed: {}", fd.error().text());
    return;
  }
  auto c = std::make_shared<conversation>(worker_.executor(), *fd, key);
  c->outbox.push_back(std::move(message));
  conversations_.emplace(key, c);
  open_.fetch_add(1);
  // Last: on this thread co_spawn may run the coroutine at once, up to its first wait.
  asio::co_spawn(worker_.executor(), serve(std::move(c)), asio::detached);
}

asio::awaitable<void> icmpRelayFilter::serve(std::shared_ptr<conversation> c) {
  const auto& [source, destination, identifier] = c->key;
  const bool raw = kind_ == SocketKind::Raw;
  const sockaddr_in to = socket_address(destination);
  std::vector<std::byte> buffer(kReplyBuffer);
  try {
    for (;;) {
      while (!c->outbox.empty() && c->socket.is_open()) {
        std::vector<std::byte> message = std::move(c->outbox.front());
        c->outbox.pop_front();
        if (!co_await send_message(c->socket, message, to)) continue;
        auto echo = ParseICMPEcho(message);
        if (!echo || echo->type != wire::ICMP_ECHO) continue;
        if (c->waiting.size() >= kMaxAwaited) c->waiting.pop_front();
        c->waiting.push_back({echo->sequence, asio::steady_timer::clock_type::now() + kReplyTimeout});
      }
      const auto now = asio::steady_timer::clock_type::now();
      while (!c->waiting.empty() && c->waiting.front().deadline <= now) c->waiting.pop_front();
      if (!c->socket.is_open() || (c->waiting.empty() && c->outbox.empty())) break;
      if (!c->outbox.empty()) continue;

      c->wake.expires_at(c->waiting.front().deadline);
      auto outcome = co_await (c->socket.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow) ||
                               c->wake.async_wait(kNoThrow));
      if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) continue;
      for (;;) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        ssize_t n = recvfrom(c->socket.native_handle(), buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (n < 0) break;  // EAGAIN: all read; anything else: the next wait reports it again
        IPv4Address sender;
        std::memcpy(sender.data(), &peer.sin_addr, 4);
        auto reply = ParseRelayReply(std::span(buffer.data(), static_cast<std::size_t>(n)), raw, sender, destination,
                                     identifier);
        if (!reply) continue;
        auto awaited = std::find_if(c->waiting.begin(), c->waiting.end(),
                                    [&](const auto& w) { return w.sequence == reply->sequence; });
        if (awaited == c->waiting.end()) continue;  // a duplicate, or one given up already
        c->waiting.erase(awaited);
        std::vector<std::byte> message(reply->message.begin(), reply->message.end());
        // A datagram socket's kernel wrote its own identifier; the application expects its own.
        SetICMPEchoIdentifier(message, identifier);
        auto written = tunDev_.Write(BuildIPv4Packet(destination, source, kProtocolICMP, message));
        if (!written) log::Debugf("failed to write ICMP reply: {}", written.error().text());
      }
    }
  } catch (const std::exception& e) {
    log::Debugf("failed to relay ICMP packet: {}", e.what());
  }
  auto entry = conversations_.find(c->key);
  if (entry != conversations_.end() && entry->second == c) conversations_.erase(entry);
  boost::system::error_code ignored;
  c->socket.close(ignored);
  open_.fetch_sub(1);
}

std::unique_ptr<icmpRelayFilter> NewICMPRelayFilter(PacketWriter& writer, PacketWriter& tunDev, std::string sendThrough,
                                                    bool privileged) {
  return std::make_unique<icmpRelayFilter>(writer, tunDev, std::move(sendThrough), privileged);
}

}  // namespace corvane::filter
