// The Trellin codecs against known answers computed independently in Python (hashlib, hmac
// and the cryptography package: e2e/trellin/kat.py), and the edge cases of the protocol as
// tables: option bytes, the timestamp window, domain lengths, the multiplexer's layout, the
// response header, commands, and chunk streams garbled or cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/crypto/aes_cfb.h"
#include "engine/common/crypto/digest.h"
#include "engine/common/crypto/hex.h"
#include "engine/common/crypto/fnv.h"
#include "engine/common/crypto/shake.h"
#include "engine/proxy/trellin/account.h"
#include "engine/proxy/trellin/body.h"
#include "engine/proxy/trellin/chunk.h"
#include "engine/proxy/trellin/id.h"
#include "engine/proxy/trellin/request_header.h"
#include "engine/proxy/trellin/response_header.h"
#include "engine/proxy/trellin/session.h"

namespace ondrix::proxy::trellin {
namespace {

namespace net = common::net;

// The known answers below are written as lowercase hex, so a failed comparison prints both sides
// in the form the Python script gives.
std::string ToHex(std::span<const uint8_t> b) { return common::crypto::HexString(b); }

// Borrows the characters without copying them. A temporary string passed in lives only to the end
// of the full expression, so the span must be used up in that same statement and not stored.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Several known answers hang on this UUID: the command keys, the alternative IDs and the whole
// request header. Changing it means computing all of them again.
constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Goes through the protobuf message, as a configuration would, so that ID parsing and the
// derivation of alternatives are under test too. The result is dereferenced without a check, which
// holds because kUser parses.
std::shared_ptr<MemoryAccount> Account(uint32_t alter, SecurityType s = security::AES128_GCM) {
  ::ondrix::core::proxy::trellin::Account a;
  a.set_id(std::string(kUser));
  a.set_alter_id(alter);
  a.mutable_security_settings()->set_type(s);
  return *AsAccount(a);
}

// Replaces the random draw of a session with the bytes 0, 1, ..., 32, so keys, IVs and the
// response byte are the same in every run. The last byte, 32, becomes responseHeader, which is the
// "Expecting 32" of the response header test.
ClientSession FixedSession() {
  std::array<uint8_t, 33> r;
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i);
  return ClientSessionFrom(r);
}

// Pins each alternative by its index, as the order of derivation is part of the answer: the
// request header test picks the entry at index 2 and would encode differently if the order moved.
TEST(TrellinID, CommandKeyAndAlternativeIDs) {
  auto account = Account(4);
  EXPECT_EQ(ToHex(account->Primary().cmdKey), "b50d916ac0cec067981af8e5f38a758f");
  const char* want[4][2] = {
      {"5a071834-12d5-980a-72ac-845d5568d17d", "7ff46500b49bb26bb845b35213191b1d"},
      {"b5f0dba2-de16-aea1-087e-fdbaa0aac7a3", "df010ce7efc474224421fe48584033e7"},
      {"92942ba8-087f-bc0a-e89a-0d235a76ccff", "0863764b61af489c713b6adb5d6325ad"},
      {"ccee2a7a-06dd-4e1d-b1ea-9d042110f621", "a8162c7b8e1c8026f122ea7d7dd6d981"},
  };
  // Fatal on purpose: the loop indexes four entries and must not run past a shorter list.
  ASSERT_EQ(account->AlterIDs().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(account->AlterIDs()[i].uuid.String(), want[i][0]);
    EXPECT_EQ(ToHex(account->AlterIDs()[i].cmdKey), want[i][1]);
  }
}

TEST(TrellinID, AnyValidIDNeverThePrimaryWithAlternatives) {
  auto none = Account(0);
  // With no alternatives the primary is the only ID left to return.
  EXPECT_EQ(none->AnyValidID().uuid, none->Primary().uuid);
  auto four = Account(4);
  bool seen[4] = {};
  // Four equally likely IDs would leave one unseen in 400 draws with a chance of about 4 *
  // (3/4)^400, so a failure here points at the choice and not at bad luck.
  for (int i = 0; i < 400; ++i) {
    const ID& id = four->AnyValidID();
    ASSERT_NE(id.uuid, four->Primary().uuid);
    for (size_t k = 0; k < 4; ++k) seen[k] |= id.uuid == four->AlterIDs()[k].uuid;
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]);
}

TEST(TrellinAccount, SecurityAndErrors) {
  ::ondrix::core::proxy::trellin::Account a;
  a.set_id(std::string(kUser));
  // The dereferenced result is a temporary that lasts to the end of the statement, long enough for
  // Security() to be read from the account it holds.
  EXPECT_EQ((*AsAccount(a))->Security(), security::AES128_GCM);  // no settings
  a.mutable_security_settings()->set_type(security::AUTO);
  EXPECT_EQ((*AsAccount(a))->Security(), security::AES128_GCM);
  a.mutable_security_settings()->set_type(security::NONE);
  EXPECT_EQ((*AsAccount(a))->Security(), security::NONE);
  // The message is reused, so the NONE setting is still in place and only the ID is wrong.
  a.set_id("not-a-uuid");
  auto bad = AsAccount(a);
  ASSERT_FALSE(bad);
  // Two fragments are looked for because the error is a chain: the outer text says which step
  // failed, the inner one names the rejected input.
  EXPECT_NE(bad.error().text().find("failed to parse ID"), std::string::npos);
  EXPECT_NE(bad.error().text().find("invalid UUID: not-a-uuid"), std::string::npos);
}

