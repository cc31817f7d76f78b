/*
 * Decodes and builds IPv4 packets and ICMP echo messages byte by byte, in network order.
 * ParseIPv4Header checks the lengths once, and IPv4Payload then slices the packet relying on them.
 * BuildIPv4Packet and SetICMPEchoIdentifier share one checksum routine, and both need the checksum
 * field to be zero when they call it.
 */
#include "filter/ipv4_packet.h"

#include <cstring>

namespace corvane::filter {
namespace {

// Does no bounds check; callers test the size first.
std::uint8_t u8(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]);
}
std::uint16_t be16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>(u8(b, at) << 8 | u8(b, at + 1));
}
void put16(std::span<std::byte> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::byte>(v >> 8);
  b[at + 1] = static_cast<std::byte>(v & 0xFF);
}

}  // namespace

Result<IPv4Header> ParseIPv4Header(std::span<const std::byte> packet) {
  if (packet.size() < kIPv4MinHeader) return Fail("header too short");
  if (u8(packet, 0) >> 4 != 4) return Fail("not an IPv4 header");
  IPv4Header h;
  // The low four bits count 4-byte words: 0x46 gives 6 * 4 = 24 bytes.
  h.header_length = static_cast<std::size_t>(u8(packet, 0) & 0x0F) * 4;
  if (h.header_length < kIPv4MinHeader || h.header_length > packet.size()) {
    return Fail("invalid header length");
  }
  h.total_length = be16(packet, 2);
  // A total length below packet.size() is accepted; the bytes beyond it are padding.
  if (h.total_length < h.header_length || h.total_length > packet.size()) {
    return Fail("invalid total length");
  }
  h.protocol = u8(packet, 9);
  for (std::size_t i = 0; i < 4; ++i) {
    h.source[i] = u8(packet, 12 + i);
    h.destination[i] = u8(packet, 16 + i);
  }
  return h;
}

std::span<const std::byte> IPv4Payload(std::span<const std::byte> packet, const IPv4Header& h) {
  return packet.subspan(h.header_length, h.total_length - h.header_length);
}

std::uint16_t InternetChecksum(std::span<const std::byte> data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  // Carries pile up in the upper half and are folded back in below: 0x2ddf0 becomes 0xddf0 + 2 =
  // 0xddf2, whose complement is 0x220d.
  for (; i + 1 < data.size(); i += 2) sum += be16(data, i);
  // A last odd byte counts as the high half of a word.
  if (i < data.size()) sum += static_cast<std::uint32_t>(u8(data, i)) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::vector<std::byte> BuildIPv4Packet(const IPv4Address& source, const IPv4Address& destination,
                                       std::uint8_t protocol, std::span<const std::byte> payload) {
  std::vector<std::byte> packet(kIPv4MinHeader + payload.size());
  std::span<std::byte> p(packet);
  p[0] = std::byte{0x45};
  put16(p, 2, static_cast<std::uint16_t>(packet.size()));
  p[8] = std::byte{64};
  p[9] = static_cast<std::byte>(protocol);
  for (std::size_t i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::byte>(source[i]);
    p[16 + i] = static_cast<std::byte>(destination[i]);
  }
  // Comes after the other header fields are set, while bytes 10 and 11 are still zero from the
  // vector's construction.
  put16(p, 10, InternetChecksum(p.first(kIPv4MinHeader)));
  if (!payload.empty()) std::memcpy(packet.data() + kIPv4MinHeader, payload.data(), payload.size());
  return packet;
}

Result<ICMPEcho> ParseICMPEcho(std::span<const std::byte> message) {
  if (message.size() < kICMPEchoHeader) return Fail("short ICMP message");
  return ICMPEcho{u8(message, 0), u8(message, 1), be16(message, 4), be16(message, 6)};
}

void SetICMPEchoIdentifier(std::span<std::byte> message, std::uint16_t identifier) {
  // A message too short for the echo header is left unchanged.
  if (message.size() < kICMPEchoHeader) return;
  put16(message, 4, identifier);
  // The old checksum must not enter the new sum.
  put16(message, 2, 0);
  put16(message, 2, InternetChecksum(message));
}

}  // namespace corvane::filter
