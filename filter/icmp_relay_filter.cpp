#include "filter/icmp_relay_filter.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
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
asio::awaitable<bool> ready_before(asio::posix::stream_descriptor& socket,
                                   asio::posix::descriptor_base::wait_type what,
                                   asio::steady_timer::time_point deadline) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto outcome = co_await (socket.async_wait(what, kNoThrow) || timer.async_wait(kNoThrow));
  if (outcome.index() != 0) co_return false;
  co_return !std::get<0>(std::get<0>(outcome));
}

// Sends the whole message; false when it could not be sent.
asio::awaitable<bool> send_message(asio::posix::stream_descriptor& socket,
                                   std::span<const std::byte> message,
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

// The echo reply to `request` from `from`, as an ICMP message; empty when none came in time.
// Datagram sockets deliver the ICMP message alone (the kernel picked its own identifier and only
// hands this socket replies carrying it); raw sockets deliver whole IPv4 packets of every ICMP
// message the host receives, so those are sorted by identifier and sequence number here.
asio::awaitable<std::vector<std::byte>> receive_reply(asio::posix::stream_descriptor& socket,
                                                      bool privileged, const ICMPEcho& request,
                                                      const IPv4Address& from) {
  auto deadline = asio::steady_timer::clock_type::now() + icmpRelayFilter::kReplyTimeout;
  std::vector<std::byte> buffer(kReplyBuffer);
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    ssize_t n = recvfrom(socket.native_handle(), buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return std::vector<std::byte>{};
      if (!co_await ready_before(socket, asio::posix::descriptor_base::wait_read, deadline)) {
        co_return std::vector<std::byte>{};
      }
      continue;
    }
    if (std::memcmp(&peer.sin_addr, from.data(), 4) != 0) continue;
    std::span<const std::byte> message(buffer.data(), static_cast<std::size_t>(n));
    if (privileged) {
      auto packet = DecodeIPv4(message);
      if (!packet) continue;
      message = packet->payload;
    }
    auto echo = ParseICMPEcho(message);
    if (!echo || echo->type != wire::ICMP_ECHO_REPLY || echo->sequence != request.sequence) continue;
    if (privileged && echo->identifier != request.identifier) continue;
    co_return std::vector<std::byte>(message.begin(), message.end());
  }
}

}  // namespace

icmpRelayFilter::icmpRelayFilter(PacketWriter& writer, PacketWriter& tunDev,
                                 std::string sendThrough, bool privileged)
    : writer_(writer), tunDev_(tunDev), sendThrough_(std::move(sendThrough)),
      privileged_(privileged) {}

Result<std::size_t> icmpRelayFilter::Write(std::span<const std::byte> packet) {
  if (packet.size() < 10 || static_cast<std::uint8_t>(packet[9]) != kProtocolICMP ||
      static_cast<std::uint8_t>(packet[0]) >> 4 != 4) {
    return writer_.Write(packet);
  }
  auto decoded = DecodeIPv4(packet);
  if (!decoded) return packet.size();  // undecodable: dropped, and kept from the stack
  std::span<const std::byte> payload = decoded->payload;
  pending_.fetch_add(1);
  asio::co_spawn(worker_.executor(),
                 relay(std::vector<std::byte>(payload.begin(), payload.end()), decoded->header.src,
                       decoded->header.dst),
                 asio::detached);
  return packet.size();
}

asio::awaitable<void> icmpRelayFilter::relay(std::vector<std::byte> message, IPv4Address source,
                                             IPv4Address destination) {
  struct Done {
    std::atomic<int>& pending;
    ~Done() { pending.fetch_sub(1); }
  } done{pending_};

  auto fd = open_icmp_socket(sendThrough_, privileged_);
  if (!fd) {
    log::Errorf("listen ICMP failed: {}", fd.error().text());
    co_return;
  }
  asio::posix::stream_descriptor socket(co_await asio::this_coro::executor);
  boost::system::error_code assigned;
  socket.assign(*fd, assigned);
  if (assigned) {
    close(*fd);
    log::Errorf("listen ICMP failed: {}", assigned.message());
    co_return;
  }
  try {
    sockaddr_in to = socket_address(destination);
    if (!co_await send_message(socket, message, to)) co_return;

    auto request = ParseICMPEcho(message);
    if (!request || request->type != wire::ICMP_ECHO) co_return;
    std::vector<std::byte> reply = co_await receive_reply(socket, privileged_, *request, destination);
    if (reply.empty()) co_return;
    // A datagram socket's kernel wrote its own identifier; the application expects its own.
    SetICMPEchoIdentifier(reply, request->identifier);
    auto written = tunDev_.Write(BuildIPv4Packet(destination, source, kProtocolICMP, reply));
    if (!written) log::Debugf("failed to write ICMP reply: {}", written.error().text());
  } catch (const std::exception& e) {
    log::Debugf("failed to relay ICMP packet: {}", e.what());
  }
}

std::unique_ptr<icmpRelayFilter> NewICMPRelayFilter(PacketWriter& writer, PacketWriter& tunDev,
                                                    std::string sendThrough, bool privileged) {
  return std::make_unique<icmpRelayFilter>(writer, tunDev, std::move(sendThrough), privileged);
}

}  // namespace corvane::filter
