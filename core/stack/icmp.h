// icmp: ICMPv4 (RFC 792) and ICMPv6 (RFC 4443) input, echo replies from any address, the
// minimum neighbour discovery of a point-to-point link (RFC 4861), and ICMP error messages.
//
// Never answers an error with an error, never sends an error about a packet to or from a
// broadcast or multicast address (except where RFC 4443 allows it for parameter problems), and
// quotes the offending packet as the RFCs ask (IPv4: header plus 8 bytes; IPv6: as much as
// fits in the minimum MTU), at most ICMP_ERROR_RATE errors per second.
// Runs with the stack lock held; never blocks.
#pragma once

#include <cstdint>

#include "core/stack/ip.h"

namespace corvane::stack {

inline constexpr std::uint8_t ICMP_TTL = 64;
inline constexpr std::uint8_t ICMP6_HOPLIM = 255;
// Error messages per second (and burst), for both families together.
inline constexpr std::uint32_t ICMP_ERROR_RATE = 100;

void icmp_input(pbuf* p, const ip_input_info& info);
// Refills the error rate limit (lwip_init).
void icmp_reset(Stack& s);
void icmp6_input(pbuf* p, const ip_input_info& info);

// Sends an ICMP error on interface n about `orig` (a packet positioned at its IP header, not taken) that came
// from orig_src to orig_dst. The family follows orig_src. `rest` fills bytes 4..7 of the
// message (the pointer of a parameter problem, 0 otherwise).
void icmp_send_error(netif* n, const pbuf* orig, const ip_addr& orig_src, const ip_addr& orig_dst, std::uint8_t type,
                     std::uint8_t code, std::uint32_t rest);

}  // namespace corvane::stack
