// Routing costs: PickRoute over a large rule set, the build of a 100,000-domain list file, and
// one Starlark attribute evaluation. Baselines in the same run: the default router (routing
// with no rules at all) and the same attribute test written by hand in C++.
//   cmake --build --preset release --target routing_bench
//   build/release/bench/routing/routing_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <random>

#include "engine/app/router/condition.h"
#include "engine/app/router/geodata.h"
#include "engine/app/router/router.h"
#include "engine/app/router/testing/geo_assets.h"
#include "engine/common/platform/filesystem/asset.h"
#include "engine/features/routing/default_router.h"

namespace {

namespace proto = ondrix::core::app::router;
using namespace ondrix::app::router;
namespace session = ondrix::common::session;
namespace net = ondrix::common::net;

// Deterministic host names: `n` of them, spread over many second-level domains.
std::string Host(uint64_t i) {
  // Seeding from i alone makes the name a pure function of i, so Flows can ask for the very hosts
  // that Domains put into the rules.
  std::mt19937_64 g(i * 2654435761u + 7);
  static const char* tlds[] = {"com", "net", "org", "cn", "io", "de", "jp", "co.uk"};
  std::string s = "h" + std::to_string(g() % 100000) + "-" + std::to_string(i);
  if (i % 3 == 0) s = "www." + s;
  return s + ".site" + std::to_string(i % 997) + "." + tlds[i % 8];
}

// The domain patterns of a list: mostly domain and full patterns, a few keywords and regexes,
// in the proportions of real domain lists.
std::vector<proto::Domain> Domains(size_t n, bool with_regex) {
  std::vector<proto::Domain> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    proto::Domain d;
    // Of each 100 indexes, 0 to 54 become domain patterns, 55 to 96 full, 97 and 98 plain, and 99
    // a regex.
    const size_t kind = i % 100;
    if (kind < 55) {
      d.set_type(proto::Domain::Domain_);
      d.set_value(Host(i));
    } else if (kind < 97) {
      d.set_type(proto::Domain::Full);
      d.set_value(Host(i));
    } else if (kind < 99 || !with_regex) {
      // Index 99 also lands here when with_regex is false, which gives three keywords per hundred
      // and no regex.
      d.set_type(proto::Domain::Plain);
      d.set_value("kw" + std::to_string(i) + "x");
    } else {
      d.set_type(proto::Domain::Regex);
      d.set_value("^rx" + std::to_string(i) + "[0-9]+\\.");
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Three rules: 10,000 domain patterns, then 5,000 IPv4 networks, then one application pattern.
// Flows names curl and bash as applications, and neither begins with firefox.
proto::Config BigConfig() {
  proto::Config cfg;
  auto* domains = cfg.add_rule();
  domains->set_tag("proxy");
  for (auto& d : Domains(10000, false)) *domains->add_domain() = std::move(d);
  auto* cidrs = cfg.add_rule();
  cidrs->set_tag("direct");
  for (uint32_t i = 0; i < 5000; ++i) {
    proto::CIDR c;
    const uint32_t a = (i * 2654435761u) & 0xFFFFFF00u;
    const char bytes[4] = {static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8), 0};
    c.set_ip(std::string(bytes, 4));
    c.set_prefix(24);
    *cidrs->add_cidr() = c;
  }
  auto* apps = cfg.add_rule();
  apps->set_tag("apps");
  apps->add_application("firefox*");
  return cfg;
}

// Session contexts of flows: hits of every pattern kind, IP targets and misses.
std::vector<ondrix::ctx::Context> Flows() {
  std::vector<std::string> targets;
  // Indexes stay below 10,000, the range that Domains(10000) walks when the rules are built.
  for (uint64_t i = 0; i < 64; ++i) targets.push_back(Host(i * 37 % 10000));            // full or domain hits
  for (uint64_t i = 0; i < 32; ++i) targets.push_back("cdn." + Host(i * 101 % 10000));  // subdomain hits and misses
  for (uint64_t i = 0; i < 32; ++i) targets.push_back("miss" + std::to_string(i) + ".example.org");
  for (uint32_t i = 0; i < 32; ++i) targets.push_back(std::to_string((i * 7) % 256) + ".1.2.3");
  std::vector<ondrix::ctx::Context> out;
  for (const auto& t : targets) {
    auto in = std::make_shared<session::Inbound>();
    in->Tag = "corvane";
    auto ob = std::make_shared<session::Outbound>();
    ob->Target = net::TCPDestination(net::ParseAddress(t), net::Port(443));
    auto content = std::make_shared<session::Content>();
    content->Application = {"curl", "bash"};
    ondrix::ctx::Context c = session::ContextWithInbound(ondrix::ctx::Background(), in);
    c = session::ContextWithOutbound(c, ob);
    c = session::ContextWithContent(c, content);
    out.push_back(c);
  }
  return out;
}

// PickRoute has to be awaited, so the whole benchmark loop runs inside one coroutine on a private
// io_context. The loop starts only in io.run(), which returns once the coroutine has ended; the
// locals captured by reference therefore outlive their use. The flows are built before the loop
// and stay out of the timing.
template <class R>
void RunPickRoute(benchmark::State& state, R& router) {
  const auto flows = Flows();
  boost::asio::io_context io;
  size_t i = 0, decided = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          auto r = co_await router.PickRoute(flows[i++ % flows.size()]);
          decided += r.has_value();
          benchmark::DoNotOptimize(r);
        }
      },
      boost::asio::detached);
  io.run();
  // Share of calls that returned a route: 0.6 over full cycles means 96 of the 160 flows. The max
  // guards the division when the loop never ran.
  state.counters["decided"] = static_cast<double>(decided) / static_cast<double>(std::max<size_t>(i, 1));
}