// Everything that is normally drawn at random is fixed here (session, time, ID and padding), so
// the output can be compared whole. Its 76 bytes are 16 of authentication, 37 of fixed fields, 16
// for the target (command, two port bytes, address type, length byte and the 11 letters of
// example.com), 3 of padding and 4 of check value.
TEST(TrellinRequestHeader, MatchesIndependentEncoding) {
  auto account = Account(4);
  RequestHeader h;
  h.Command = RequestCommand::TCP;
  h.Option = 0x0D;
  h.Security = security::AES128_GCM;
  h.Port = net::Port(443);
  h.Address = net::DomainAddress("example.com");
  h.User.Account = account;
  HeaderDraw draw;
  draw.timestamp = 1700000000;
  // Points into the account's own list, so the account must outlive the draw; the local shared
  // pointer keeps it alive.
  draw.authID = &account->AlterIDs()[2];
  draw.paddingLen = 3;
  draw.padding = {0xaa, 0xbb, 0xcc};
  std::vector<uint8_t> out;
  ASSERT_TRUE(EncodeRequestHeader(FixedSession(), h, draw, out));
  EXPECT_EQ(ToHex(out),
            "4ccad24204cca0feeafe36d0542af0ff18e026f9ae24387cf561291b8e3b96a0a6c8d48ae69a545a387b7140c9e98662b6f68d"
            "7994d53895e10b2e452e7ab6587011f31a9ae156eeb88122d3");
  // The header IV depends on the timestamp alone, so it is checked apart from the encoding: a
  // mismatch here explains a wrong header above.
  EXPECT_EQ(ToHex(HeaderIV(1700000000)), "7a29d7bdc972aaefb1f54e5205589e78");
  // The time as eight big-endian bytes: 0x6553f100 is 1,700,000,000. The byte order matters, since
  // these bytes are the message of the HMAC keyed by the UUID.
  uint8_t t[8] = {0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00};  // 1700000000
  EXPECT_EQ(ToHex(common::crypto::HmacMd5(account->Primary().uuid.bytes, t)), "cb4c98431253a6f41d16adc57e6d3550");
}

// The values are sums of flags: 0x01 chunks the body, 0x04 masks the sizes and 0x08 pads. The AEAD
// rows carry 0x0D whatever the padding argument says, NONE follows the argument (0x05 or 0x0D),
// and LEGACY stays at 0x01 in both cases.
TEST(TrellinRequestHeader, OptionBytes) {
  struct Case {
    SecurityType s;
    bool padding;
    uint8_t option;
  } cases[] = {
      {security::AES128_GCM, false, 0x0D},
      {security::AES128_GCM, true, 0x0D},
      {security::CHACHA20_POLY1305, false, 0x0D},
      {security::NONE, false, 0x05},
      {security::NONE, true, 0x0D},
      {security::LEGACY, false, 0x01},
      {security::LEGACY, true, 0x01},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestOption(c.s, c.padding), c.option) << c.s << " " << c.padding;
}

// Checks both ends of the window exactly, so a range one too wide or one too narrow fails. The
// offsets run from -30 to 29, 60 values; if they are equally likely, 3,000 draws miss a given end
// with a chance of (59/60)^3000, far below one in a billion.
TEST(TrellinRequestHeader, TimestampStaysInItsWindow) {
  int64_t lo = 0, hi = 0;
  for (int i = 0; i < 3000; ++i) {
    int64_t d = DrawHeader(1000000).timestamp - 1000000;
    lo = std::min(lo, d);
    hi = std::max(hi, d);
    // A separate draw from the one above: padding length and time are checked independently, and
    // the bound of 15 is inclusive.
    ASSERT_LE(DrawHeader(0).paddingLen, 15);
  }
  EXPECT_EQ(lo, -30);
  EXPECT_EQ(hi, 29);
}

// Decrypts a header made with FixedSession and returns the plain command section.
std::vector<uint8_t> PlainSection(const MemoryAccount& account, const std::vector<uint8_t>& wire, int64_t ts) {
  // The first 16 bytes are the authentication value, which lies outside the encryption. Decrypting
  // from byte 0 would start the cipher stream at the wrong place and garble the section.
  std::vector<uint8_t> section(wire.begin() + 16, wire.end());
  // The IV comes from the timestamp, so ts must be the one the header was drawn with, or the first
  // block decrypts to noise.
  common::crypto::AesCfbStream cfb(account.Primary().cmdKey, HeaderIV(ts),
                                   common::crypto::AesCfbStream::Direction::Decrypt);
  cfb.Process(section);
  return section;
}

