// The transport network of a destination.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/net/network.pb.h"

namespace ondrix::common::net {

enum class Network : int32_t { Unknown = 0, RawTCP = 1, TCP = 2, UDP = 3 };

// "Unknown", "RawTCP", "TCP", "UDP"; other values print as their number.
std::string NetworkName(Network n);
// "tcp", "udp", else "unknown".
std::string_view SystemString(Network n);

inline Network FromProto(::ondrix::core::common::net::Network n) { return static_cast<Network>(n); }
bool HasNetwork(const ::ondrix::core::common::net::NetworkList& list, Network n);

}  // namespace ondrix::common::net
