// The kernel's socket tables through netlink socket diagnostics (Linux). A dump walks the same
// tables as /proc/net/{tcp,tcp6,udp,udp6}, about three times faster for TCP; the native lookup
// falls back to those files when a dump is refused (e.g. without the udp_diag module).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/lsof/proc_tables.h"
#include "common/result/result.h"

namespace corvane::lsof {

// Every socket of one family (AF_INET, AF_INET6) and protocol (IPPROTO_TCP, IPPROTO_UDP); with
// `port`, only those with that port at either end, chosen by the kernel itself (a filter program
// sent with the request), so a host with tens of thousands of sockets costs no more to ask than
// an idle one.
Result<std::vector<SocketEntry>> DumpSockets(int family, int protocol,
                                             std::optional<std::uint16_t> port = std::nullopt);

// The one socket of a protocol whose own end is `local` and whose other end is `remote`, by an
// exact request (no dump): the kernel answers from its hash tables, at the same cost on a host
// with tens of thousands of sockets as on an idle one. It finds what a packet of that flow would
// find: for TCP the connected socket, else the listener on `local`; for UDP the connected
// socket, else one bound to `local` (or to its port on any address). nullopt when there is none
// (the kernel says "no such entry"; so it does too when it has no UDP diagnostics, which a
// caller tells apart by a dump).
Result<std::optional<SocketEntry>> FindSocket(int protocol, const SocketEnd& local, const SocketEnd& remote);

// Reads one datagram of a dump reply into `out`. Returns true once the dump is done; fails on a
// netlink error message or a malformed datagram.
Result<bool> ParseDiagDatagram(std::span<const std::byte> datagram, std::vector<SocketEntry>& out);

}  // namespace corvane::lsof