// Reads the target back from the decrypted section. In the ipv4 row 01 is the command, 01bb is
// port 443, 01 the address type and 0a010203 the address. The mux row is the command byte alone,
// with neither port nor address. The two domain rows sit on either side of what a one-byte length
// can hold: 255 is written as ff, 256 is refused.
TEST(TrellinRequestHeader, TargetsAsTheyAppearOnTheWire) {
  auto account = Account(0);
  struct Case {
    const char* name;
    RequestCommand command;
    std::optional<net::Address> address;
    std::string tail;  // hex of the section from offset 37 up to the check value (no padding)
    const char* error;
  } cases[] = {
      {"ipv4", RequestCommand::TCP, net::ParseAddress("10.1.2.3"), "0101bb010a010203", nullptr},
      {"ipv6", RequestCommand::UDP, net::ParseAddress("2001:db8::1"), "0201bb0320010db8000000000000000000000001",
       nullptr},
      {"mux", RequestCommand::Mux, net::DomainAddress(std::string(kMuxCoolDomain)), "03", nullptr},
      {"domain255", RequestCommand::TCP, net::DomainAddress(std::string(255, 'a')),
       "0101bb02ff" + ToHex(Bytes(std::string(255, 'a'))), nullptr},
      {"domain256", RequestCommand::TCP, net::DomainAddress(std::string(256, 'a')), "",
       "failed to writer address and port > ondrix/proxy/trellin/encoding: Super long domain is not supported: "},
      {"none", RequestCommand::TCP, std::nullopt, "", "unknown address family"},
  };
  for (const Case& c : cases) {
    RequestHeader h;
    h.Command = c.command;
    h.Port = net::Port(443);
    h.Address = c.address;
    h.User.Account = account;
    HeaderDraw draw;
    // Any fixed time does, as long as PlainSection below is given the same 42.
    draw.timestamp = 42;
    std::vector<uint8_t> out;
    auto r = EncodeRequestHeader(FixedSession(), h, draw, out);
    // A row with an error is done once the message matches: there are no output bytes to look at.
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    auto section = PlainSection(*account, out, 42);
    // 42 is 37 fixed bytes, one command byte and 4 of check value, the shortest section there is
    // (the mux row). It also keeps the subtraction of 41 in the next check from wrapping below
    // zero.
    ASSERT_GE(section.size(), 42u) << c.name;
    EXPECT_EQ(ToHex(std::span(section).subspan(37, section.size() - 41)), c.tail) << c.name;
    // The check value covers all of the section before it, fixed fields included, and is stored
    // big-endian. It is computed over the decrypted bytes, so it also shows that key and IV were
    // right.
    uint32_t check = common::crypto::Fnv1a(std::span(section).first(section.size() - 4));
    EXPECT_EQ(ToHex(std::span(section).last(4)),
              ToHex(std::array<uint8_t, 4>{static_cast<uint8_t>(check >> 24), static_cast<uint8_t>(check >> 16),
                                           static_cast<uint8_t>(check >> 8), static_cast<uint8_t>(check)}))
        << c.name;
  }
}

// Uses the IV 00 01 ... 0f so that each source byte is recognizable. The counter replaces the
// first two bytes, bytes 2 to 11 are kept, and the last four of the 16 do not appear in a 12-byte
// nonce.
TEST(TrellinChunk, NoncesChachaKeyAndMasks) {
  std::array<uint8_t, 16> iv;
  for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i);
  ChunkNonceGenerator n(iv);
  EXPECT_EQ(ToHex(n.Next()), "000002030405060708090a0b");
  EXPECT_EQ(ToHex(n.Next()), "000102030405060708090a0b");
  EXPECT_EQ(ToHex(n.Next()), "000202030405060708090a0b");
  // Three nonces are already taken, so 65,533 more bring the total to 65,536. The next one has the
  // counter back at 0.
  for (int i = 3; i < 65536; ++i) n.Next();
  EXPECT_EQ(ToHex(n.Next()), "000002030405060708090a0b");  // wrapped after 65,536 chunks
  // The first half of the result is the MD5 of these 16 bytes and the second half the MD5 of that
  // first half.
  EXPECT_EQ(ToHex(GenerateChacha20Poly1305Key(iv)), "1ac1ef01e96caf1be0d329331a4fc2a8e0542db5418c43d256a6a643afa553fe");
  common::crypto::Shake128Stream s(iv);
  std::vector<uint16_t> masks;
  // Masks are read big-endian, two bytes at a time, in stream order. Used for a padding length,
  // the first one, 0x9848, would give 0x08, as only its low six bits count.
  for (int i = 0; i < 4; ++i) masks.push_back(s.ReadUint16BE());
  EXPECT_EQ(masks, (std::vector<uint16_t>{0x9848, 0x1946, 0xde85, 0xc670}));
}

// Takes the request key and IV, as a client sending a body would. The result is not checked first,
// so a combination the factory rejects must not be passed here.
std::unique_ptr<BodyWriter> Writer(SecurityType s, uint8_t option, TransferType t, const ClientSession& cs) {
  return std::move(*NewBodyWriter(s, option, t, cs.requestBodyKey, cs.requestBodyIV));
}

// Takes the same request key and IV as Writer, so it plays the peer of that writer. The null
// argument means there is no cipher stream to carry on from a header; the
// LegacyBodyContinuesTheHeaderStream test passes one.
std::unique_ptr<BodyReader> Reader(SecurityType s, uint8_t option, TransferType t, const ClientSession& cs) {
  return std::move(*NewBodyReader(s, option, t, cs.requestBodyKey, cs.requestBodyIV, nullptr));
}

