// What the filters need of IPv4 and ICMP echo packets, on top of the stack's wire codecs: the
// payload of a packet whose header fits, the echo fields, and whole reply packets. Pure
// functions over byte spans; no input makes them read out of bounds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/stack/wire/icmp.h"
#include "core/stack/wire/ipv4.h"

namespace corvane::filter {

using IPv4Address = std::array<std::uint8_t, 4>;

inline constexpr std::uint8_t kProtocolICMP = 1;

struct IPv4Packet {
  stack::wire::Ipv4Repr header;
  std::span<const std::byte> payload;  // after the header, up to the total length
};

// True for an IPv4 ICMP echo request (version 4, protocol 1, type 8, first fragment) and an
// IPv6 ICMPv6 echo request (next header 58 right after the fixed header, type 128); false for
// everything else, short or malformed packets included.
bool IsEchoRequest(std::span<const std::byte> packet);

// nullopt unless `packet` holds a whole IPv4 header and all of its total length.
std::optional<IPv4Packet> DecodeIPv4(std::span<const std::byte> packet);

struct ICMPEcho {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
};

// The header fields of an ICMP echo message; nullopt when shorter than the ICMP header.
std::optional<ICMPEcho> ParseICMPEcho(std::span<const std::byte> message);

struct RelayReply {
  std::span<const std::byte> message;  // the ICMP message, within the bytes read
  std::uint16_t sequence = 0;
};

// Whether bytes read from a relay socket are the echo reply to a request sent to `from` under
// `identifier`, and if so its ICMP message (a raw socket's IPv4 header taken off) and sequence.
// Datagram sockets deliver only replies carrying the identifier the kernel picked for them; raw
// sockets deliver every ICMP message the host receives, so those are sorted here by sender and
// identifier. `sender` is the address the socket reported.
std::optional<RelayReply> ParseRelayReply(std::span<const std::byte> read, bool raw, const IPv4Address& sender,
                                          const IPv4Address& from, std::uint16_t identifier);

// Writes `identifier` into an echo message and recomputes its checksum.
void SetICMPEchoIdentifier(std::span<std::byte> message, std::uint16_t identifier);

// An IPv4 packet (no options, TTL 64, fresh header checksum) around `payload`.
std::vector<std::byte> BuildIPv4Packet(const IPv4Address& source, const IPv4Address& destination, std::uint8_t protocol,
                                       std::span<const std::byte> payload);

}  // namespace corvane::filter
