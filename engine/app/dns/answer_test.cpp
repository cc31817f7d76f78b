// Reply acceptance and reading, on replies built with our codec and on hand-made broken bytes.
#include "engine/app/dns/answer.h"

#include <gtest/gtest.h>

#include "common/dns/message.h"
#include "common/dns/test_messages.h"

namespace ondrix::app::dns {
namespace {

namespace wire = corvane::dns;
using wire::testing::Bytes;
using wire::testing::N;

std::array<std::byte, 4> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {std::byte{a}, std::byte{b}, std::byte{c}, std::byte{d}};
}

// Builds a response with one question and no answers; the tests add records or spoil single fields
// from there.
wire::Message Reply(std::string_view qname, wire::RRType qtype, uint16_t id = 0x4242) {
  wire::Message m;
  m.header.id = id;
  m.header.flags = wire::Header::kQR | wire::Header::kRD | wire::Header::kRA;
  m.questions.push_back({N(qname), qtype, wire::RRClass::IN});
  return m;
}

Bytes Encode(const wire::Message& m) { return wire::EncodeMessage(m).value(); }

// The reply's question is in mixed case, so the matching rows show that case and a closing dot
// make no difference. The others differ in type, lack the first label, or are one letter short or
// long.
TEST(ReplyHead, MatchesOnlyTheQuestionAskedIgnoringCase) {
  auto msg = Encode(Reply("WWW.Example.COM", wire::RRType::A));
  auto head = ReadReplyHead(msg);
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->id, 0x4242);
  struct Case {
    const char* name;
    uint16_t type;
    bool matches;
  };
  const Case cases[] = {
      {"www.example.com", kTypeA, true}, {"www.EXAMPLE.com.", kTypeA, true}, {"www.example.com", kTypeAAAA, false},
      {"example.com", kTypeA, false},    {"www.example.co", kTypeA, false},  {"xwww.example.com", kTypeA, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswersQuestion(*head, N(c.name), c.type), c.matches) << c.name;

  // Same name and type, but class CH instead of IN: the head still parses and only the comparison
  // refuses it.
  auto other_class = Reply("www.example.com", wire::RRType::A);
  other_class.questions[0].klass = wire::RRClass::CH;
  auto ch = ReadReplyHead(Encode(other_class));
  ASSERT_TRUE(ch);
  EXPECT_FALSE(AnswersQuestion(*ch, N("www.example.com"), kTypeA));
}

// Each case must fail with its own message, which shows at which step ReadReplyHead stopped.
TEST(ReplyHead, RefusesWhatIsNotAReplyToOneQuestion) {
  auto query = Reply("a.test", wire::RRType::A);
  query.header.flags = wire::Header::kRD;  // a query, not a response
  auto two = Reply("a.test", wire::RRType::A);
  two.questions.push_back(two.questions[0]);
  auto none = Reply("a.test", wire::RRType::A);
  none.questions.clear();
  auto good = Encode(Reply("a.test", wire::RRType::A));
  // The whole message is 12 header bytes, 8 for the name and 4 for type and class. Without the
  // last 3 it ends in the middle of the type, while the header still counts one question.
  Bytes cut_question(good.begin(), good.end() - 3);

  struct Case {
    const char* what;
    Bytes msg;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "failed to parse DNS response"},
      {"half a header", Bytes(good.begin(), good.begin() + 6), "failed to parse DNS response"},
      {"a query", Encode(query), "failed to parse DNS response"},
      {"two questions", Encode(two), "DNS response without exactly one question"},
      {"no question", Encode(none), "DNS response without exactly one question"},
      {"question cut short", cut_question, "failed to skip questions in DNS response"},
  };
  for (const auto& c : cases) {
    auto r = ReadReplyHead(c.msg);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
}

// One reply with a CNAME, two A and two AAAA records is read once for each address type, so each
// reading has to pass over the other's records.
TEST(ReplyBody, KeepsAddressesOfTheAskedTypeAndTheShortestTTL) {
  auto m = Reply("a.test", wire::RRType::A);
  wire::Record cname;
  cname.name = N("a.test");
  cname.type = wire::RRType::CNAME;
  cname.ttl = 300;
  // The data of a CNAME record is the target name in wire form.
  auto target = N("b.test");
  cname.data.assign(target.wire().begin(), target.wire().end());
  m.answers.push_back(cname);
  m.answers.push_back(wire::Record::MakeA(N("b.test"), 30, V4(192, 0, 2, 1)));
  m.answers.push_back(wire::Record::MakeA(N("b.test"), 300, V4(192, 0, 2, 2)));
  std::array<std::byte, 16> v6{};
  v6[15] = std::byte{1};
  m.answers.push_back(wire::Record::MakeAAAA(N("b.test"), 300, v6));
  std::array<std::byte, 16> mapped{};  // ::ffff:192.0.2.3
  mapped[10] = mapped[11] = std::byte{0xff};
  mapped[12] = std::byte{192}, mapped[14] = std::byte{2}, mapped[15] = std::byte{3};
  m.answers.push_back(wire::Record::MakeAAAA(N("b.test"), 300, mapped));
  auto body = ReadReplyBody(Encode(m), kTypeA);
  ASSERT_TRUE(body) << body.error().text();
  ASSERT_EQ(body->ips.size(), 2u);
  EXPECT_EQ(body->ips[0].String(), "192.0.2.1");
  EXPECT_EQ(body->ips[1].String(), "192.0.2.2");
  // The lifetime is the smallest of 300, 30, 300, 300 and 300.
  EXPECT_EQ(body->ttl, std::chrono::seconds(30));
  EXPECT_EQ(body->rcode, 0);

  // Of the two AAAA records only ::1 is left, since the mapped one is dropped.
  auto six = ReadReplyBody(Encode(m), kTypeAAAA);
  ASSERT_TRUE(six);
  ASSERT_EQ(six->ips.size(), 1u);
  EXPECT_EQ(six->ips[0].String(), "[::1]");
}

TEST(ReplyBody, TTLRules) {
  struct Case {
    std::vector<uint32_t> ttls;
    long expect;
  };
  // In {0, 45} the zero counts as 600, so 45 is the minimum; taken literally it would have won
  // with 0. The empty list keeps the default of 600.
  const Case cases[] = {{{}, 600}, {{0}, 600}, {{0, 45}, 45}, {{30, 300}, 30}, {{86400}, 600}, {{1}, 1}};
  for (const auto& c : cases) {
    auto m = Reply("a.test", wire::RRType::A);
    for (uint32_t t : c.ttls) m.answers.push_back(wire::Record::MakeA(N("a.test"), t, V4(10, 0, 0, 1)));
    auto body = ReadReplyBody(Encode(m), kTypeA);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->ttl.count(), c.expect) << c.ttls.size();
  }
}