// The end chunk is a chunk with an empty payload. The first mask of this IV is 0xfc91: without
// padding it masks the size 0 and appears on the wire as fc91, as the NONE case shows. With
// padding it is spent on the padding length instead, 0x91 & 0x3f = 17, and the size takes the
// second mask.
TEST(TrellinBody, EndChunksMatchIndependentEncoding) {
  ClientSession cs = FixedSession();
  std::vector<uint8_t> out(128);
  auto gcm = Writer(security::AES128_GCM, 0x0D, TransferType::Stream, cs);
  size_t n = *gcm->SealEnd(out);
  ASSERT_EQ(n, 2u + 16 + 17);  // p = 17 for this IV
  // Compares only the size field and the tag, since the 17 bytes of padding after them are random.
  // The size is 16 + 17 = 33 (0x0021), which the mask 0x8e43 turns into 8e62.
  EXPECT_EQ(ToHex(std::span(out).first(18)), "8e62d681c9e878476da272c10e309b964c56");
  auto legacy = Writer(security::LEGACY, 0x01, TransferType::Stream, cs);
  // Six bytes: the size 4 and the FNV-1a of an empty payload, both encrypted by the legacy cipher
  // stream.
  n = *legacy->SealEnd(out);
  EXPECT_EQ(ToHex(std::span(out).first(n)), "07fa6e687c10");
  auto none = Writer(security::NONE, 0x05, TransferType::Stream, cs);
  n = *none->SealEnd(out);
  EXPECT_EQ(ToHex(std::span(out).first(n)), "fc91");
}

// Feeds `wire` to a reader in the pieces it asks for; the payloads joined, or the error. `into`:
// each payload is taken into a buffer apart from the wire bytes (ConsumeInto).
struct Drained {
  std::string data;
  std::optional<std::string> error;
  bool ended = false;
};

// Takes the wire by value because a reader may decrypt in place: a caller that drains the same
// bytes twice would otherwise pass decrypted ones the second time. A stream that stops early is
// neither an error nor an end, so callers must look at both fields.
Drained Drain(BodyReader& r, std::vector<uint8_t> wire, bool into = false) {
  Drained d;
  size_t at = 0;
  while (true) {
    auto want = r.Need();
    // A need of zero bytes is how a reader says that it has seen the end chunk.
    if (want.n == 0) {
      d.ended = true;
      return d;
    }
    // A partial need accepts whatever has arrived, up to n. Any other need must be met in full, so
    // running out of wire there stops the loop.
    size_t n = want.partial ? std::min(want.n, wire.size() - at) : want.n;
    if (n == 0 || at + n > wire.size()) return d;  // the peer closed mid-chunk
    std::vector<uint8_t> apart(n);
    auto payload = into ? r.ConsumeInto(std::span(wire).subspan(at, n), apart) : r.Consume(std::span(wire).subspan(at, n));
    at += n;
    if (!payload) {
      d.error = payload.error().text();
      return d;
    }
    if (into && !payload->empty()) {
      EXPECT_EQ(payload->data(), apart.data()) << "a payload taken into a buffer starts there";
    }
    // The payload is copied before the next round, because it may lie in `apart`, which is gone
    // when this round ends.
    d.data.append(reinterpret_cast<const char*>(payload->data()), payload->size());
  }
}

struct BodyCase {
  const char* name;
  SecurityType security;
  uint8_t option;
  TransferType transfer;
};

// Adds no state of its own: it only ties the case type to the test, and each case builds its
// writer and readers afresh.
class TrellinBodyRoundTrip : public ::testing::TestWithParam<BodyCase> {};

TEST_P(TrellinBodyRoundTrip, PayloadsOfEverySizeThenEnd) {
  const BodyCase& c = GetParam();
  ClientSession cs = FixedSession();
  auto w = Writer(c.security, c.option, c.transfer, cs);
  std::string want;
  std::vector<uint8_t> wire;
  // The sizes take in a single byte, both sides of 8,192 and the largest payload a chunk of this
  // encoding takes, capped at 65,400.
  for (size_t size : {size_t{1}, size_t{100}, size_t{8192}, size_t{8193}, std::min(w->MaxPayload(), size_t{65400})}) {
    // The fill letter depends on the size (1 gives b, 100 gives w, 8192 gives c, 8193 gives d), so
    // chunks that were lost or swapped show up in the comparison.
    std::string payload(size, static_cast<char>('a' + size % 26));
    std::vector<uint8_t> out(w->MaxEncodedSize(size));
    // A stream write larger than a chunk is cut the way the I/O layer cuts it.
    for (size_t at = 0; at < size; at += w->MaxPayload()) {
      size_t piece = std::min(w->MaxPayload(), size - at);
      size_t n = *w->Seal(Bytes(payload).subspan(at, piece), out);
      wire.insert(wire.end(), out.begin(), out.begin() + n);
    }
    want += payload;
  }
  // Marks where the end chunk starts, so that every cut below removes at least the end chunk and
  // one byte of data before it.
  const size_t before_end = wire.size();
  std::vector<uint8_t> end(128);
  size_t n = *w->SealEnd(end);
  wire.insert(wire.end(), end.begin(), end.begin() + n);
  // Each pass needs a new reader: nonces, masks and the legacy cipher stream move on with every
  // chunk and cannot be rewound.
  for (bool into : {false, true}) {
    auto r = Reader(c.security, c.option, c.transfer, cs);
    Drained d = Drain(*r, wire, into);
    EXPECT_FALSE(d.error) << *d.error;
    EXPECT_TRUE(d.ended) << into;
    EXPECT_EQ(d.data, want) << into;
  }

  // Cut anywhere before the end chunk: no error, no end, only whole chunks handed out.
  for (size_t cut : {size_t{1}, before_end / 2, before_end - 1}) {
    auto rc = Reader(c.security, c.option, c.transfer, cs);
    Drained part = Drain(*rc, std::vector<uint8_t>(wire.begin(), wire.begin() + static_cast<long>(cut)));
    EXPECT_FALSE(part.error);
    EXPECT_FALSE(part.ended);
    // What was handed out must be a prefix of the payloads sent, possibly an empty one.
    EXPECT_EQ(want.compare(0, part.data.size(), part.data), 0);
  }
}

