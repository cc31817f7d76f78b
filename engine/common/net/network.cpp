/*
 * Turns network values into text and looks for one in a configuration list.
 */
#include "engine/common/net/network.h"

namespace ondrix::common::net {

std::string NetworkName(Network n) {
  switch (n) {
    case Network::Unknown: return "Unknown";
    case Network::RawTCP: return "RawTCP";
    case Network::TCP: return "TCP";
    case Network::UDP: return "UDP";
  }
  // Reached only for values outside the enumerators, which the plain cast in FromProto can
  // produce; 7 prints as "7".
  return std::to_string(static_cast<int32_t>(n));
}

std::string_view SystemString(Network n) {
  switch (n) {
    case Network::TCP: return "tcp";
    case Network::UDP: return "udp";
    default: return "unknown";
  }
}

bool HasNetwork(const ::ondrix::core::common::net::NetworkList& list, Network n) {
  for (int v : list.network()) {
    if (static_cast<Network>(v) == n) return true;
  }
  return false;
}

}  // namespace ondrix::common::net
