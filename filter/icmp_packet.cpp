/*
 * Classifies, takes apart and builds the packets the filters handle, without any shared state. The
 * echo filter needs only IsEchoRequest. For the relay, DecodeIPv4 and ParseICMPEcho read a
 * request, ParseRelayReply combines them to match an answer, and SetICMPEchoIdentifier followed by
 * BuildIPv4Packet turns that answer into a packet for the application. Decoded payloads and
 * messages are views into the caller's buffer, which must outlive them.
 */
#include "filter/icmp_packet.h"

#include <cstring>

#include "core/stack/wire/checksum.h"

namespace corvane::filter {

namespace wire = stack::wire;

bool IsEchoRequest(std::span<const std::byte> packet) {
  // Does no bounds check, so each branch must establish the size before it reads.
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(packet[i]); };
  if (packet.empty()) return false;
  switch (at(0) >> 4) {
    case 4: {
      // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24. The check below
      // also makes bytes 6, 7 and 9 readable.
      const std::size_t header_len = std::size_t{at(0) & 0x0Fu} * 4;
      if (header_len < wire::IPV4_HEADER_LEN || packet.size() <= header_len) return false;
      // The mask keeps the 13 offset bits and ignores the flags, so a first fragment with more to
      // follow still counts.
      const bool first_fragment = (wire::get16(packet, 6) & 0x1FFF) == 0;
      return at(9) == kProtocolICMP && first_fragment && at(header_len) == wire::ICMP_ECHO;
    }
    case 6: {
      constexpr std::size_t kIPv6HeaderLen = 40;
      constexpr std::uint8_t kNextHeaderICMPv6 = 58;
      constexpr std::uint8_t kICMPv6EchoRequest = 128;
      return packet.size() > kIPv6HeaderLen && at(6) == kNextHeaderICMPv6 && at(kIPv6HeaderLen) == kICMPv6EchoRequest;
    }
    default: return false;
  }
}

std::optional<IPv4Packet> DecodeIPv4(std::span<const std::byte> packet) {
  IPv4Packet decoded;
  if (wire::Ipv4Repr::parse(packet, decoded.header) != wire::WireError::Ok) return std::nullopt;
  if (decoded.header.total_len > packet.size()) return std::nullopt;
  // Cuts off padding: with a 24-byte header and total length 30, a 40-byte read yields 6 payload
  // bytes.
  decoded.payload = packet.subspan(decoded.header.header_len, decoded.header.total_len - decoded.header.header_len);
  return decoded;
}

std::optional<ICMPEcho> ParseICMPEcho(std::span<const std::byte> message) {
  wire::IcmpRepr icmp;
  if (wire::IcmpRepr::parse(message, icmp) != wire::WireError::Ok) return std::nullopt;
  // The identifier is the high half: 0x002a0007 gives identifier 0x2a and sequence 7.
  return ICMPEcho{icmp.type, icmp.code, static_cast<std::uint16_t>(icmp.rest >> 16),
                  static_cast<std::uint16_t>(icmp.rest & 0xFFFF)};
}

std::optional<RelayReply> ParseRelayReply(std::span<const std::byte> read, bool raw, const IPv4Address& sender,
                                          const IPv4Address& from, std::uint16_t identifier) {
  if (sender != from) return std::nullopt;
  std::span<const std::byte> message = read;
  if (raw) {
    auto packet = DecodeIPv4(read);
    if (!packet) return std::nullopt;
    message = packet->payload;
  }
  auto echo = ParseICMPEcho(message);
  if (!echo || echo->type != wire::ICMP_ECHO_REPLY) return std::nullopt;
  // The relay passes the application's identifier, which a datagram socket's reply need not carry,
  // so comparing it there would reject genuine replies.
  if (raw && echo->identifier != identifier) return std::nullopt;
  return RelayReply{message, echo->sequence};
}

void SetICMPEchoIdentifier(std::span<std::byte> message, std::uint16_t identifier) {
  if (message.size() < wire::ICMP_HEADER_LEN) return;
  wire::put16(message, 4, identifier);
  // The checksum covers its own field, so the old value must be zeroed before the sum is taken.
  wire::put16(message, 2, 0);
  wire::put16(message, 2, wire::internet_checksum(message));
}

std::vector<std::byte> BuildIPv4Packet(const IPv4Address& source, const IPv4Address& destination, std::uint8_t protocol,
                                       std::span<const std::byte> payload) {
  std::vector<std::byte> packet(wire::IPV4_HEADER_LEN + payload.size());
  wire::Ipv4Repr header;
  header.total_len = static_cast<std::uint16_t>(packet.size());
  header.ttl = 64;
  header.protocol = protocol;
  header.src = source;
  header.dst = destination;
  header.emit(packet);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) {
    std::memcpy(packet.data() + wire::IPV4_HEADER_LEN, payload.data(), payload.size());
  }
  return packet;
}

}  // namespace corvane::filter
