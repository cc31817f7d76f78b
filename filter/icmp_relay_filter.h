// The ICMP relay filter: IPv4 ICMP messages do not reach the stack; each is sent to its
// destination through an ICMP socket of this host bound to the send-through address, and the
// echo reply that comes back on that socket is written to the TUN device as an IPv4 packet from
// the pinged address to the pinging application. Everything else (ICMPv6 included) goes to the
// stack unchanged.
//
// Write runs on the packet pump's thread and only decides; every relayed message is a coroutine
// on the filter's own thread with a socket of its own, opened for one send and one reply.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "filter/icmp_packet.h"
#include "filter/packet_writer.h"
#include "filter/worker.h"

namespace corvane::filter {

class icmpRelayFilter final : public Filter {
 public:
  // How long a relayed echo request waits for its reply.
  static constexpr std::chrono::milliseconds kReplyTimeout{1000};

  // `writer` (the stack handle) and `tunDev` must outlive the filter. `sendThrough` is a local
  // IPv4 address ("" for any); `privileged` picks raw ICMP sockets over datagram ones.
  icmpRelayFilter(PacketWriter& writer, PacketWriter& tunDev, std::string sendThrough,
                  bool privileged);

  Result<std::size_t> Write(std::span<const std::byte> packet) override;

  // Relayed messages whose work has not ended yet.
  int pending() const { return pending_.load(); }

 private:
  boost::asio::awaitable<void> relay(std::vector<std::byte> message, IPv4Address source,
                                     IPv4Address destination);

  PacketWriter& writer_;
  PacketWriter& tunDev_;
  std::string sendThrough_;
  bool privileged_;
  std::atomic<int> pending_{0};
  Worker worker_;  // last: stopped before the members its work uses go away
};

std::unique_ptr<icmpRelayFilter> NewICMPRelayFilter(PacketWriter& writer, PacketWriter& tunDev,
                                                    std::string sendThrough, bool privileged);

}  // namespace corvane::filter
