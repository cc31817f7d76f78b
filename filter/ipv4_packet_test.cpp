/*
 * Checks the IPv4 and ICMP helpers against hand-made byte arrays, without sockets or privileges.
 * Checksums are compared with known values first; later tests then use the rule that data holding
 * its correct checksum sums to 0. Parsing is tested with headers that break one rule at a time,
 * and building by parsing the result again.
 */
#include "filter/ipv4_packet.h"

#include <gtest/gtest.h>

#include "filter/recording_writer.h"

namespace corvane::filter {
namespace {

TEST(InternetChecksum, KnownSums) {
  // RFC 1071's worked example: the sum is 0xddf2.
  EXPECT_EQ(InternetChecksum(Bytes({0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7})), 0x220d);
  // An odd length is padded with a zero byte.
  EXPECT_EQ(InternetChecksum(Bytes({0x01})), 0xfeff);
  // A real header with its checksum (0xb861) in place sums to zero.
  auto header = Bytes({0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                       0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7});
  EXPECT_EQ(InternetChecksum(header), 0);
}

// Fills in only what the parser looks at and leaves the checksum zero, as ParseIPv4Header does not
// verify it. `size` must be at least 10 for the protocol byte.
std::vector<std::byte> header_with(int version_ihl, int total_length, std::size_t size) {
  std::vector<std::byte> p(size);
  p[0] = static_cast<std::byte>(version_ihl);
  p[2] = static_cast<std::byte>(total_length >> 8);
  p[3] = static_cast<std::byte>(total_length & 0xff);
  p[9] = std::byte{1};
  return p;
}

TEST(ParseIPv4Header, RejectsHeadersThatDoNotFit) {
  struct Case {
    int version_ihl, total_length;
    std::size_t size;
    std::string_view error;
  };
  // Each row passes the checks that come before the one it names. 0x44, for example, is version 4
  // with a 16-byte header, below the minimum of 20.
  const Case cases[] = {
      {0x45, 19, 19, "header too short"},
      {0x65, 40, 40, "not an IPv4 header"},
      {0x44, 40, 40, "invalid header length"},
      {0x4f, 40, 40, "invalid header length"},  // 60-byte header in 40 bytes
      {0x45, 19, 40, "invalid total length"},
      {0x45, 41, 40, "invalid total length"},   // claims more than was read
  };
  for (const Case& c : cases) {
    auto got = ParseIPv4Header(header_with(c.version_ihl, c.total_length, c.size));
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(ParseIPv4Header, PayloadStartsAfterOptionsAndEndsAtTotalLength) {
  auto p = header_with(0x46, 30, 40);  // 24-byte header, 6 payload bytes, 10 bytes of padding
  p[24] = std::byte{8};
  auto h = ParseIPv4Header(p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header_length, 24u);
  EXPECT_EQ(h->protocol, kProtocolICMP);
  // 30 - 24 leaves 6 bytes. The pointer check shows that the payload is a view into the packet,
  // not a copy.
  auto payload = IPv4Payload(p, *h);
  EXPECT_EQ(payload.size(), 6u);
  EXPECT_EQ(payload.data(), p.data() + 24);
}

TEST(BuildIPv4Packet, RoundTripsWithValidChecksum) {
  auto payload = Bytes({0, 0, 0, 0, 0x12, 0x34, 0, 7, 'h', 'i'});
  auto packet = BuildIPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, kProtocolICMP, payload);
  // 20 header bytes plus 10 of payload.
  ASSERT_EQ(packet.size(), 30u);
  EXPECT_EQ(InternetChecksum(std::span(packet).first(20)), 0);
  auto h = ParseIPv4Header(packet);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->total_length, 30u);
  EXPECT_EQ(h->source, (IPv4Address{10, 0, 0, 1}));
  EXPECT_EQ(h->destination, (IPv4Address{10, 0, 0, 2}));
  auto body = IPv4Payload(packet, *h);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), payload.begin(), payload.end()));
}

// The message starts with a zero checksum and has 13 bytes, so the rewrite must compute the sum
// afresh and pad the odd last byte.
TEST(ICMPEcho, IdentifierRewriteKeepsTheChecksumValid) {
  auto echo = Bytes({0, 0, 0, 0, 0x00, 0x2a, 0x00, 0x07, 'p', 'i', 'n', 'g', '!'});
  SetICMPEchoIdentifier(echo, 0xbeef);
  EXPECT_EQ(InternetChecksum(echo), 0);
  auto fields = ParseICMPEcho(echo);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->type, kICMPEchoReply);
  EXPECT_EQ(fields->identifier, 0xbeef);
  EXPECT_EQ(fields->sequence, 7);
  // Seven bytes, one short of the echo header.
  EXPECT_FALSE(ParseICMPEcho(Bytes({8, 0, 0, 0, 0, 1, 0})));
}

}  // namespace
}  // namespace corvane::filter