// A reply with an error code is still a readable body: ReadReplyBody succeeds and leaves it to the
// caller to act on the code.
TEST(ReplyBody, CarriesTheResponseCode) {
  auto m = Reply("missing.test", wire::RRType::A);
  m.header.set_rcode(3);
  auto body = ReadReplyBody(Encode(m), kTypeA);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->rcode, 3);
  EXPECT_TRUE(body->ips.empty());
}

// Starts from one good message with two A records and damages a copy in one place per case.
TEST(ReplyBody, RefusesTruncatedAndMalformedReplies) {
  auto m = Reply("a.test", wire::RRType::A);
  m.answers.push_back(wire::Record::MakeA(N("a.test"), 60, V4(10, 0, 0, 1)));
  m.answers.push_back(wire::Record::MakeA(N("a.test"), 60, V4(10, 0, 0, 2)));
  Bytes good = Encode(m);

  auto tc = m;
  tc.header.flags |= wire::Header::kTC;
  Bytes cut(good.begin(), good.end() - 2);  // the second address cut short
  // Byte 7 is the low byte of the answer count in the DNS header, which is stored in bytes 6 and
  // 7.
  Bytes counted_more = good;
  counted_more[7] = std::byte{3};  // three answers counted, two present
  // The message ends with the last record's 2-byte length and 4 bytes of address, so the low byte
  // of the length is the fifth from the end.
  Bytes bad_length = good;
  bad_length[good.size() - 5] = std::byte{5};  // an A record claiming 5 bytes of data
  // The first answer's owner becomes a pointer to itself: a compression loop.
  Bytes loop = good;
  // Offset of the first answer: 12 header bytes, 8 for the name a.test and 4 for type and class
  // make 24.
  size_t owner = 12 + N("a.test").wire_length() + 4;
  // The two top bits of 0xC0 mark a compression pointer and the next byte is its offset, here 24,
  // the pointer's own position.
  loop[owner] = std::byte{0xC0};
  loop[owner + 1] = static_cast<std::byte>(owner);
  // An owner pointing forward, past the message end.
  Bytes forward = good;
  // 0xC0 0xFF points to offset 255, beyond the end of this short message.
  forward[owner] = std::byte{0xC0};
  forward[owner + 1] = std::byte{0xFF};
  // Both answers are intact here, so the error can only come from reading on past the answer
  // section.
  auto broken_additional = m;
  wire::Record opt;
  opt.type = wire::RRType::OPT;
  // In an OPT record the class field carries the UDP payload size.
  opt.klass = static_cast<wire::RRClass>(1232);
  opt.data = {std::byte{0}, std::byte{8}, std::byte{0}, std::byte{9}};  // option longer than the record
  broken_additional.additionals.push_back(opt);

  struct Case {
    const char* what;
    Bytes msg;
    const char* error;
  };
  const Case cases[] = {
      {"TC set", Encode(tc), "truncated DNS response"},
      {"record cut short", cut, "malformed answer section"},
      {"more answers counted than sent", counted_more, "malformed answer section"},
      {"A data of 5 bytes", bad_length, "malformed answer section"},
      {"compression loop", loop, "malformed answer section"},
      {"pointer past the end", forward, "malformed answer section"},
      {"broken OPT record", Encode(broken_additional), "malformed answer section"},
  };
  for (const auto& c : cases) {
    auto r = ReadReplyBody(c.msg, kTypeA);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
  // The undamaged message is accepted, so the failures above come from the damage and not from the
  // base message.
  ASSERT_TRUE(ReadReplyBody(good, kTypeA));
}

}  // namespace
}  // namespace ondrix::app::dns
