// The transport layer's entry points: a connection to a destination over a handler's stream
// settings, an unconnected UDP socket, and the system dial beneath both.
//
// The local address of a flow's sockets is the Gateway of its Outbound (a handler's `via`); a
// UDP socket without one binds the wildcard address of both families and an ephemeral port.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "engine/common/ctx/context.h"
#include "engine/common/net/destination.h"
#include "engine/transport/internet/connection.h"
#include "engine/transport/internet/stream_config.h"

namespace ondrix::transport::internet {

// TCP through the dial function of the settings' transport ("tcp" without settings); UDP
// through the "udp" dial function.
asio::awaitable<Result<ConnectionPtr>> Dial(ctx::Context c, common::net::Destination dest,
                                            const MemoryStreamConfig* settings);

asio::awaitable<Result<PacketConnPtr>> DialUDP(ctx::Context c, const MemoryStreamConfig* settings);

// The effective system dialer from the context's Outbound Gateway.
asio::awaitable<Result<ConnectionPtr>> DialSystem(ctx::Context c, common::net::Destination dest,
                                                  const SocketConfig* sockopt);

}  // namespace ondrix::transport::internet
