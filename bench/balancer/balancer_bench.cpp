// The cost of a balanced pick: PickRoute for a rule that names a balancer (random, or latency
// with a selection in place) against the same rule naming its outbound directly, with 2 to 256
// outbounds behind the balancer's prefix (the manager's Select walks its table on each pick).
// No measurement runs: the latency balancer's passes are switched off.
//   cmake --build --preset release --target balancer_bench
//   build/release/bench/balancer/balancer_bench
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/app/router/balancing.h"
#include "engine/app/router/latency_strategy.h"
#include "engine/app/router/router.h"
#include "engine/common/session/session.h"
#include "engine/proxy/blackhole/config.pb.h"
#include "engine/testing/engine_harness.h"

namespace {

namespace proto = ondrix::core::app::router;
namespace session = ondrix::common::session;
using namespace ondrix::app::router;
using namespace std::chrono_literals;

// An engine with `n` discard outbounds tagged bal-0 ... and a few others.
ondrix::testing::Engine& Outbounds(int n) {
  static std::map<int, std::unique_ptr<ondrix::testing::Engine>> engines;
  auto& e = engines[n];
  if (!e) {
    std::vector<ondrix::core::OutboundHandlerConfig> out = {
        ondrix::testing::Outbound("direct", ondrix::core::proxy::blackhole::Config{})};
    for (int i = 0; i < n; ++i)
      out.push_back(ondrix::testing::Outbound("bal-" + std::to_string(i), ondrix::core::proxy::blackhole::Config{}));
    for (int i = 0; i < 4; ++i)
      out.push_back(ondrix::testing::Outbound("other-" + std::to_string(i), ondrix::core::proxy::blackhole::Config{}));
    e = std::make_unique<ondrix::testing::Engine>(ondrix::testing::EngineConfig(out));
  }
  return *e;
}

enum class Kind { Tag, Random, Latency };

void Run(benchmark::State& state, Kind kind) {
  const int n = static_cast<int>(state.range(0));
  auto* ohm = Outbounds(n).instance().GetFeature<ondrix::features::outbound::Manager>().get();
  proto::Config cfg;
  auto* rule = cfg.add_rule();
  rule->add_inbound_tag("corvane");
  if (kind == Kind::Tag) {
    rule->set_tag("bal-0");
  } else {
    auto* b = cfg.add_balancing_rule();
    b->set_tag("b");
    b->add_outbound_selector("bal-");
    b->set_balancing_strategy(kind == Kind::Latency ? proto::BalancingRule::Latency : proto::BalancingRule::Random);
    rule->set_balancing_tag("b");
  }
  BalancerBuilder builder = [](const proto::BalancingRule& r,
                               ondrix::features::outbound::Manager* m) -> corvane::Result<std::shared_ptr<Balancer>> {
    std::vector<std::string> sel(r.outbound_selector().begin(), r.outbound_selector().end());
    if (r.balancing_strategy() != proto::BalancingRule::Latency) return NewBalancer(r, m);
    LatencySettings s;
    s.interval = 120s;
    auto latency = std::make_shared<LatencyStrategy>(m, sel, s);
    latency->SetLaunch([](std::shared_ptr<LatencyStrategy>) {});
    latency->Install({{20000000, "bal-0"}});
    return std::shared_ptr<Balancer>(std::make_shared<StrategyBalancer>(sel, latency, m));
  };
  Router router;
  if (!router.Init(cfg, nullptr, ohm, builder)) std::abort();

  auto in = std::make_shared<session::Inbound>();
  in->Tag = "corvane";
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = ondrix::common::net::TCPDestination(ondrix::common::net::ParseAddress("192.0.2.1"),
                                                   ondrix::common::net::Port(443));
  ondrix::ctx::Context c = session::ContextWithOutbound(session::ContextWithInbound(ondrix::ctx::Background(), in), ob);

  boost::asio::io_context io;
  size_t ok = 0, picks = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          auto r = co_await router.PickRoute(c);
          ok += r.has_value();
          ++picks;
          benchmark::DoNotOptimize(r);
        }
      },
      boost::asio::detached);
  io.run();
  state.counters["decided"] = static_cast<double>(ok) / static_cast<double>(std::max<size_t>(picks, 1));
}

void BM_PickRoute_Tag(benchmark::State& state) { Run(state, Kind::Tag); }
void BM_PickRoute_RandomBalancer(benchmark::State& state) { Run(state, Kind::Random); }
void BM_PickRoute_LatencyBalancer(benchmark::State& state) { Run(state, Kind::Latency); }
// Alternated per size, so that the machine's load drifts over all three alike.
BENCHMARK(BM_PickRoute_Tag)->Arg(2)->Arg(16)->Arg(256);
BENCHMARK(BM_PickRoute_RandomBalancer)->Arg(2)->Arg(16)->Arg(256);
BENCHMARK(BM_PickRoute_LatencyBalancer)->Arg(2)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
