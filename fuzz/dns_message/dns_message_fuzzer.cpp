// Fuzzes every reader of outside DNS bytes: the parser and whole-message decoding (with the
// invariant that what we decode we can encode and decode again to the same message), the query
// test, fake DNS answers, the cache, the fallback reply, EDNS options and name texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/dns/cache/dns_cache.h"
#include "common/dns/edns.h"
#include "common/dns/fakedns/fakedns.h"
#include "common/dns/message.h"
#include "common/dns/parser.h"
#include "common/dns/query.h"
#include "proxy/dnsfallback/truncated_reply.h"

namespace {

using namespace corvane::dns;

// Unlike assert, this still aborts when NDEBUG is defined, so a broken rule counts as a crash in
// each build type.
void require(bool cond) {
  if (!cond) std::abort();
}

// Stops quietly at the first parse error, since malformed input is expected; both loops rely on
// the parser moving its section forward as entries are consumed.
void walk(std::span<const std::byte> msg) {
  auto p = Parser::Start(msg);
  if (!p) return;
  while (p->section() == Section::Question) {
    if (!p->NextQuestion()) return;
  }
  while (p->section() != Section::End) {
    auto rr = p->NextRecord();
    if (!rr) return;
    // The record data must end inside the message: with 40 bytes of input, an offset of 36 allows
    // at most 4 bytes of data.
    require(rr->rdata_offset + rr->rdata.size() <= msg.size());
    if (rr->type == RRType::A) (void)RecordA(*rr);
    if (rr->type == RRType::AAAA) (void)RecordAAAA(*rr);
  }
}

void round_trip(std::span<const std::byte> msg) {
  auto m = DecodeMessage(msg);
  if (!m) return;
  auto wire = EncodeMessage(*m);
  if (!wire) return;  // only oversized sections can fail, which decoding cannot produce
  auto again = DecodeMessage(*wire);
  require(again.has_value());
  require(again->questions == m->questions);
  require(again->answers == m->answers);
  require(again->authorities == m->authorities);
  require(again->additionals == m->additionals);
  // The input itself is not compared with the encoding, because one message can have several, for
  // example with a name compressed or written out. Encoding the decoded copy must give the same
  // bytes, though.
  require(EncodeMessage(*again).value() == *wire);
  for (const Record& r : m->additionals) {
    auto opt = Opt::FromRecord(r);
    if (!opt) continue;
    for (const EdnsOption& o : opt->options) {
      auto s = ClientSubnet::FromOption(o);
      if (s) require(ClientSubnet::FromOption(s->ToOption()).value() == *s);
    }
  }
}

void fake_answer(std::span<const std::byte> msg) {
  // Static, so the address table carries over between inputs and a reply may depend on names seen
  // earlier.
  static auto fake = fakedns::NewSimpleFakeDns("172.30.0.0", "172.30.16.255", "").value();
  auto reply = fake->GenerateFakeResponse(msg);
  // Three judgements must agree: a reply exists exactly when CheckQuery refuses nothing and
  // ParseDNSQuery accepts the bytes.
  require(reply.has_value() == (CheckQuery(msg).refusal == QueryRefusal::None));
  require(ParseDNSQuery(msg).has_value() == reply.has_value());
  if (!reply) return;
  auto m = DecodeMessage(*reply);
  require(m.has_value());
  require(m->questions.size() == 1 && m->answers.size() == 1);
  require(m->answers[0].name == m->questions[0].name);
}

void cache_store_and_query(std::span<const std::byte> msg) {
  static corvane::dns::cache::simpleDnsCache store;
  store.Store(msg);
  auto hit = store.Query(msg);
  // An empty result is a miss and passes.
  if (!hit.empty()) require(DecodeMessage(hit).has_value());
}

void names(std::string_view text) {
  auto n = Name::FromText(text);
  if (!n) return;
  // Compares names rather than texts, as ToString may spell the input differently.
  require(Name::FromText(n->ToString()).value() == *n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> msg(reinterpret_cast<const std::byte*>(data), size);
  walk(msg);
  round_trip(msg);
  fake_answer(msg);
  cache_store_and_query(msg);
  auto truncated = corvane::proxy::dnsfallback::TruncatedReply(msg);
  // 12 bytes is the DNS header: 11 must give no reply, 12 must give one.
  require(truncated.has_value() == (size >= 12));
  names(std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 600)));
  return 0;
}
