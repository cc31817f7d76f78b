// Socket options of outgoing sockets, applied before they connect.
//
// Linux only knows its own client option for TCP fast open (TCP_FASTOPEN_CONNECT), which takes
// the place of the macOS option number; IP_TOS marks UDP datagrams. Never blocks.
#pragma once

#include "common/result/result.h"
#include "engine/transport/internet/config.pb.h"

namespace ondrix::transport::internet {

using SocketConfig = ::ondrix::core::transport::internet::SocketConfig;

// Applies `config` to the socket `fd`, a TCP socket when `tcp`, else UDP.
corvane::Result<void> ApplyOutboundSocketOptions(int fd, bool tcp, const SocketConfig& config);

}  // namespace ondrix::transport::internet
