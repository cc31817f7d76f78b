// Reading the kernel's own texts about sockets and processes: the socket tables of
// /proc/net/{tcp,tcp6,udp,udp6}, the links of /proc/PID/fd and /proc/PID/stat. Pure functions
// over text; the native lookup does the file reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"

namespace corvane::lsof {

// One end of a socket. IPv4-mapped IPv6 addresses are held as IPv4, as lsof reports them.
struct SocketEnd {
  bool ipv4 = true;
  std::array<std::uint8_t, 16> addr{};  // network order; the first 4 bytes for IPv4
  std::uint16_t port = 0;

  bool same_address(const SocketEnd& o) const { return ipv4 == o.ipv4 && addr == o.addr; }
};

struct SocketEntry {
  SocketEnd local;
  SocketEnd remote;
  std::uint64_t inode = 0;
};

// The entries of one socket table (the header line and malformed lines are skipped). The
// addresses are hexadecimal 32-bit words in this host's byte order, as the kernel prints them.
std::vector<SocketEntry> ParseSocketTable(std::string_view table);

// An IPv6 address (16 bytes, network order); IPv4-mapped ones become IPv4.
SocketEnd SocketEndFromIPv6(const std::uint8_t* bytes);

// An address as text ("10.0.0.2", "::1", "::ffff:10.0.0.2"); nullopt when it is none.
std::optional<SocketEnd> ParseAddressText(std::string_view address);

// The inode of a descriptor link "socket:[12345]"; nullopt for anything else.
std::optional<std::uint64_t> SocketInodeFromLink(std::string_view link);

struct ProcStat {
  int ppid = 0;
  std::string comm;
  std::uint64_t start = 0;  // start time in clock ticks since boot; 0 when the line stops short
};

// "PID (COMM) STATE PPID ...": the command name may itself hold blanks and parentheses, so it
// ends at the last ")". Fails with "malformed stat" for anything else.
Result<ProcStat> ParseProcStat(std::string_view stat);

}  // namespace corvane::lsof