// The names become part of the test names, so GoogleTest needs them to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Securities, TrellinBodyRoundTrip,
    ::testing::Values(BodyCase{"Aes128Gcm", security::AES128_GCM, 0x0D, TransferType::Stream},
                      BodyCase{"Aes128GcmPacket", security::AES128_GCM, 0x0D, TransferType::Packet},
                      BodyCase{"Chacha20Poly1305", security::CHACHA20_POLY1305, 0x0D, TransferType::Stream},
                      BodyCase{"NoneMasked", security::NONE, 0x05, TransferType::Stream},
                      BodyCase{"NonePadded", security::NONE, 0x0D, TransferType::Stream},
                      BodyCase{"NonePacket", security::NONE, 0x0D, TransferType::Packet},
                      BodyCase{"Legacy", security::LEGACY, 0x01, TransferType::Stream},
                      BodyCase{"LegacyPacket", security::LEGACY, 0x01, TransferType::Packet}),
    [](const auto& info) { return std::string(info.param.name); });

// Each altered byte lies past the size field, so the size still reads correctly and the failure
// comes from the payload check. With an AEAD, byte 10 is encrypted payload, which starts at byte
// 2. With LEGACY the payload starts at byte 6, after two size bytes and four of FNV, so byte 8 is
// inside it.
TEST(TrellinBody, GarbledChunksFailCleanly) {
  ClientSession cs = FixedSession();
  struct Case {
    const char* name;
    SecurityType security;
    uint8_t option;
    TransferType transfer;
    size_t flip;  // byte of the first chunk to alter
    const char* error;
  } cases[] = {
      {"gcm tag", security::AES128_GCM, 0x0D, TransferType::Stream, 10, "message authentication failed"},
      {"chacha tag", security::CHACHA20_POLY1305, 0x0D, TransferType::Stream, 10, "message authentication failed"},
      {"legacy check", security::LEGACY, 0x01, TransferType::Stream, 8, "invalid authentication"},
  };
  for (const Case& c : cases) {
    auto w = Writer(c.security, c.option, c.transfer, cs);
    std::vector<uint8_t> wire(w->MaxEncodedSize(50));
    // The buffer is made for the longest encoding, which includes the most padding, and then
    // shrunk to what was written, so no stray bytes follow the chunk.
    wire.resize(*w->Seal(Bytes(std::string(50, 'x')), wire));
    wire[c.flip] ^= 0x40;
    for (bool into : {false, true}) {
      Drained d = Drain(*Reader(c.security, c.option, c.transfer, cs), wire, into);
      ASSERT_TRUE(d.error) << c.name;
      EXPECT_TRUE(d.data.empty()) << c.name << ": nothing of a chunk that does not open is handed out";
      EXPECT_NE(d.error->find(c.error), std::string::npos) << c.name << ": " << *d.error;
    }
  }
}

TEST(TrellinBody, SizeBelowPaddingAndOverheadIsAnError) {
  // Under NONE packet transfer nothing authenticates the size: a size of 0 with padding drawn
  // must not become a negative length.
  ClientSession cs = FixedSession();
  common::crypto::Shake128Stream masks(cs.requestBodyIV);
  // Draws in the reader's order, padding length first and then the size mask. Swapped, the two
  // would unmask to a different size and the test would miss its case.
  uint16_t p = masks.ReadUint16BE() & 0x3f;
  uint16_t mask = masks.ReadUint16BE();
  // A guard on the input: with a padding of 0, a size of 0 would be an ordinary end chunk and not
  // an error. This IV gives 17.
  ASSERT_GT(p, 0);
  std::vector<uint8_t> wire = {static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)};  // size 0
  Drained d = Drain(*Reader(security::NONE, 0x0D, TransferType::Packet, cs), wire);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(*d.error, "ondrix/proxy/trellin/encoding: invalid chunk size");
  // And for an AEAD, a size below the tag.
  uint16_t first = common::crypto::Shake128Stream(cs.requestBodyIV).ReadUint16BE();  // no padding: the size mask
  // Masking is XOR, so this field unmasks to 15, one below the 16 bytes of the tag. With the mask
  // 0xfc91 it is 0xfc9e.
  uint16_t fifteen = static_cast<uint16_t>(first ^ 15);
  Drained g = Drain(*Reader(security::AES128_GCM, 0x05, TransferType::Stream, cs),
                    {static_cast<uint8_t>(fifteen >> 8), static_cast<uint8_t>(fifteen)});
  ASSERT_TRUE(g.error);
  EXPECT_NE(g.error->find("invalid chunk size"), std::string::npos);
}

