/*
 * Decodes socket tables, descriptor links and process stat lines, keeping no state between calls.
 * ParseSocketTable cuts a table into lines and blank-separated fields, and parse_table_end turns
 * each address column into a SocketEnd. ParseAddressText builds the same form from ordinary
 * address text, so the two can be compared. Both paths send 16-byte addresses through
 * SocketEndFromIPv6, so a mapped address ends up as IPv4 either way.
 */
#include "common/lsof/proc_tables.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace corvane::lsof {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Succeeds only if the whole text is hex digits and the value fits T, so a port above FFFF is
// refused.
template <class T>
bool parse_hex(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

SocketEnd SocketEndFromIPv6(const std::uint8_t* bytes) {
  SocketEnd end;
  if (std::memcmp(bytes, kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    end.ipv4 = true;
    // The other 12 bytes stay zero, which same_address relies on because it compares all 16.
    std::memcpy(end.addr.data(), bytes + 12, 4);
  } else {
    end.ipv4 = false;
    std::memcpy(end.addr.data(), bytes, 16);
  }
  return end;
}

namespace {

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6).
std::optional<SocketEnd> parse_table_end(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, colon);
  SocketEnd end;
  // The port is printed as a plain number, not in memory order: "1F90" is 8080 without swapping.
  if (!parse_hex(text.substr(colon + 1), end.port)) return std::nullopt;
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  std::uint8_t bytes[16];
  for (std::size_t word = 0; word < addr.size() / 8; ++word) {
    std::uint32_t v = 0;
    if (!parse_hex(addr.substr(word * 8, 8), v)) return std::nullopt;
    // On a little-endian host "0100007F" parses to 0x0100007F and is stored as 7F 00 00 01, which
    // is 127.0.0.1.
    std::memcpy(bytes + word * 4, &v, 4);  // the kernel printed the word in host order
  }
  if (addr.size() == 8) {
    end.ipv4 = true;
    std::memcpy(end.addr.data(), bytes, 4);
    return end;
  }
  SocketEnd six = SocketEndFromIPv6(bytes);
  // SocketEndFromIPv6 knows only the address and leaves the port 0.
  six.port = end.port;
  return six;
}

// Runs of blanks give no empty fields. The views point into the line, so its text must outlive
// them.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::vector<SocketEntry> ParseSocketTable(std::string_view table) {
  std::vector<SocketEntry> entries;
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t stop = table.find('\n', start);
    if (stop == std::string_view::npos) stop = table.size();
    std::vector<std::string_view> f = fields_of(table.substr(start, stop - start));
    // Advance before the checks below, or a skipped line would be read forever.
    start = stop + 1;
    // sl local rem st queues timer retrnsmt uid timeout inode ...
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') continue;
    auto local = parse_table_end(f[1]);
    auto remote = parse_table_end(f[2]);
    std::uint64_t inode = 0;
    // The queue pair and the timer pair are each one field joined by a colon, which puts the inode
    // at index 9.
    auto [end, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (!local || !remote || ec != std::errc() || end != f[9].data() + f[9].size()) continue;
    entries.push_back(SocketEntry{*local, *remote, inode});
  }
  return entries;
}

std::optional<SocketEnd> ParseAddressText(std::string_view address) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string text(address);
  SocketEnd end;
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    end.ipv4 = true;
    std::memcpy(end.addr.data(), &a4, 4);
    return end;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    return SocketEndFromIPv6(reinterpret_cast<const std::uint8_t*>(&a6));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> SocketInodeFromLink(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with("]")) return std::nullopt;
  // The shortest link to get here is "socket:[]", so the length cannot wrap below zero.
  std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
  std::uint64_t inode = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return inode;
}

Result<ProcStat> ParseProcStat(std::string_view stat) {
  std::size_t open = stat.find(" (");
  std::size_t close = stat.rfind(')');
  // An empty name "()" has close == open + 2 and is accepted.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
    return Fail("malformed stat");
  }
  ProcStat result;
  result.comm = std::string(stat.substr(open + 2, close - open - 2));
  std::vector<std::string_view> rest = fields_of(stat.substr(close + 1));
  if (rest.size() < 2) return Fail("malformed stat");
  std::string_view ppid = rest[1];
  auto [end, ec] = std::from_chars(ppid.data(), ppid.data() + ppid.size(), result.ppid);
  if (ec != std::errc() || end != ppid.data() + ppid.size()) return Fail("malformed stat");
  // The state is field 3 and has index 0 in rest, so field 22 has index 22 - 3 = 19.
  constexpr std::size_t kStartField = 19;  // field 22 of the line, counted after the name
  if (rest.size() > kStartField) {
    std::string_view start = rest[kStartField];
    std::from_chars(start.data(), start.data() + start.size(), result.start);
  }
  return result;
}

}  // namespace corvane::lsof
