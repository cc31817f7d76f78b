/*
 * Checks whole-message encoding and decoding against wire bytes written out in hex. FullResponse
 * builds a message with items in all four sections, and CompressedResponse supplies bytes with
 * pointers as a compressing server would send them. Both are run through DecodeMessage and
 * EncodeMessage and compared with ExpectSameMessage. Malformed input is given to DecodeMessage and
 * to Parser, which must both refuse it. The hex cases depend on exact byte offsets, so a change in
 * one field can move the target of a later pointer.
 */
#include "common/dns/message.h"

#include <gtest/gtest.h>

#include <string>

#include "common/dns/edns.h"
#include "common/dns/parser.h"
#include "common/dns/test_messages.h"

namespace corvane::dns {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::N;
using testing::Query;
using testing::ToHex;

// The class stays at the default IN. The data is taken as it is, so for a type that holds names
// the caller must pass valid wire bytes or decoding will refuse the record.
Record Opaque(const Name& name, RRType type, std::uint32_t ttl, const Bytes& data) {
  Record r;
  r.name = name;
  r.type = type;
  r.ttl = ttl;
  r.data = data;
  return r;
}

// One question, four answers, one authority and one additional record. RoundTripsEverySection
// checks these counts and reads answers by index, so adding or reordering records here means
// changing that test.
Message FullResponse() {
  Message m;
  m.header.id = 0xbeef;
  m.header.flags = Header::kQR | Header::kRD | Header::kRA;
  m.questions.push_back({N("www.Example.com"), RRType::A, RRClass::IN});
  const Name edge = N("edge.example.net");
  // The CNAME data is the uncompressed wire form of the target. Decoding expands names to this
  // same form, which is why the records can be compared byte for byte after a round trip.
  m.answers.push_back(Opaque(N("www.Example.com"), RRType::CNAME, 300, Bytes(edge.wire().begin(), edge.wire().end())));
  m.answers.push_back(
      Record::MakeA(N("edge.example.net"), 60, {std::byte{192}, std::byte{0}, std::byte{2}, std::byte{7}}));
  // The address is 2001::42: the value-initialised array supplies the zeros between the bytes set
  // here.
  std::array<std::byte, 16> v6{};
  v6[0] = std::byte{0x20};
  v6[1] = std::byte{0x01};
  v6[15] = std::byte{0x42};
  m.answers.push_back(Record::MakeAAAA(N("edge.example.net"), 60, v6));
  // One character string: the length byte 05 and five bytes of text. TXT data is opaque to the
  // parser, so nothing inside it is checked.
  m.answers.push_back(Opaque(N("www.Example.com"), RRType::TXT, 5, Hex("0568656c6c6f")));
  // SOA data is two names followed by five 32-bit counters. The parser demands exactly 20 bytes
  // after the second name, so dropping a counter would make the message undecodable.
  m.authorities.push_back(
      Opaque(N("example.net"), RRType::SOA, 3600,
             Hex("026e73076578616d706c65036e657400 0a686f73746d6173746572 076578616d706c65036e657400"
                 "00000001 00000e10 00000258 00093a80 0000012c")));
  // The OPT record is the one additional record. Its option has code 10 and eight bytes of data,
  // and the code is read back after the round trip.
  Opt opt;
  opt.udp_payload_size = 1232;
  opt.options.push_back({10, Hex("0102030405060708")});
  m.additionals.push_back(opt.ToRecord());
  return m;
}

// The header counts are left out on purpose: a message built by hand need not set them, since
// encoding ignores them, while a decoded one carries those of the wire.
void ExpectSameMessage(const Message& a, const Message& b) {
  EXPECT_EQ(a.header.id, b.header.id);
  EXPECT_EQ(a.header.flags, b.header.flags);
  EXPECT_EQ(a.questions, b.questions);
  EXPECT_EQ(a.answers, b.answers);
  EXPECT_EQ(a.authorities, b.authorities);
  EXPECT_EQ(a.additionals, b.additionals);
}

TEST(Message, EncodesTheStandardLayout) {
  // id 1234, RD, one question www.example.com A IN.
  EXPECT_EQ(ToHex(Query("www.example.com")),
            "123401000001000000000000"
            "03777777076578616d706c6503636f6d00"
            "00010001");
  // The header is id 0007, zero flags and the counts 0, 1, 0, 0. The answer count comes from the
  // list, as nothing here sets it. The TTL 0x01020304 has four different bytes, so a wrong byte
  // order would show.
  Message m;
  m.header.id = 7;
  m.answers.push_back(Record::MakeA(N("a.b"), 0x01020304, {std::byte{10}, std::byte{0}, std::byte{0}, std::byte{1}}));
  EXPECT_EQ(ToHex(EncodeMessage(m).value()), testing::HexOf("000700000000000100000000"
                                                            "0161016200"
                                                            "0001"
                                                            "0001"
                                                            "01020304"
                                                            "0004"
                                                            "0a000001"));
}

TEST(Message, RoundTripsEverySection) {
  Message m = FullResponse();
  Bytes wire = EncodeMessage(m).value();
  auto decoded = DecodeMessage(wire);
  ASSERT_TRUE(decoded) << decoded.error().text();
  Message back = *decoded;
  ExpectSameMessage(m, back);
  EXPECT_EQ(back.header.qdcount, 1);
  EXPECT_EQ(back.header.ancount, 4);
  EXPECT_EQ(back.header.nscount, 1);
  EXPECT_EQ(back.header.arcount, 1);
  // The first encoding was already uncompressed, so encoding the decoded message must give
  // identical bytes.
  EXPECT_EQ(EncodeMessage(back).value(), wire);
  EXPECT_EQ(back.answers[1].A().value()[3], std::byte{7});
  EXPECT_EQ(back.answers[2].AAAA().value()[15], std::byte{0x42});
  // The first answer is a CNAME, so asking it for an IPv4 address gives an empty optional.
  EXPECT_FALSE(back.answers[0].A());
  ASSERT_NE(FindOpt(back), nullptr);
  EXPECT_EQ(Opt::FromRecord(*FindOpt(back)).value().options[0].code, 10);
}

// A response as a compressing server writes it: the CNAME target, the A owner and the MX
// exchange all point back into earlier names.
Bytes CompressedResponse() {
  // The question takes bytes 12 to 32, so the first answer starts at 33 and its data at 45, after
  // a 2-byte pointer and 10 fixed bytes. That is the target of c02d (0x2d = 45). The name there is
  // the label cdv and a pointer to 16, so reading the A owner follows two pointers in a row.
  return Hex(
      "abcd81800001000300000000"
      "03777777076578616d706c6503636f6d00 00010001"  // 12: www.example.com A IN
      "c00c 0005 0001 00000e10 0006 03636476c010"    // www CNAME cdv.example.com (ptr to 16)
      "c02d 0001 0001 0000003c 0004 c0000201"        // cdv.example.com (ptr to 45) A
      "c010 000f 0001 0000003c 0004 000ac02d");      // example.com MX 10 cdv.example.com
}

// The CNAME data grows from 6 bytes to 17, and the MX data keeps its 2 preference bytes in front
// of the expanded exchange. Without this, the pointers would refer to offsets of a message that is
// no longer at hand.
TEST(Message, DecodingExpandsCompressedNamesEverywhere) {
  Bytes wire = CompressedResponse();
  Message m = DecodeMessage(wire).value();
  ASSERT_EQ(m.answers.size(), 3u);
  EXPECT_EQ(m.answers[0].name.ToString(), "www.example.com.");
  EXPECT_EQ(ToHex(m.answers[0].data), "03636476076578616d706c6503636f6d00");
  EXPECT_EQ(m.answers[1].name.ToString(), "cdv.example.com.");
  EXPECT_EQ(m.answers[2].name.ToString(), "example.com.");
  EXPECT_EQ(ToHex(m.answers[2].data), "000a03636476076578616d706c6503636f6d00");
  // Encoded again without compression, it still means the same.
  ExpectSameMessage(DecodeMessage(EncodeMessage(m).value()).value(), m);
}

TEST(Message, ParserWalksSectionsInOrderWithoutCopying) {
  Bytes wire = CompressedResponse();
  auto p = Parser::Start(wire).value();
  EXPECT_EQ(p.header().id, 0xabcd);
  EXPECT_EQ(p.section(), Section::Question);
  // The refusal changes nothing in the parser, so the SkipQuestions call below still starts at the
  // first question.
  EXPECT_FALSE(p.NextRecord());  // questions first
  EXPECT_TRUE(p.SkipQuestions());
  ASSERT_EQ(p.section(), Section::Answer);
  auto cname = p.NextRecord().value();
  EXPECT_EQ(cname.type, RRType::CNAME);
  // Equal addresses show that the record data is a view into wire and that rdata_offset counts
  // from the start of the message.
  EXPECT_EQ(cname.rdata.data(), wire.data() + cname.rdata_offset);
  auto a = p.NextRecord().value();
  EXPECT_EQ(RecordA(a)[0], std::byte{0xc0});
  EXPECT_EQ(a.ttl, 60u);
  EXPECT_TRUE(p.NextRecord());
  // The authority and additional counts are zero, so the section goes from Answer straight to End
  // after the third record.
  EXPECT_EQ(p.section(), Section::End);
  EXPECT_FALSE(p.NextRecord());
  EXPECT_EQ(p.offset(), wire.size());
}

TEST(Message, RefusesMalformedMessages) {
  // A complete question of 21 bytes. Placed after a header it ends at offset 33, where the next
  // counted item is then missing.
  const std::string q = "03777777076578616d706c6503636f6d00 00010001";
  struct Case {
    const char* what;
    std::string hex;
    const char* error;
  };
  // Each case is a 12-byte header whose counts select the section, then the broken item. A record
  // with the root as owner has its data at 23: 1 byte of name and 10 fixed bytes after the header.
  // So c017 (0x17 = 23) points at itself. In the CNAME that runs past its data, the data ends at
  // 25 but the name goes on to 28, inside the message yet outside the record.
  const Case cases[] = {
      {"11 bytes", "0000000000000000000000", "message shorter than a DNS header"},
      {"question counted, none there", "000000000001000000000000", "truncated domain name"},
      {"question without type and class", "000000000001000000000000 0161 00 0001", "truncated question"},
      {"two questions counted, one there", "000000000002000000000000" + q, "truncated domain name"},
      {"answer counted, none there", "000000000001000100000000" + q, "truncated domain name"},
      {"record header cut", "000000000000000100000000 00 0001 0001 0000", "truncated resource record"},
      {"record data beyond the end", "000000000000000100000000 00 0010 0001 00000000 0005 0102",
       "record data beyond the message"},
      {"A of 3 bytes", "000000000000000100000000 00 0001 0001 00000000 0003 010203", "bad A record length"},
      {"AAAA of 4 bytes", "000000000000000100000000 00 001c 0001 00000000 0004 01020304", "bad AAAA record length"},
      {"CNAME name runs past its data", "000000000000000100000000 00 0005 0001 00000000 0002 0361626300",
       "name runs past its record data"},
      {"CNAME with a spare byte", "000000000000000100000000 00 0005 0001 00000000 0002 00ff", "bad record data length"},
      {"empty CNAME data", "000000000000000100000000 00 0005 0001 00000000 0000", "truncated record data"},
      {"MX without exchange", "000000000000000100000000 00 000f 0001 00000000 0002 000a", "truncated record data"},
      {"SOA without counters", "000000000000000100000000 00 0006 0001 00000000 0002 0000", "bad record data length"},
      {"OPT option cut", "000000000000000000000001 00 0029 1000 00000000 0006 000a0004 0102", "truncated EDNS option"},
      {"compression loop in a question", "000000000001000000000000 c00c 00010001", "compression pointer loop"},
      {"compression loop in record data", "000000000000000100000000 00 0005 0001 00000000 0002 c017",
       "compression pointer loop"},
      {"reserved label type", "000000000001000000000000 4000 00010001", "reserved label type"},
  };
  for (const Case& c : cases) {
    Bytes wire = Hex(c.hex);
    auto m = DecodeMessage(wire);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().text(), c.error) << c.what;
    // A short header already fails in Start, the other cases in SkipAll. The parser alone must
    // refuse whatever the decoder refuses.
    auto p = Parser::Start(wire);
    EXPECT_TRUE(!p || !p->SkipAll()) << c.what;
  }
  // Bytes after the last counted record are not part of the message.
  Bytes padded = Query("example.com");
  // The counts cover one question, so decoding stops before this byte and still succeeds.
  padded.push_back(std::byte{0xff});
  EXPECT_TRUE(DecodeMessage(padded));
}

// The data length is a 16-bit field on the wire, so 65535 is the largest value it can hold. The
// test tries one byte more, then exactly the limit.
TEST(Message, EncodingRefusesOversizedRecordData) {
  Message m;
  m.answers.push_back(Opaque(N("big.example"), RRType::TXT, 0, Bytes(65536, std::byte{1})));
  auto wire = EncodeMessage(m);
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().text(), "record data longer than 65535 bytes");
  m.answers[0].data.resize(65535);
  EXPECT_TRUE(EncodeMessage(m));
}

}  // namespace
}  // namespace corvane::dns