// The limit comes from the two-byte size field, which counts payload, tag and padding together.
// With padding the worst case is reserved: 65,456 + 16 + 63 = 65,535. Without it the limit is
// 65,535 - 16 = 65,519.
TEST(TrellinBody, DatagramSizeLimitIsDecidedBeforeAnythingIsDrawn) {
  ClientSession cs = FixedSession();
  auto w = Writer(security::AES128_GCM, 0x0D, TransferType::Packet, cs);
  EXPECT_TRUE(w->Fits(65456));
  EXPECT_FALSE(w->Fits(65457));
  auto plain = Writer(security::AES128_GCM, 0x05, TransferType::Packet, cs);
  EXPECT_TRUE(plain->Fits(65519));
  EXPECT_FALSE(plain->Fits(65520));
  // The largest datagram that fits always seals, whatever padding is drawn.
  std::vector<uint8_t> out(w->MaxEncodedSize(65456));
  std::vector<uint8_t> big(65456, 7);
  // Each call draws another padding length, so 200 calls try many of the values from 0 to 63
  // against the same full-size payload.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(w->Seal(big, out)) << i;
  // A stream write over the chunk limit is refused by the size check.
  auto stream = Writer(security::AES128_GCM, 0x05, TransferType::Stream, cs);
  // 65,520 + 16 = 65,536, one more than the size field can hold. The sink has room for the whole
  // chunk, so the refusal cannot come from a short buffer.
  std::vector<uint8_t> huge(65520), sink(65540);
  auto r = stream->Seal(huge, sink);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("size too large: 65536"), std::string::npos);
}

// A payload cut into pieces at odd places (empty ones among them), as a chunk spread over the
// buffers of a write.
std::vector<std::span<const uint8_t>> Cut(std::span<const uint8_t> payload) {
  // The pieces are views into the payload, which must outlive them.
  std::vector<std::span<const uint8_t>> pieces;
  size_t at = 0;
  // The lengths run 0, 3, 24, 171, 1200, 205, 1438 and so on, the last piece taking what is left.
  // A payload of 17 bytes becomes 0, 3 and 14, so the first piece is always empty. An empty
  // payload gives no pieces at all.
  for (size_t n = 0; at < payload.size(); n = (n * 7 + 3) % 4099) {
    size_t take = std::min(n, payload.size() - at);
    pieces.push_back(payload.subspan(at, take));
    at += take;
  }
  return pieces;
}

// One writer (one cipher context, one nonce counter) for 65,539 chunks, every other one sealed
// from pieces: the wire matches the independent encoding across the counter's wrap to 0 after
// 65,536 chunks, which servers expect.
TEST(TrellinBody, OneCipherContextAcrossTheNonceWrap) {
  struct Case {
    SecurityType security;
    const char* md5;
    std::array<const char*, 5> last;
  };
  const Case cases[] = {
      {security::AES128_GCM,
       "66eb6d0baf11f7d10ce28fff5e23a159",
       {"433773a6ae1335c1f535904e5db1165def2d0f", "d0143f2dc6ff6932ad1305f87232f613649eccc6",
        "9b72cb73a8155bc09b2d6e010d3b199d38c558b9f5", "a12536560ce4e6c64cfbfb206c3fa5d5345c3a7459f2",
        "14426e242f70d0f6d93f54c53798e1fc6f8ee62d6c7790"}},
      {security::CHACHA20_POLY1305,
       "25e7d9e3103c7cc841dff52ed9041b5c",
       {"4337cdf63f909cacf3c87b75ab4d546c1b70df", "d0141751a237ea0c10f479e56688f1079699e26d",
        "9b72bf930ac5bbc0dfbd69311598c54ec9b59d27f6", "a125add61f82879961e906488798eb95eaabee6dbfe9",
        "144236335ea524a5c31a39c21d22b22eb36c400220e0c1"}},
  };
  // Option 0x05 leaves padding out, so every byte of the wire is determined and one digest can
  // stand for all the chunks.
  ClientSession cs = FixedSession();
  for (const Case& c : cases) {
    auto w = Writer(c.security, 0x05, TransferType::Stream, cs);
    std::vector<uint8_t> wire, out(64);
    std::vector<std::string> last;
    for (int i = 0; i < 65539; ++i) {
      // Lengths run from 1 to 7 and the fill byte follows the index, so neighbouring chunks
      // differ.
      std::vector<uint8_t> payload(static_cast<size_t>(1 + i % 7), static_cast<uint8_t>(i));
      // When the payload is one byte long the second piece is empty; at index 7, an odd one,
      // SealPieces has to take it.
      std::vector<std::span<const uint8_t>> pieces = {std::span(payload).first(1), std::span(payload).subspan(1)};
      size_t n = i % 2 == 0 ? *w->Seal(payload, out) : *w->SealPieces(pieces, out);
      wire.insert(wire.end(), out.begin(), out.begin() + static_cast<long>(n));
      // Keeps the five chunks around the wrap, whose counters are 65534, 65535, 0, 1 and 2. The
      // digest shows that something differs; these show whether the wrap is to blame.
      if (i >= 65534) last.push_back(ToHex(std::span(out).first(n)));
    }
    EXPECT_EQ(ToHex(common::crypto::Md5Sum(wire)), c.md5) << c.security;
    EXPECT_EQ(last, std::vector<std::string>(c.last.begin(), c.last.end())) << c.security;
  }
}

