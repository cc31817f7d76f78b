// Per-query costs of the DNS code on the packet path. Baselines in the same run: a plain copy of
// the query (what the fallback handler's reply costs, the least any answer can cost) and the
// owning decode (what the allocation-free parser saves).
#include <benchmark/benchmark.h>

#include "common/dns/cache/dns_cache.h"
#include "common/dns/fakedns/fakedns.h"
#include "common/dns/message.h"
#include "common/dns/parser.h"
#include "common/dns/query.h"
#include "common/dns/test_messages.h"
#include "proxy/dnsfallback/truncated_reply.h"

namespace {

using namespace corvane::dns;

// Built on the first call and shared from then on. Initialising a local static is thread-safe, so
// the four-thread run may call this too, and later iterations pay only for the guard check.
const testing::Bytes& SampleQuery() {
  static const testing::Bytes q = testing::Query("www.example.com", RRType::A);
  return q;
}

void BM_CopyQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto reply = corvane::proxy::dnsfallback::TruncatedReply(SampleQuery());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_CopyQuery);

void BM_CheckQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto check = CheckQuery(SampleQuery());
    benchmark::DoNotOptimize(check);
  }
}
BENCHMARK(BM_CheckQuery);

void BM_DecodeMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto m = DecodeMessage(SampleQuery());
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeMessage);

void BM_GenerateFakeResponse(benchmark::State& state) {
  // One pool serves every thread and every rerun of this function. After the first iteration the
  // same name is asked again, so the loop times repeat queries, and the four-thread run adds any
  // contention on the shared object.
  static auto fake = fakedns::NewSimpleFakeDns("172.30.0.0", "172.30.16.255", "").value();
  for (auto _ : state) {
    auto reply = fake->GenerateFakeResponse(SampleQuery());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_GenerateFakeResponse)->Threads(1)->Threads(4);

void BM_QueryDomain(benchmark::State& state) {
  // The library may call this function several times to settle the iteration count; the static
  // keeps the pool and its one answered query across those calls.
  static auto fake = [] {
    auto f = fakedns::NewSimpleFakeDns("172.30.0.0", "172.30.16.255", "").value();
    (void)f->GenerateFakeResponse(SampleQuery());
    return f;
  }();
  // The first address of the range: the lookup finds a name only if the query answered during
  // setup was given this address.
  const auto ip = boost::asio::ip::make_address("172.30.0.0");
  for (auto _ : state) {
    auto domain = fake->QueryDomain(ip);
    benchmark::DoNotOptimize(domain);
  }
}
BENCHMARK(BM_QueryDomain);

void BM_CacheHit(benchmark::State& state) {
  corvane::dns::cache::simpleDnsCache store;
  Message m;
  m.header.flags = Header::kQR;
  // Name, type and class match SampleQuery, which the loop looks up.
  m.questions.push_back({testing::N("www.example.com"), RRType::A, RRClass::IN});
  m.answers.push_back(Record::MakeA(testing::N("www.example.com"), 3600, {}));
  store.Store(EncodeMessage(m).value());
  for (auto _ : state) {
    auto hit = store.Query(SampleQuery());
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_CacheHit);

}  // namespace

BENCHMARK_MAIN();
