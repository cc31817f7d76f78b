/*
 * Pins the SOCKS 5 codec to exact bytes: what the writers append is compared with literal wire
 * bytes, and the readers and reply checks run over valid and malformed input, with no connection
 * involved. The helpers B and Cat build both the inputs and the expected messages. Failures are
 * matched by substring of the error text, so the wording in the header is part of what is tested
 * while any context around it may change. Tables mark a case that must succeed with an empty error
 * string.
 */
#include "engine/proxy/socks/protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ondrix::proxy::socks {
namespace {

// Takes ints so that the tables can mix decimal and hex without casts. Each value is narrowed to
// one byte, so entries have to stay within 0 to 255.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(std::byte(static_cast<uint8_t>(b)));
  return out;
}

// Joins a, the text and b in that order. Nested calls build length-prefixed fields: Cat(B({3,
// 11}), "example.com", B({0, 80})) is type 3, length 11, the name, port 80.
Bytes Cat(Bytes a, std::string_view text, Bytes b = {}) {
  for (char c : text) a.push_back(std::byte(static_cast<uint8_t>(c)));
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SocksWire, GreetingOffersOneMethod) {
  Bytes with, without;
  WriteGreeting(with, true);
  WriteGreeting(without, false);
  EXPECT_EQ(with, B({5, 1, 2}));
  EXPECT_EQ(without, B({5, 1, 0}));
}

TEST(SocksWire, MethodAndAuthReplies) {
  struct Case {
    Bytes reply;
    uint8_t offered;
    std::string error;
  };
  // The second row is a server choosing method 0, valid in itself but not what was offered, which
  // has to fail as well. 0xff is the protocol's answer for no acceptable method.
  const Case cases[] = {
      {B({5, 2}), 2, ""},
      {B({5, 0}), 2, "auth method not supported."},
      {B({5, 0xff}), 0, "auth method not supported."},
      {B({4, 0}), 0, "unexpected server version: 4"},
  };
  for (const auto& c : cases) {
    // A span of fixed extent built from pointer and count needs the count to equal the extent, so
    // each reply in the table holds exactly two bytes.
    auto r = CheckMethodReply(std::span<const std::byte, 2>(c.reply.data(), 2), c.offered);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
  Bytes ok = B({9, 0}), bad = B({1, 1});  // the version byte of the sub-negotiation is not checked
  EXPECT_TRUE(CheckAuthReply(std::span<const std::byte, 2>(ok.data(), 2)));
  auto r = CheckAuthReply(std::span<const std::byte, 2>(bad.data(), 2));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("server rejects account: 1"), std::string::npos);
}

TEST(SocksWire, UserPassSubNegotiation) {
  Bytes out;
  ASSERT_TRUE(WriteUserPass(out, "ann", "secret"));
  EXPECT_EQ(out, Cat(Cat(B({1, 3}), "ann", B({6})), "secret"));
  // 255 is the largest length the one-byte prefix can carry, so 256 has to fail for either field
  // while 255 passes for both at once.
  Bytes none;
  EXPECT_FALSE(WriteUserPass(none, std::string(256, 'u'), "p"));
  EXPECT_FALSE(WriteUserPass(none, "u", std::string(256, 'p')));
  EXPECT_TRUE(WriteUserPass(none, std::string(255, 'u'), std::string(255, 'p')));
}

