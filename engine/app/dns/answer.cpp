/*
 * Reads a DNS reply in two independent passes over the same bytes. ReadReplyHead yields the id and
 * question, AnswersQuestion compares them with what was asked, and ReadReplyBody parses again from
 * the start for the response code, addresses and lifetime. No state is kept between the calls.
 */
#include "engine/app/dns/answer.h"

#include <algorithm>

namespace ondrix::app::dns {

namespace wire = corvane::dns;

corvane::Result<ReplyHead> ReadReplyHead(std::span<const std::byte> msg) {
  auto parser = wire::Parser::Start(msg);
  if (!parser || !parser->header().response()) return corvane::Fail("failed to parse DNS response");
  // Checked before parsing the question, so a count of 0 or 2 gets its own error.
  if (parser->header().qdcount != 1) return corvane::Fail("DNS response without exactly one question");
  auto q = parser->NextQuestion();
  if (!q) return corvane::Fail("failed to skip questions in DNS response");
  return ReplyHead{parser->header().id, std::move(*q)};
}

bool AnswersQuestion(const ReplyHead& head, const wire::Name& name, std::uint16_t type) {
  return static_cast<std::uint16_t>(head.question.type) == type && head.question.klass == wire::RRClass::IN &&
         head.question.name.EqualsIgnoreCase(name);
}

corvane::Result<ReplyBody> ReadReplyBody(std::span<const std::byte> msg, std::uint16_t type) {
  auto parser = wire::Parser::Start(msg);
  if (!parser) return corvane::Fail("failed to parse DNS response");
  if (parser->header().has(wire::Header::kTC)) return corvane::Fail("truncated DNS response");
  if (!parser->SkipQuestions()) return corvane::Fail("failed to skip questions in DNS response");
  ReplyBody body;
  body.rcode = parser->header().rcode();
  while (parser->section() == wire::Section::Answer) {
    auto rr = parser->NextRecord();
    if (!rr) return corvane::Fail("malformed answer section");
    auto ttl = rr->ttl == 0 ? kMaxAnswerTTL : std::chrono::seconds(rr->ttl);
    // Done before the type check, so records of other types shorten the lifetime as well: a CNAME
    // with 20 s and an A record with 300 s give 20 s. Starting from kMaxAnswerTTL also caps it, so
    // 86400 becomes 600.
    body.ttl = std::min(body.ttl, ttl);
    // Skips records such as the CNAME in front of an address; they are not an error.
    if (static_cast<std::uint16_t>(rr->type) != type || rr->klass != wire::RRClass::IN) continue;
    if (type == kTypeA) {
      auto ip = wire::RecordA(*rr);
      body.ips.push_back(*common::net::IPAddress(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ip.data()), ip.size())));
    } else if (type == kTypeAAAA) {
      auto ip = wire::RecordAAAA(*rr);
      auto a = *common::net::IPAddress(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ip.data()), ip.size()));
      // An IPv4-mapped address is an IPv4 host: no answer to a lookup that wants IPv6.
      if (a.IsIPv6()) body.ips.push_back(std::move(a));
    }
  }
  // The rest must be well formed too: a reply cut short anywhere is not trusted in part.
  if (!parser->SkipAll()) return corvane::Fail("malformed answer section");
  return body;
}

}  // namespace ondrix::app::dns
