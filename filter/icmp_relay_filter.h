// The ICMP relay filter: IPv4 ICMP messages do not reach the stack; each is sent to its
// destination through an ICMP socket of this host bound to the send-through address, and the
// echo reply that comes back on that socket is written to the TUN device as an IPv4 packet from
// the pinged address to the pinging application. Everything else (ICMPv6 included) goes to the
// stack unchanged.
//
// Write runs on the packet pump's thread and only decides; the relaying runs as coroutines on
// the filter's own thread, which alone owns the sockets. One socket serves one conversation
// (application address, destination, echo identifier: one `ping` run) for as long as replies
// are awaited, so a ping sends all its requests through one socket; at most kMaxSockets are
// open at once, and a message that would need another is dropped and counted. So a flood of
// requests to silent addresses can never use up the process's descriptors.
//
// Socket kind: datagram ICMP sockets, which Linux grants only to the groups in
// net.ipv4.ping_group_range; when they are refused, raw ICMP sockets if the process may open
// them. The choice is made once, at construction; when neither kind can be opened that is said
// once, with what to change, and relayed messages are dropped and counted from then on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "filter/drop_counter.h"
#include "filter/icmp_packet.h"
#include "filter/packet_writer.h"
#include "filter/worker.h"

namespace corvane::filter {

class icmpRelayFilter final : public Filter {
 public:
  // How long a relayed echo request waits for its reply.
  static constexpr std::chrono::milliseconds kReplyTimeout{1000};
  // The most relay sockets open at once.
  static constexpr std::size_t kMaxSockets = 256;
  // The most requests of one conversation awaiting replies; older ones are given up.
  static constexpr std::size_t kMaxAwaited = 64;

  enum class SocketKind { Datagram, Raw, None };

  // `writer` (the stack handle) and `tunDev` must outlive the filter. `sendThrough` is a local
  // IPv4 address ("" for any); `privileged` asks for raw ICMP sockets from the start.
  icmpRelayFilter(PacketWriter& writer, PacketWriter& tunDev, std::string sendThrough, bool privileged);
  ~icmpRelayFilter() override;

  Result<std::size_t> Write(std::span<const std::byte> packet) override;
  // A large segment is TCP, never this filter's: it goes on to the stack untouched.
  Result<std::size_t> WriteSegments(std::span<const std::byte> packet, std::uint16_t segment_size) override {
    if (segment_size == 0) return Write(packet);
    return writer_.WriteSegments(packet, segment_size);
  }

  // Relayed messages not yet handled, plus the relay sockets open now.
  int pending() const { return queued_.load() + open_.load(); }
  int openSockets() const { return open_.load(); }
  // Messages dropped for want of a socket (the cap, or no kind of ICMP socket allowed).
  std::uint64_t dropped() const { return drops_.total(); }
  SocketKind socketKind() const { return kind_; }

 private:
  struct conversation;
  using conversationKey = std::tuple<IPv4Address, IPv4Address, std::uint16_t>;

  // On the filter's thread: hands the message to its conversation, opening one if allowed.
  void relay(std::vector<std::byte> message, IPv4Address source, IPv4Address destination);
  boost::asio::awaitable<void> serve(std::shared_ptr<conversation> c);
  void drop(const char* why);

  PacketWriter& writer_;
  PacketWriter& tunDev_;
  std::string sendThrough_;
  SocketKind kind_;
  std::atomic<int> queued_{0};
  std::atomic<int> open_{0};
  DropCounter drops_;
  std::map<conversationKey, std::shared_ptr<conversation>> conversations_;  // filter's thread only
  Worker worker_;  // last: stopped before the members its work uses go away
};

std::unique_ptr<icmpRelayFilter> NewICMPRelayFilter(PacketWriter& writer, PacketWriter& tunDev, std::string sendThrough,
                                                    bool privileged);

}  // namespace corvane::filter