void BM_PickRoute_DefaultRouter(benchmark::State& state) {
  ondrix::features::routing::DefaultRouter router;
  RunPickRoute(state, router);
}
BENCHMARK(BM_PickRoute_DefaultRouter);

void BM_PickRoute_10kDomains_5kCIDRs(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count. The
  // static builds the router on the first call only, before the timed loop starts.
  static Router* router = [] {
    auto* r = new Router();
    if (!r->Init(BigConfig(), nullptr, nullptr, {})) std::abort();
    return r;
  }();
  RunPickRoute(state, *router);
}
BENCHMARK(BM_PickRoute_10kDomains_5kCIDRs);

// The same patterns spread over 100 rules of 100 patterns each, tried in order.
void BM_PickRoute_100RulesOf100Domains(benchmark::State& state) {
  static Router* router = [] {
    proto::Config cfg;
    auto domains = Domains(10000, false);
    for (size_t r = 0; r < 100; ++r) {
      auto* rule = cfg.add_rule();
      rule->set_tag("r" + std::to_string(r));
      // Rule r takes patterns r * 100 to r * 100 + 99, one full cycle of Domains, so every rule
      // has the same mix of 55 domain, 42 full and 3 keyword patterns.
      for (size_t k = 0; k < 100; ++k) *rule->add_domain() = domains[r * 100 + k];
    }
    auto* r = new Router();
    if (!r->Init(cfg, nullptr, nullptr, {})) std::abort();
    return r;
  }();
  RunPickRoute(state, *router);
}
BENCHMARK(BM_PickRoute_100RulesOf100Domains);

// Writes the list on first use and sets the asset location to its directory, so code that reads
// the file by its bare name must call this first. The process id keeps parallel runs apart.
const std::string& ListFile() {
  static const std::string path = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("cv-routing-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("ondrix.location.asset", dir.c_str(), 1);
    testing::SiteEntry site{"BIG", Domains(100000, true)};
    const std::string p = (dir / "geosite.dat").string();
    testing::WriteFile(p, testing::GeoSiteBytes({site}));
    return p;
  }();
  return path;
}

// Read, decode and build the matchers of a 100,000-domain list file.
void BM_BuildDomainList100k(benchmark::State& state) {
  ListFile();
  size_t matcher_bytes = 0, heap_bytes = 0, file_bytes = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    auto bytes = ondrix::common::platform::filesystem::ReadAsset("geosite.dat");
    file_bytes = bytes->size();
    auto list = DecodeGeoSiteList(*bytes);
    // clear() alone would keep the capacity, which would then count as heap. The decoded list is
    // still read below, so it must not point into these bytes.
    bytes->clear();
    bytes->shrink_to_fit();
    auto m = DomainMatcher::New(list->entry(0).domain());
    list->Clear();
    // Assigning an error destroys the decoded list. This has to come after New has read the entry
    // and before the second heap reading.
    list = corvane::Fail("released");  // only the matcher stays
    heap_bytes = mallinfo2().uordblks - before;
    matcher_bytes = (*m)->Group().MemoryBytes();
    benchmark::DoNotOptimize(m);
  }
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
  // The divisor must match the domain count used in ListFile; the byte figures are those of the
  // last iteration.
  state.counters["matcher_B_per_domain"] = static_cast<double>(matcher_bytes) / 100000;
  state.counters["heap_B_per_domain"] = static_cast<double>(heap_bytes) / 100000;
}
BENCHMARK(BM_BuildDomainList100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Values must be stored as std::string, since the any_cast in the handwritten benchmark yields
// null for other types. They satisfy all three conditions of the test, so no evaluation stops
// early.
std::unordered_map<std::string, std::any> HttpAttributes() {
  return {{":method", std::string("GET")},
          {":path", std::string("/api/v1/items?page=2")},
          {"host", std::string("shop.example.com")},
          {"user-agent", std::string("curl/7.88.1")},
          {"accept", std::string("*/*")},
          {"content-length", std::string("0")}};
}

void BM_Attribute_Starlark(benchmark::State& state) {
  auto m = AttributeMatcher::New(
      "attrs[':method'] == 'GET' and attrs[':path'].startswith('/api/') and attrs.get('host', "
      "'').endswith('.example.com')");
  if (!m) std::abort();
  const auto attrs = HttpAttributes();
  for (auto _ : state) {
    auto r = (*m)->Match(&attrs);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Attribute_Starlark);

void BM_Attribute_HandWritten(benchmark::State& state) {
  const auto attrs = HttpAttributes();
  // A missing key or a value of another type gives an empty view, so the comparison fails instead
  // of throwing. The view points into attrs, which outlives the loop. Each find builds a temporary
  // std::string from k, and that cost is part of the figure.
  auto get = [&](const char* k) -> std::string_view {
    auto it = attrs.find(k);
    if (it == attrs.end()) return {};
    const auto* s = std::any_cast<std::string>(&it->second);
    return s ? std::string_view(*s) : std::string_view();
  };
  for (auto _ : state) {
    const bool r =
        get(":method") == "GET" && get(":path").starts_with("/api/") && get("host").ends_with(".example.com");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Attribute_HandWritten);

}  // namespace

BENCHMARK_MAIN();
