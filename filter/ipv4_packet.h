// IPv4 and ICMP echo wire helpers for the filters: header decoding, the Internet checksum and
// building reply packets. Pure functions over byte spans; no input makes them read out of bounds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result/result.h"

namespace corvane::filter {

using IPv4Address = std::array<std::uint8_t, 4>;

inline constexpr std::uint8_t kProtocolICMP = 1;
inline constexpr std::uint8_t kICMPEchoReply = 0;
inline constexpr std::uint8_t kICMPEchoRequest = 8;
inline constexpr std::size_t kIPv4MinHeader = 20;
inline constexpr std::size_t kICMPEchoHeader = 8;

struct IPv4Header {
  std::size_t header_length = 0;  // bytes, from the IHL field
  std::size_t total_length = 0;   // bytes, header included
  std::uint8_t protocol = 0;
  IPv4Address source{};
  IPv4Address destination{};
};

// Fails ("header too short", "not an IPv4 header", "invalid header length", "invalid total
// length") unless the header and the whole of its total length lie inside `packet`.
Result<IPv4Header> ParseIPv4Header(std::span<const std::byte> packet);

// The bytes after the header, up to the total length (the header must have come from `packet`).
std::span<const std::byte> IPv4Payload(std::span<const std::byte> packet, const IPv4Header& h);

// RFC 1071 one's-complement sum, complemented. A span that holds a correct checksum sums to 0.
std::uint16_t InternetChecksum(std::span<const std::byte> data);

// An IPv4 packet (no options, TTL 64, fresh header checksum) around `payload`.
std::vector<std::byte> BuildIPv4Packet(const IPv4Address& source, const IPv4Address& destination,
                                       std::uint8_t protocol, std::span<const std::byte> payload);

struct ICMPEcho {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
};

// The type, code, identifier and sequence number of an ICMP echo message; fails when the message
// is shorter than the echo header.
Result<ICMPEcho> ParseICMPEcho(std::span<const std::byte> message);

// Writes `identifier` into an echo message and recomputes its checksum.
void SetICMPEchoIdentifier(std::span<std::byte> message, std::uint16_t identifier);

}  // namespace corvane::filter