// A payload sealed from pieces is the chunk it makes joined, for every encoding (those whose
// bytes do not depend on random padding compared byte for byte, the padded ones read back).
TEST(TrellinBody, PiecesSealAsTheirJoin) {
  const BodyCase cases[] = {{"Aes128Gcm", security::AES128_GCM, 0x05, TransferType::Stream},
                            {"Aes128GcmPadded", security::AES128_GCM, 0x0D, TransferType::Stream},
                            {"Chacha20Poly1305", security::CHACHA20_POLY1305, 0x05, TransferType::Stream},
                            {"Legacy", security::LEGACY, 0x01, TransferType::Stream},
                            {"LegacyRaw", security::LEGACY, 0x00, TransferType::Stream},
                            {"NoneMasked", security::NONE, 0x05, TransferType::Stream},
                            {"NonePaddedPacket", security::NONE, 0x0D, TransferType::Packet}};
  ClientSession cs = FixedSession();
  for (const BodyCase& c : cases) {
    const bool padded = (c.option & kOptionGlobalPadding) != 0;
    // Two writers, because one would give the second chunk a new nonce and new masks. Starting
    // from the same session, they stay in step as long as each seals the same sizes in the same
    // order.
    auto joined = Writer(c.security, c.option, c.transfer, cs);
    auto cut = Writer(c.security, c.option, c.transfer, cs);
    std::vector<uint8_t> want, got;
    std::string data;
    for (size_t size : {size_t{1}, size_t{17}, size_t{5000}, std::min(cut->MaxPayload(), size_t{60000})}) {
      std::string payload(size, static_cast<char>('a' + size % 26));
      data += payload;
      std::vector<uint8_t> a(joined->MaxEncodedSize(size)), b(cut->MaxEncodedSize(size));
      size_t na = *joined->Seal(Bytes(payload), a);
      auto pieces = Cut(Bytes(payload));
      size_t nb = *cut->SealPieces(pieces, b);
      want.insert(want.end(), a.begin(), a.begin() + static_cast<long>(na));
      got.insert(got.end(), b.begin(), b.begin() + static_cast<long>(nb));
    }
    // Padding bytes are random, so padded wires differ between writers even when both are right;
    // those cases rest on the read back below.
    if (!padded) {
      EXPECT_EQ(ToHex(got), ToHex(want)) << c.name;
    }
    if ((c.option & kOptionChunkStream) == 0) continue;  // unchunked: no reader ends it
    std::vector<uint8_t> end(128);
    size_t n = *cut->SealEnd(end);
    got.insert(got.end(), end.begin(), end.begin() + static_cast<long>(n));
    Drained d = Drain(*Reader(c.security, c.option, c.transfer, cs), got);
    EXPECT_FALSE(d.error) << c.name;
    EXPECT_TRUE(d.ended) << c.name;
    EXPECT_EQ(d.data, data) << c.name;
  }
}

// Builds a valid switch-account command as a server would: a 4-byte FNV-1a, then the host length
// and host, port, UUID, alternative count, level and minutes, with numbers big-endian. With an
// empty host that is 27 bytes. The host length has one byte, so a host may have at most 255
// characters.
std::vector<uint8_t> CommandBytes(std::string_view host, uint16_t port, uint16_t alter, uint8_t level,
                                  uint8_t minutes) {
  std::vector<uint8_t> rest = {static_cast<uint8_t>(host.size())};
  rest.insert(rest.end(), host.begin(), host.end());
  rest.push_back(static_cast<uint8_t>(port >> 8));
  rest.push_back(static_cast<uint8_t>(port));
  auto id = *common::uuid::ParseString(kUser);
  rest.insert(rest.end(), id.bytes.begin(), id.bytes.end());
  rest.push_back(static_cast<uint8_t>(alter >> 8));
  rest.push_back(static_cast<uint8_t>(alter));
  rest.push_back(level);
  rest.push_back(minutes);
  // Computed over the rest alone, so it has to wait until the last field is in place.
  uint32_t h = common::crypto::Fnv1a(rest);
  std::vector<uint8_t> out = {static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                              static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(TrellinCommand, SwitchAccountLayoutAndErrors) {
  auto c = UnmarshalCommand(1, CommandBytes("10.0.0.9", 8443, 4, 2, 5));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Host->String(), "10.0.0.9");
  EXPECT_EQ(c->Port.Value(), 8443);
  EXPECT_EQ(c->ID.String(), kUser);
  EXPECT_EQ(c->AlterIds, 4);
  EXPECT_EQ(c->Level, 2u);
  EXPECT_EQ(c->ValidMin, 5);
  // A host length of 0 is legal and decodes to no host at all, not to an empty one.
  auto empty = UnmarshalCommand(1, CommandBytes("", 9, 0, 0, 1));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Host);
  EXPECT_TRUE(UnmarshalCommand(1, CommandBytes("server.example", 9, 0, 0, 1))->Host->IsDomain());

  auto good = CommandBytes("", 9, 0, 0, 1);
  auto bad_auth = good;
  // Byte 6 is the low byte of the port (4 of check value, 1 of host length, then the port), so the
  // length stays right and only the check value disagrees.
  bad_auth[6] ^= 1;
  auto shortened = good;
  // Drops the minutes, the last field.
  shortened.pop_back();
  // Recompute the check value over the shortened rest, so only the length is wrong.
  uint32_t h = common::crypto::Fnv1a(std::span(shortened).subspan(4));
  for (int i = 0; i < 4; ++i) shortened[static_cast<size_t>(i)] = static_cast<uint8_t>(h >> (24 - 8 * i));
  struct Case {
    uint8_t id;
    std::vector<uint8_t> data;
    const char* error;
  } cases[] = {
      {1, {1, 2, 3, 4}, "insufficient length"},
      {1, bad_auth, "invalid auth"},
      {2, good, "Unknown command."},
      {1, shortened, "insufficient length."},
  };
  // The text is compared whole, since the two length errors differ only in the final full stop,
  // which tells the early check from the one made while fields are read.
  for (const Case& k : cases) {
    auto r = UnmarshalCommand(k.id, k.data);
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error().text(), std::string("ondrix/proxy/trellin/encoding: ") + k.error);
  }
}