TEST(SocksWire, RequestsEncodeTheTarget) {
  Bytes domain, v4, v6;
  // Port 443 is 1 * 256 + 187, hence the last two bytes 1 and 187.
  ASSERT_TRUE(WriteRequest(domain, kCmdConnect, net::DomainAddress("example.com"), net::Port(443)));
  EXPECT_EQ(domain, Cat(B({5, 1, 0, 3, 11}), "example.com", B({1, 187})));
  ASSERT_TRUE(WriteRequest(v4, kCmdConnect, net::ParseAddress("10.0.0.1"), net::Port(80)));
  EXPECT_EQ(v4, B({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
  ASSERT_TRUE(WriteRequest(v6, kCmdUDPAssociate, net::ParseAddress("2001:db8::1"), net::Port(53)));
  EXPECT_EQ(v6, B({5, 3, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}));

  // The writer limits only the total length: 255 letters without a dot pass here, although a label
  // over 63 letters is no valid name for the reading side.
  Bytes long_name;
  auto r = WriteRequest(long_name, kCmdConnect, net::DomainAddress(std::string(256, 'a')), net::Port(1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("Super long domain is not supported: aaa"), std::string::npos);
  Bytes max_name;
  EXPECT_TRUE(WriteRequest(max_name, kCmdConnect, net::DomainAddress(std::string(255, 'a')), net::Port(1)));
}

TEST(SocksWire, ReplyHead) {
  // The third head has reply code 0 but version 4, so it can fail on the version alone.
  Bytes ok = B({5, 0, 0}), refused = B({5, 2, 0}), v4 = B({4, 0, 0});
  EXPECT_TRUE(CheckReplyHead(std::span<const std::byte, 3>(ok.data(), 3)));
  auto r = CheckReplyHead(std::span<const std::byte, 3>(refused.data(), 3));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("server rejects request: 2"), std::string::npos);
  EXPECT_FALSE(CheckReplyHead(std::span<const std::byte, 3>(v4.data(), 3)));
}

TEST(SocksWire, ReadAddressPortTable) {
  struct Case {
    Bytes in;
    std::string address;
    int port;
    // The bytes the encoding takes up, which may be fewer than the input holds.
    std::size_t used;
    std::string error;
  };
  // Lengths add up as type byte, address, two port bytes: 1 + 4 + 2 = 7 for IPv4, 1 + 16 + 2 = 19
  // for IPv6, and 1 + 1 + 11 + 2 = 15 for example.com, whose row carries an extra 0xaa that must
  // stay unread. Port bytes 0x1f, 0x90 are 31 * 256 + 144 = 8080.
  const Case cases[] = {
      {B({1, 192, 0, 2, 7, 0x1f, 0x90}), "192.0.2.7", 8080, 7, ""},
      {B({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 53}), "[2001:db8::2]", 53, 19, ""},
      {Cat(B({3, 11}), "example.com", B({0, 80, 0xaa})), "example.com", 80, 15, ""},
      // IP literals written as names are taken as the addresses they are.
      {Cat(B({3, 8}), "10.1.2.3", B({0, 1})), "10.1.2.3", 1, 12, ""},
      {Cat(B({3, 13}), "[2001:db8::9]", B({0, 2})), "[2001:db8::9]", 2, 17, ""},
      // A name that starts with a digit but is no IP is still a name.
      {Cat(B({3, 7}), "1e100.n", B({0, 3})), "1e100.n", 3, 11, ""},
      {Cat(B({3, 5}), "a b.c", B({0, 3})), "", 0, 0, "invalid domain name: a b.c"},
      {Cat(B({3, 3}), "a..", B({0, 3})), "", 0, 0, "invalid domain name: a.."},
      {B({3, 0, 0, 3}), "", 0, 0, "invalid domain name: "},
      {B({2, 1, 2, 3, 4, 0, 1}), "", 0, 0, "unknown address type: 2"},
      {B({1, 1, 2, 3}), "", 0, 0, "insufficient address bytes"},
      {Cat(B({3, 20}), "short"), "", 0, 0, "insufficient address bytes"},
      {B({}), "", 0, 0, "insufficient address bytes"},
  };
  for (const auto& c : cases) {
    std::size_t used = 0;
    auto r = ReadAddressPort(c.in, &used);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(r) << c.address << ": " << r.error().text();
      EXPECT_EQ(r->address.String(), c.address);
      EXPECT_EQ(r->port.Value(), c.port);
      EXPECT_EQ(used, c.used) << c.address;
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(SocksWire, AddressPortLengthNeedsOnlyTheFirstBytes) {
  // Zero means more bytes are needed, not an error. An IP type byte settles the length alone,
  // while a domain needs its length byte too: 11 gives 1 + 1 + 11 + 2 = 15.
  EXPECT_EQ(*AddressPortLength(B({})), 0u);
  EXPECT_EQ(*AddressPortLength(B({3})), 0u);
  EXPECT_EQ(*AddressPortLength(B({3, 11})), 15u);
  EXPECT_EQ(*AddressPortLength(B({1})), 7u);
  EXPECT_EQ(*AddressPortLength(B({4})), 19u);
  EXPECT_FALSE(AddressPortLength(B({0})));
}

TEST(SocksWire, RelayDatagrams) {
  Bytes d;
  ASSERT_TRUE(WriteUDPHeader(d, net::ParseAddress("198.51.100.9"), net::Port(5353)));
  // 0x14, 0xe9 is 20 * 256 + 233 = 5353. The header is 3 + 1 + 4 + 2 = 10 bytes, so the payload
  // byte pushed next sits at index 10.
  EXPECT_EQ(d, B({0, 0, 0, 1, 198, 51, 100, 9, 0x14, 0xe9}));
  d.push_back(std::byte{'x'});
  auto r = DecodeUDPPacket(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source.address.String(), "198.51.100.9");
  EXPECT_EQ(r->source.port.Value(), 5353);
  EXPECT_EQ(r->header_len, 10u);

  struct Case {
    Bytes in;
    std::string error;
  };
  // The fragment row is well formed apart from its third byte. The last row has six bytes and so
  // passes the length check, then fails because an IPv4 address and port need seven.
  const Case bad[] = {
      {B({0, 0, 0, 1}), "insufficient length of packet."},
      {B({0, 0, 1, 1, 1, 2, 3, 4, 0, 1, 'x'}), "discarding fragmented payload."},
      {B({0, 0, 0, 9, 1, 2, 3, 4, 0, 1}), "failed to read UDP header > "},
      {B({0, 0, 0, 1, 1, 2}), "failed to read UDP header"},
  };
  for (const auto& c : bad) {
    auto e = DecodeUDPPacket(c.in);
    ASSERT_FALSE(e) << c.error;
    EXPECT_NE(e.error().text().find(c.error), std::string::npos) << e.error().text();
  }
}

// One trailing dot is dropped from the rule, but "." alone leaves an empty label. The 63 and 64
// letter names sit on either side of the label limit.
TEST(SocksWire, DomainNameRule) {
  EXPECT_TRUE(IsValidDomainName("example.com"));
  EXPECT_TRUE(IsValidDomainName("example.com."));
  EXPECT_TRUE(IsValidDomainName("_sip._udp.example"));
  EXPECT_FALSE(IsValidDomainName(""));
  EXPECT_FALSE(IsValidDomainName("."));
  EXPECT_FALSE(IsValidDomainName(std::string(64, 'a') + ".com"));
  EXPECT_TRUE(IsValidDomainName(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(IsValidDomainName("bad/name"));
}

}  // namespace
}  // namespace ondrix::proxy::socks
