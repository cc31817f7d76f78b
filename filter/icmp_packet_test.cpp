/*
 * Checks the packet helpers on hand-made bytes: which IPv4 headers are accepted, whether built
 * packets decode to the same fields, whether checksums stay valid, and which relay replies match.
 * Expectations on data() compare addresses, not contents, to show that results point into the
 * input buffer. A checksum is tested by summing over the bytes with the checksum field included,
 * which gives 0 when it is right.
 */
#include "filter/icmp_packet.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/stack/wire/checksum.h"
#include "filter/recording_writer.h"

namespace corvane::filter {
namespace {

using stack::wire::internet_checksum;

// Sets only the version and header length, the total length and the protocol; all else, the header
// checksum included, stays zero. The size must be at least 10, since byte 9 is written.
std::vector<std::byte> header_with(int version_ihl, int total_length, std::size_t size) {
  std::vector<std::byte> p(size);
  p[0] = static_cast<std::byte>(version_ihl);
  p[2] = static_cast<std::byte>(total_length >> 8);
  p[3] = static_cast<std::byte>(total_length & 0xff);
  p[9] = std::byte{1};
  return p;
}

TEST(DecodeIPv4, OnlyHeadersWhoseTotalLengthFits) {
  struct Case {
    int version_ihl, total_length;
    std::size_t size;
  };
  const Case bad[] = {
      {0x45, 19, 19},  // shorter than a header
      {0x65, 40, 40},  // IPv6
      {0x44, 40, 40},  // header length below 20
      {0x4f, 40, 40},  // 60-byte header in 40 bytes
      {0x45, 19, 40},  // total length inside the header
      {0x45, 41, 40},  // total length beyond what was read
  };
  for (const Case& c : bad) {
    EXPECT_FALSE(DecodeIPv4(header_with(c.version_ihl, c.total_length, c.size)))
        << std::hex << c.version_ihl << " " << std::dec << c.total_length << " " << c.size;
  }
  auto p = header_with(0x46, 30, 40);  // 24-byte header, 6 payload bytes, 10 bytes of padding
  auto decoded = DecodeIPv4(p);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.protocol, kProtocolICMP);
  // The payload starts after 6 * 4 = 24 header bytes and ends at the total length, not at the end
  // of the buffer.
  EXPECT_EQ(decoded->payload.data(), p.data() + 24);
  EXPECT_EQ(decoded->payload.size(), 6u);
}

TEST(BuildIPv4Packet, RoundTripsWithValidChecksum) {
  auto payload = Bytes({0, 0, 0, 0, 0x12, 0x34, 0, 7, 'h', 'i'});
  auto packet = BuildIPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, kProtocolICMP, payload);
  // 20 header bytes plus 10 payload bytes.
  ASSERT_EQ(packet.size(), 30u);
  EXPECT_EQ(internet_checksum(std::span(packet).first(20)), 0);
  auto decoded = DecodeIPv4(packet);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.ttl, 64);
  EXPECT_EQ(decoded->header.src, (IPv4Address{10, 0, 0, 1}));
  EXPECT_EQ(decoded->header.dst, (IPv4Address{10, 0, 0, 2}));
  EXPECT_TRUE(std::equal(decoded->payload.begin(), decoded->payload.end(), payload.begin(), payload.end()));
}

TEST(ICMPEcho, IdentifierRewriteKeepsTheChecksumValid) {
  // The length is odd, 13 bytes, so the checksum must also handle a last byte without a partner.
  auto echo = Bytes({0, 0, 0, 0, 0x00, 0x2a, 0x00, 0x07, 'p', 'i', 'n', 'g', '!'});
  SetICMPEchoIdentifier(echo, 0xbeef);
  EXPECT_EQ(internet_checksum(echo), 0);
  auto fields = ParseICMPEcho(echo);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->type, 0);
  EXPECT_EQ(fields->identifier, 0xbeef);
  EXPECT_EQ(fields->sequence, 7);
  // Seven bytes, one short of the ICMP header.
  EXPECT_FALSE(ParseICMPEcho(Bytes({8, 0, 0, 0, 0, 1, 0})));
}

TEST(ParseRelayReply, OnlyEchoRepliesFromTheDestination) {
  const IPv4Address from{10, 0, 0, 9}, other{10, 0, 0, 8};
  auto reply = Bytes({0, 0, 0, 0, 0x00, 0x2a, 0x00, 0x07, 'h', 'i'});
  auto request = Bytes({8, 0, 0, 0, 0x00, 0x2a, 0x00, 0x07, 'h', 'i'});

  // The reply carries 0x2a, not 0x1111, and must still match, because without the raw flag the
  // identifier is not compared.
  auto datagram = ParseRelayReply(reply, false, from, from, 0x1111);  // the kernel's identifier
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->message.data(), reply.data());
  EXPECT_EQ(datagram->message.size(), reply.size());
  EXPECT_EQ(datagram->sequence, 7);
  EXPECT_FALSE(ParseRelayReply(reply, false, other, from, 0x2a));
  // Differs from the accepted reply only in its type, 8 instead of 0.
  EXPECT_FALSE(ParseRelayReply(request, false, from, from, 0x2a));
  EXPECT_FALSE(ParseRelayReply(Bytes({0, 0, 0, 0, 0, 0x2a, 0}), false, from, from, 0x2a));

  auto packet = BuildIPv4Packet(from, {10, 0, 0, 1}, kProtocolICMP, reply);
  auto raw = ParseRelayReply(packet, true, from, from, 0x2a);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->message.data(), packet.data() + 20);
  EXPECT_EQ(raw->message.size(), reply.size());
  EXPECT_FALSE(ParseRelayReply(packet, true, from, from, 0x2b));  // another ping's reply
  // The header still announces 30 bytes, so DecodeIPv4 refuses the 25 that are left and no
  // shortened message gets through.
  EXPECT_FALSE(ParseRelayReply(std::span(packet).first(25), true, from, from, 0x2a));
}

}  // namespace
}  // namespace corvane::filter