// A response header as a server sends it: CFB under the response key and IV.
std::vector<uint8_t> ResponseWire(const ClientSession& cs, uint8_t v, uint8_t command, std::vector<uint8_t> data) {
  // The four fixed bytes are the response byte, a zero option, the command and the data length.
  // The length is one byte, so data must stay within 255 bytes.
  std::vector<uint8_t> plain = {v, 0, command, static_cast<uint8_t>(data.size())};
  plain.insert(plain.end(), data.begin(), data.end());
  common::crypto::AesCfbStream cfb(cs.responseBodyKey, cs.responseBodyIV,
                                   common::crypto::AesCfbStream::Direction::Encrypt);
  cfb.Process(plain);
  return plain;
}

// Feeds the decoder exactly what it asks for, step by step, the way the I/O layer would. Consume
// yields an empty value while more bytes are needed and the header once it is complete. Wire that
// ends before that is reported as "short".
corvane::Result<ResponseHeader> DecodeAll(const ClientSession& cs, std::vector<uint8_t> wire) {
  ResponseHeaderDecoder d(cs);
  size_t at = 0;
  while (d.Need() > 0) {
    if (at + d.Need() > wire.size()) return corvane::Fail("short");
    size_t n = d.Need();
    CORVANE_TRY(h, d.Consume(std::span(wire).subspan(at, n)));
    at += n;
    if (h) return *h;
  }
  return corvane::Fail("no header");
}

TEST(TrellinResponseHeader, Cases) {
  ClientSession cs = FixedSession();
  uint8_t v = cs.responseHeader;
  // Command 0 with no data is the usual reply: the header decodes and holds no command.
  EXPECT_FALSE(DecodeAll(cs, ResponseWire(cs, v, 0, {}))->Command);
  auto with = DecodeAll(cs, ResponseWire(cs, v, 1, CommandBytes("", 9, 0, 0, 1)));
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->Command);
  EXPECT_EQ(with->Command->Port.Value(), 9);
  auto garbled = CommandBytes("", 9, 0, 0, 1);
  // Damages the high byte of the port, so the command fails its own check value while the header
  // around it stays valid.
  garbled[5] ^= 1;
  auto ignored = DecodeAll(cs, ResponseWire(cs, v, 1, garbled));
  ASSERT_TRUE(ignored);  // an undecodable command is ignored
  EXPECT_FALSE(ignored->Command);
  // The response byte ties a reply to its request, so any other value fails the whole header,
  // unlike a bad command.
  auto wrong = DecodeAll(cs, ResponseWire(cs, static_cast<uint8_t>(v + 1), 0, {}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "ondrix/proxy/trellin/encoding: unexpected response header. Expecting 32 but actually 33");
  EXPECT_FALSE(DecodeAll(cs, {1, 2}));  // truncated
}

TEST(TrellinResponseHeader, LegacyBodyContinuesTheHeaderStream) {
  ClientSession cs = FixedSession();
  // Server side: one CFB stream for header and body.
  std::vector<uint8_t> plain = {cs.responseHeader, 0, 0, 0};
  std::string body = "legacy body";
  uint32_t h = common::crypto::Fnv1a(Bytes(body));
  // The size counts the check value as well as the text: 11 + 4 = 15.
  uint16_t size = static_cast<uint16_t>(body.size() + 4);
  plain.insert(plain.end(), {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), static_cast<uint8_t>(h >> 24),
                             static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)});
  plain.insert(plain.end(), body.begin(), body.end());
  // Size 4 and the FNV-1a of no bytes, which is the hash's starting value, 0x811c9dc5.
  plain.insert(plain.end(), {0, 4, 0x81, 0x1c, 0x9d, 0xc5});  // the end chunk
  common::crypto::AesCfbStream cfb(cs.responseBodyKey, cs.responseBodyIV,
                                   common::crypto::AesCfbStream::Direction::Encrypt);
  // One call encrypts header and body together, so the body's first byte is encrypted at position
  // 4 of the stream.
  cfb.Process(plain);

  ResponseHeaderDecoder d(cs);
  std::vector<uint8_t> head(plain.begin(), plain.begin() + 4);
  // The data length in these four bytes is 0, so the header is complete at once. It must be
  // consumed before TakeStream, as that is what moves the cipher on to the start of the body.
  ASSERT_TRUE(*d.Consume(head));
  // Hands the decoder's running cipher to the reader. A reader that started afresh from the key
  // and IV would be four bytes off and read a wrong size.
  auto reader = std::move(*NewBodyReader(security::LEGACY, 0x01, TransferType::Stream, cs.responseBodyKey,
                                         cs.responseBodyIV, d.TakeStream()));
  Drained got = Drain(*reader, std::vector<uint8_t>(plain.begin() + 4, plain.end()));
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.data, body);
}

}  // namespace
}  // namespace ondrix::proxy::trellin
