/*
 * Builds DNS messages in memory, by encoding a Message or from hex, and checks what ParseDNSQuery
 * makes of them. One test covers accepted queries; the other runs a table of refusals, where a
 * message with several faults must report the one tested first.
 */
#include "common/dns/query.h"

#include <gtest/gtest.h>

#include "common/dns/test_messages.h"

namespace corvane::dns {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::N;
using testing::Query;

// The first question is MX, so a type test run before the count test would show up as "wrong query
// type".
Bytes TwoQuestions(RRType second_type) {
  Message m;
  m.questions.push_back({N("a.example"), RRType::MX, RRClass::IN});
  m.questions.push_back({N("b.example"), second_type, RRClass::IN});
  return EncodeMessage(m).value();
}

TEST(ParseDNSQuery, AcceptsPlainAddressQueries) {
  auto a = ParseDNSQuery(Query("Www.Example.com")).value();
  EXPECT_EQ(a.type, "TypeA");
  EXPECT_EQ(a.domain, "Www.Example.com");
  auto aaaa = ParseDNSQuery(Query("ipv6.example.", RRType::AAAA)).value();
  EXPECT_EQ(aaaa.type, "TypeAAAA");
  EXPECT_EQ(aaaa.domain, "ipv6.example");
  // Opcode and flags are not looked at: a "response" with opcode 2 is still a query here.
  EXPECT_TRUE(ParseDNSQuery(Query("x.example", RRType::A, RRClass::IN, 1, Header::kQR | (2 << 11))));
}

TEST(ParseDNSQuery, RefusesInTheOrderOfItsTests) {
  // A bare 12-byte header with every count zero: it decodes, so the refusal comes from the count.
  Bytes empty_question_list = Hex("000001000000000000000000");
  Bytes with_bad_answer = Query("a.example");
  // Bytes 6 and 7 hold ancount, high byte first, after id, flags and qdcount.
  with_bad_answer[7] = std::byte{1};  // one answer counted, none present
  const std::pair<Bytes, std::string> cases[] = {
      {Hex("00010100000100"), "unpack message failed"},
      {with_bad_answer, "unpack message failed"},
      {empty_question_list, "multi-question"},
      {TwoQuestions(RRType::A), "multi-question"},  // MX first, yet the count decides first
      {Query("mail.example", RRType::MX), "wrong query type"},
      {Query("mail.example", RRType::MX, RRClass::CH), "wrong query type"},
      {Query("version.bind", RRType::A, RRClass::CH), "wrong query class"},
      {Query(".", RRType::A), "invalid domain"},
  };
  for (const auto& [msg, error] : cases) {
    auto q = ParseDNSQuery(msg);
    // Leaves the test on an accepted message, so error() is read only from a failed result.
    ASSERT_FALSE(q) << error;
    EXPECT_EQ(q.error().text(), error);
  }
  EXPECT_EQ(CheckQuery(Query(".", RRType::AAAA)).refusal, QueryRefusal::Domain);
}

}  // namespace
}  // namespace corvane::dns
