// The Dialer role: how an outbound protocol opens its connections.
//
// An outbound handler is the dialer of its own protocol: it applies the handler's local address,
// transport, socket options and proxy chaining, so a protocol only names where it wants to go.
// Dial and DialUDP run on the flow's engine executor and never block it.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/common/ctx/context.h"
#include "engine/common/net/address.h"
#include "engine/common/net/destination.h"
#include "engine/transport/internet/connection.h"

namespace ondrix::transport::internet {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // The local address outgoing sockets use; none for the system's choice.
  virtual std::optional<common::net::Address> Address() const = 0;
  virtual asio::awaitable<Result<ConnectionPtr>> Dial(ctx::Context c, common::net::Destination dest) = 0;
  virtual asio::awaitable<Result<PacketConnPtr>> DialUDP(ctx::Context c) = 0;
};

}  // namespace ondrix::transport::internet
