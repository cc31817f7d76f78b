// The system dialer: real sockets for the engine's outgoing connections.
//
// Owns the process-wide outbound source address (SendThroughIP, set once by the daemon's
// start-up) and the effective system dialer. TCP connects race the two address families: the
// family of the first resolved address is tried first, the other 300 ms later (or at once when
// the first fails), the first to connect wins and the loser is closed; the whole dial is bounded
// by the connect time-out (16 s). A local address is bound only to sockets of its own family, so
// an IPv4 source never fails an IPv6 destination. Names are resolved by asio's resolver, off the
// loop; nothing here blocks the executor it runs on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/common/ctx/context.h"
#include "engine/common/net/address.h"
#include "engine/common/net/destination.h"
#include "engine/transport/internet/connection.h"
#include "engine/transport/internet/sockopt.h"

namespace ondrix::transport::internet {

// The outbound source IP of the daemon; none when unset. Written at start-up only.
void SetSendThroughIP(std::optional<asio::ip::address> ip);
std::optional<asio::ip::address> SendThroughIP();

class SystemDialer {
 public:
  virtual ~SystemDialer() = default;
  // A TCP connection, or for UDP a socket that sends to `dest` (connected when the socket
  // settings bind one, else unconnected, reading datagrams from any sender).
  virtual asio::awaitable<Result<ConnectionPtr>> Dial(ctx::Context c, std::optional<common::net::Address> source,
                                                      common::net::Destination dest, const SocketConfig* sockopt) = 0;
  // An unconnected UDP socket on `local`; an unspecified IPv4 or IPv6 address means any local
  // address of either family.
  virtual asio::awaitable<Result<PacketConnPtr>> ListenPacket(ctx::Context c, asio::ip::udp::endpoint local,
                                                              const SocketConfig* sockopt) = 0;
};

class DefaultSystemDialer final : public SystemDialer {
 public:
  struct Options {
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(16);
    std::chrono::steady_clock::duration fallback_delay = std::chrono::milliseconds(300);
  };
  DefaultSystemDialer() = default;
  explicit DefaultSystemDialer(Options o) : options_(o) {}

  asio::awaitable<Result<ConnectionPtr>> Dial(ctx::Context c, std::optional<common::net::Address> source,
                                              common::net::Destination dest, const SocketConfig* sockopt) override;
  asio::awaitable<Result<PacketConnPtr>> ListenPacket(ctx::Context c, asio::ip::udp::endpoint local,
                                                      const SocketConfig* sockopt) override;

 private:
  Options options_;
};

// The dialer in use (a DefaultSystemDialer unless replaced at start-up or by a test).
std::shared_ptr<SystemDialer> EffectiveSystemDialer();
void UseSystemDialer(std::shared_ptr<SystemDialer> dialer);

// The source rule: none for an absent or unspecified (0.0.0.0) source, else the source's IP.
std::optional<asio::ip::address> ResolveSrcAddr(const std::optional<common::net::Address>& source);

// The address a UDP peer is known by: IPv4-mapped IPv6 endpoints become IPv4 endpoints.
asio::ip::udp::endpoint Unmapped(const asio::ip::udp::endpoint& ep);

}  // namespace ondrix::transport::internet
