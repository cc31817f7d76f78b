// Conversions between the stack's address form and the bridge's endpoints (bridge-internal).
// Pure byte copies: no text round trip, so they never fail for addresses the stack delivers.
#pragma once

#include "common/result/result.h"
#include "core/addr.h"
#include "core/stack/ip_addr.h"

#include <string>

namespace corvane::core {

boost::asio::ip::address FromStackIP(const stack::ip_addr& ip);
stack::ip_addr ToStackIP(const boost::asio::ip::address& ip);

// The stack's own text form (ipaddr_ntoa); uses a buffer inside the stack, so lwipMutex is held.
std::string ipAddrNTOA(const stack::ip_addr& ip);
// Through ipaddr_aton; "failed to convert IP address" when the text is not an address.
Result<void> ipAddrATON(std::string_view text, stack::ip_addr& out);

}  // namespace corvane::core
