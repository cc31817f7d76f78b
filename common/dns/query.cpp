#include "common/dns/query.h"

namespace corvane::dns {

QueryCheck CheckQuery(std::span<const std::byte> msg) {
  QueryCheck check;
  auto parser = Parser::Start(msg);
  if (!parser) return check;
  check.header = parser->header();
  // The whole message must decode before its question is judged; the first question is kept
  // while the rest is walked.
  bool have_question = false;
  if (parser->section() == Section::Question) {
    auto q = parser->NextQuestion();
    if (!q) return check;
    check.question = *q;
    have_question = true;
  }
  if (!parser->SkipAll()) return check;
  if (!have_question || check.header.qdcount != 1) {
    check.refusal = QueryRefusal::QuestionCount;
    return check;
  }
  const Question& q = check.question;
  if (q.type != RRType::A && q.type != RRType::AAAA) {
    check.refusal = QueryRefusal::QueryType;
  } else if (q.klass != RRClass::IN) {
    check.refusal = QueryRefusal::QueryClass;
  } else if (q.name.is_root()) {
    // Names read from the wire already keep the RFC 1035 length limits; only the root fails.
    check.refusal = QueryRefusal::Domain;
  } else {
    check.refusal = QueryRefusal::None;
  }
  return check;
}

Result<DNSQuery> ParseDNSQuery(std::span<const std::byte> msg) {
  QueryCheck check = CheckQuery(msg);
  switch (check.refusal) {
    case QueryRefusal::None: break;
    case QueryRefusal::Unpack: return Fail("unpack message failed");
    case QueryRefusal::QuestionCount: return Fail("multi-question");
    case QueryRefusal::QueryType: return Fail("wrong query type");
    case QueryRefusal::QueryClass: return Fail("wrong query class");
    case QueryRefusal::Domain: return Fail("invalid domain");
  }
  DNSQuery out;
  out.type = check.question.type == RRType::A ? "TypeA" : "TypeAAAA";
  out.domain = check.question.name.Domain();
  return out;
}

}  // namespace corvane::dns
