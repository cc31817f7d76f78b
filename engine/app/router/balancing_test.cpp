// Balancers: the choice rules at fixed clocks with scripted probe results, and balanced flows
// through a whole engine (random spread; the latency balancer settling on the outbound whose
// real server answers first).
#include "engine/app/router/balancing.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <set>

#include "common/stats/proxy_record.h"
#include "engine/app/measure/testing/probe_servers.h"
#include "engine/app/router/latency_strategy.h"
#include "engine/common/ctx/spawn.h"
#include "engine/common/session/session.h"
#include "engine/proxy/blackhole/config.pb.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/testing/engine_harness.h"

namespace ondrix::app::router {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace session = common::session;
namespace proto = ::ondrix::core::app::router;
using namespace std::chrono_literals;
using measure::testing::Redirected;
using ondrix::testing::Engine;
using ondrix::testing::EngineConfig;
using ondrix::testing::LogCapture;
using ondrix::testing::Outbound;
using TimePoint = LatencyStrategy::Clock::time_point;

// Nanoseconds in a millisecond; the Server latencies in these tables are in nanoseconds.
constexpr int64_t kMs = 1000000;

// With a tolerance of 300 ms and the selected server at 500 ms, a rival must measure below 200 ms
// to take over: exactly 200 ms keeps the selection, one nanosecond less switches. The tolerance
// protects a selected server that is still in the list; once it has gone, the fastest one wins,
// even at 700 ms.
TEST(SelectServer, FirstPassTakesTheFastestThenOnlyAClearlyFasterOne) {
  const std::vector<Server> previous = {{100 * kMs, "a"}, {200 * kMs, "b"}};
  const Server cur{500 * kMs, "cur"};
  struct Case {
    const char* what;
    std::vector<Server> previous;
    std::optional<Server> selected;
    std::vector<Server> sorted;
    // Empty when nothing should be selected.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"first pass", {}, std::nullopt, {{10 * kMs, "x"}, {20 * kMs, "y"}}, "x"},
      {"first pass, nothing measured", {}, std::nullopt, {}, std::nullopt},
      {"empty new list keeps the selection", previous, cur, {}, "cur"},
      {"fastest 250 ms against 500 ms - 300 ms keeps", previous, cur, {{250 * kMs, "f"}, {500 * kMs, "cur"}}, "cur"},
      {"fastest exactly 200 ms keeps (strictly less)", previous, cur, {{200 * kMs, "f"}, {500 * kMs, "cur"}}, "cur"},
      {"fastest 199.999999 ms switches", previous, cur, {{200 * kMs - 1, "f"}, {500 * kMs, "cur"}}, "f"},
      {"fastest 150 ms switches", previous, cur, {{150 * kMs, "f"}, {500 * kMs, "cur"}}, "f"},
      {"the selected one is still fastest", previous, cur, {{500 * kMs, "cur"}, {900 * kMs, "f"}}, "cur"},
      {"selected outbound gone: the fastest", previous, cur, {{700 * kMs, "f"}, {800 * kMs, "g"}}, "f"},
  };
  for (const Case& c : cases) {
    auto got = SelectServer(c.previous, c.selected, c.sorted, 300ms);
    // This has to stop the test on a mismatch: below it got and want are both set or both empty,
    // so *c.want may be read whenever got holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->tag, *c.want) << c.what;
    }
  }
  // The selection carries the new latency of the kept server.
  EXPECT_EQ(SelectServer(previous, cur, {{250 * kMs, "f"}, {450 * kMs, "cur"}}, 300ms)->latency, 450 * kMs);
}

// Units differ between the rule's fields: interval, delay and timeout are taken as seconds,
// tolerance as milliseconds, so 300 there means 300 ms and not five minutes.
TEST(LatencySettings, FromTheRule) {
  proto::BalancingRule r;
  r.set_total_measures(0);
  r.set_interval(120);
  r.set_delay(1);
  r.set_timeout(5);
  r.set_tolerance(300);
  r.set_probe_target("tls:www.example.org:443");
  r.set_probe_content("HEAD / HTTP/1.1\r\n\r\n");
  LatencySettings s = LatencySettingsFrom(r);
  EXPECT_EQ(s.totalMeasures, 1u);  // 0 would divide by zero
  EXPECT_EQ(s.interval, 120s);
  EXPECT_EQ(s.delay, 1s);
  EXPECT_EQ(s.timeout, 5s);
  EXPECT_EQ(s.tolerance, 300ms);
  EXPECT_EQ(s.target, "tls:www.example.org:443");
  r.set_total_measures(3);
  EXPECT_EQ(LatencySettingsFrom(r).totalMeasures, 3u);
}

TEST(RandomStrategy, SpreadsOverTheTags) {
  RandomStrategy s;
  EXPECT_EQ(s.PickOutbound({"only"}), "only");
  std::map<std::string, int> count;
  const std::vector<std::string> tags = {"a", "b", "c"};
  for (int i = 0; i < 30000; ++i) ++count[s.PickOutbound(tags)];
  // A tag that was never drawn has no entry in the map and would slip past the loop below, so the
  // number of entries is checked first. The loop's bounds lie about twelve standard deviations
  // from the mean, which makes a failure by chance practically impossible.
  ASSERT_EQ(count.size(), 3u);
  // 10,000 each on average, with a standard deviation of about 82.
  for (const auto& [tag, n] : count) EXPECT_TRUE(n > 9000 && n < 11000) << tag << ": " << n;
}

// An engine whose outbounds are discard outbounds with the given tags (the manager is real).
class Outbounds {
 public:
  explicit Outbounds(const std::vector<std::string>& tags) : e_(Config(tags)) {}
  // The pointer is borrowed from the engine, so this object must outlive the balancers and
  // strategies that are given it. The tests declare it first for that to hold.
  features::outbound::Manager* manager() { return e_.instance().GetFeature<features::outbound::Manager>().get(); }
  bool ok() const { return e_.ok(); }

 private:
  // Static because it runs in the initialiser of e_, before the object is fully constructed.
  static ::ondrix::core::Config Config(const std::vector<std::string>& tags) {
    std::vector<::ondrix::core::OutboundHandlerConfig> out;
    for (const auto& t : tags) out.push_back(Outbound(t, ::ondrix::core::proxy::blackhole::Config{}));
    return EngineConfig(out);
  }
  Engine e_;
};

TEST(StrategyBalancer, PicksAmongTheTagsItsPrefixesSelect) {
  // "a-proxy" contains the prefix without starting with it, and "proxy" equals it: the first must
  // be left out, the second selected.
  Outbounds o({"direct", "proxy", "proxy-a", "proxy-b", "a-proxy"});
  ASSERT_TRUE(o.ok());
  StrategyBalancer b({"proxy"}, std::make_shared<RandomStrategy>(), o.manager());
  std::set<std::string> seen;
  // With three tags, the chance that 300 draws miss a given one is (2/3)^300, so the set of seen
  // tags is reliably complete.
  for (int i = 0; i < 300; ++i) seen.insert(*b.PickOutbound());
  EXPECT_EQ(seen, (std::set<std::string>{"proxy", "proxy-a", "proxy-b"}));
  // Picks follow the manager when a handler goes away.
  ASSERT_TRUE(o.manager()->RemoveHandler(ctx::Background(), "proxy-b").has_value());
  // The first round left a stored Selection in b. The removal moved the manager's generation, so
  // the same balancer has to select again; if it reused its list, "proxy-b" would turn up here.
  seen.clear();
  for (int i = 0; i < 300; ++i) seen.insert(*b.PickOutbound());
  EXPECT_EQ(seen, (std::set<std::string>{"proxy", "proxy-a"}));

  StrategyBalancer single({"a-"}, std::make_shared<RandomStrategy>(), o.manager());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*single.PickOutbound(), "a-proxy");

  StrategyBalancer none({"nothing"}, std::make_shared<RandomStrategy>(), o.manager());
  auto r = none.PickOutbound();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "ondrix/app/router: no available outbounds selected");

  // Breaks the rule that a strategy returns one of its tags, to reach the balancer's own check of
  // the answer.
  struct Empty final : BalancingStrategy {
    std::string PickOutbound(const std::vector<std::string>&) override { return ""; }
  };
  auto empty = StrategyBalancer({"proxy"}, std::make_shared<Empty>(), o.manager()).PickOutbound();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "ondrix/app/router: balancing strategy returns empty tag");
}

// A latency strategy at a clock the test moves, whose passes are only counted.
struct Scripted {
  // The starting point lies further from the clock's epoch than the longest interval used with it,
  // 60 s.
  TimePoint now = TimePoint{} + 1000s;
  int launched = 0;
  std::shared_ptr<LatencyStrategy> s;

  // Replacing the launch function means that a pass the strategy starts does no work and counts as
  // running until the test calls PassEnded. Both lambdas capture this, so a Scripted must stay
  // where it was built and the strategy must not be used after it is gone.
  Scripted(features::outbound::Manager* ohm, LatencySettings settings) {
    s = std::make_shared<LatencyStrategy>(ohm, std::vector<std::string>{"lat-"}, std::move(settings));
    s->SetClock([this] { return now; });
    s->SetLaunch([this](std::shared_ptr<LatencyStrategy>) { ++launched; });
  }
};

// The 2 s timeout reappears in the expected averages: a probe without an answer counts as 2000 ms.
LatencySettings Settings(Nanos interval, Nanos tolerance = 300ms) {
  LatencySettings s;
  s.totalMeasures = 1;
  s.interval = interval;
  s.timeout = 2s;
  s.tolerance = tolerance;
  s.target = "tcp:probe.test:80";
  s.content = "HEAD / HTTP/1.1\r\n\r\n";
  return s;
}

// No manager is needed, since nothing is measured: Install supplies the result that a pass would
// have produced. Before it, picks come from the tags passed in; after it, from the installed
// servers, fastest first.
TEST(LatencyStrategy, RandomUntilTheFirstPassThenTheSelection) {
  Scripted t(nullptr, Settings(60s));
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(t.s->PickOutbound({"x", "y", "z"}));
  EXPECT_EQ(seen, (std::set<std::string>{"x", "y", "z"}));
  EXPECT_EQ(t.launched, 0);  // picks before the first pass start none

  t.s->Install({{20 * kMs, "lat-b"}, {30 * kMs, "lat-a"}});
  // The given list is not consulted once a selection exists.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t.s->PickOutbound({"x", "y"}), "lat-b");
}

// In the 60 s case, counted from the first pick, a pass starts at 0 s and blocks another at 70 s
// until it ends; the second then starts at 70 s. The interval runs from that start, not from the
// end of the pass, so a pick at 130 s starts nothing and one a nanosecond later starts the third.
// The comparison is strict for an interval of 0 too, which is why its later steps move the clock
// by 1 ns.
TEST(LatencyStrategy, PassesAtMostOncePerIntervalAndNeverTwoAtOnce) {
  struct Step {
    const char* what;
    // Added to the clock before this pick, so it is relative to the previous step and not to the
    // start of the case.
    Nanos advance;
    bool endPass;  // the running pass completes before the pick
    int launched;  // passes started so far
  };
  struct Case {
    Nanos interval;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {60s,
       {
           // The first pass never set the time of the last one, so the first pick starts one.
           {"first pick after the first pass", 0s, false, 1},
           {"while it runs", 70s, false, 1},
           {"it ended, 70 s after it started", 0s, true, 2},
           {"30 s later", 30s, true, 2},
           {"exactly the interval after the last start", 30s, true, 2},
           {"just past the interval", 1ns, true, 3},
       }},
      {0s,
       {
           {"every pick", 0s, false, 1},
           {"but one at a time", 1s, false, 1},
           {"and the next when it ended", 1ns, true, 2},
           {"again", 1ns, true, 3},
       }},
  };
  for (const Case& c : cases) {
    Scripted t(nullptr, Settings(c.interval));
    t.s->Install({{20 * kMs, "lat-a"}});
    for (const Step& step : c.steps) {
      t.now += step.advance;
      // The pass has to end before the pick, because the pick is what decides whether another may
      // start.
      if (step.endPass) t.s->PassEnded();
      EXPECT_EQ(t.s->PickOutbound({"lat-a"}), "lat-a") << step.what;
      EXPECT_EQ(t.launched, step.launched) << "interval " << c.interval.count() << "ns: " << step.what;
    }
    t.s->Close();
    // The other conditions for a new pass are met on purpose: 1000 s exceed both intervals, and
    // PassEnded leaves none running. Only the earlier Close can hold the launch back.
    t.now += 1000s;
    t.s->PassEnded();
    t.s->PickOutbound({"lat-a"});
    EXPECT_EQ(t.launched, c.steps.back().launched) << "a pass after Close";
  }
}

// Completes without waiting, so a scripted latency of two seconds costs the test no time. The
// duration is taken by value because the coroutine may run after the probe function that called it
// has returned.
asio::awaitable<Nanos> Answer(Nanos d) { co_return d; }

// Probe results by outbound tag, taken in order; an outbound with none left never answers.
using Script = std::map<std::string, std::deque<int64_t>>;  // nanoseconds

// Runs one whole pass on the measuring loop and blocks until it has finished, so the caller can
// inspect the result at once. It must not be called from that loop, which could then never
// complete the pass. The probe function stays installed in the strategy afterwards, hence the
// shared ownership of the script.
void RunPass(const std::shared_ptr<LatencyStrategy>& s, std::shared_ptr<Script> script) {
  s->SetProbe([script](ctx::Context, std::shared_ptr<features::outbound::Handler> h, measure::ProbeTarget, std::string,
                       Nanos timeout) {
    // Indexing creates an empty queue for a tag the script does not mention; such an outbound then
    // takes the same path as one whose answers are used up, and reports the full timeout.
    auto& q = (*script)[h->Tag()];
    Nanos d = timeout;
    if (!q.empty()) {
      d = Nanos(q.front());
      q.pop_front();
    }
    return Answer(d);
  });
  std::promise<void> done;
  // The callback refers to a local promise, which is valid because this function waits for it
  // before returning.
  ctx::Spawn(ctx::Background(), measure::MeasureLoop(), s->RunPass(ctx::Background()),
             [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().get();
}

TEST(LatencyStrategy, PassesAverageSortAndSwitchOnlyBeyondTheTolerance) {
  Outbounds o({"direct", "lat-a", "lat-b", "other"});
  ASSERT_TRUE(o.ok());
  LatencySettings settings = Settings(60s);
  settings.totalMeasures = 2;
  // One strategy goes through the whole table, so each pass starts from the selection the previous
  // one left, and the order of the rows matters.
  auto s = std::make_shared<LatencyStrategy>(o.manager(), std::vector<std::string>{"lat-"}, settings);
  struct Pass {
    const char* what;
    Script script;
    std::string selected;
    std::vector<Server> servers;
  };
  // Two probes per outbound are averaged: 500 ms and 500 ms plus 1 ns give 500 ms after
  // truncation. The tolerance is set against the selected outbound's new average, not its old one.
  // In the fourth pass lat-b, selected at 150 ms, rises to 2000 ms, so lat-a wins with 400 ms,
  // below 1700 ms. In the last, lat-a averages (400 + 2000) / 2 = 1200 ms, and lat-b at 100 ms is
  // below 900 ms.
  const std::vector<Pass> passes = {
      {"first pass: the fastest; averages truncate to whole nanoseconds",
       {{"lat-a", {500 * kMs, 500 * kMs + 1}}, {"lat-b", {600 * kMs, 600 * kMs}}},
       "lat-a",
       {{500 * kMs, "lat-a"}, {600 * kMs, "lat-b"}}},
      {"250 ms against 500 ms keeps",
       {{"lat-a", {500 * kMs, 500 * kMs}}, {"lat-b", {250 * kMs, 250 * kMs}}},
       "lat-a",
       {{250 * kMs, "lat-b"}, {500 * kMs, "lat-a"}}},
      {"150 ms against 500 ms switches",
       {{"lat-a", {500 * kMs, 500 * kMs}}, {"lat-b", {100 * kMs, 200 * kMs}}},
       "lat-b",
       {{150 * kMs, "lat-b"}, {500 * kMs, "lat-a"}}},
      {"a dead outbound averages the timeout",
       {{"lat-a", {400 * kMs, 400 * kMs}}},
       "lat-a",
       {{400 * kMs, "lat-a"}, {2000 * kMs, "lat-b"}}},
      {"one failed probe of two counts the timeout",
       {{"lat-a", {400 * kMs}}, {"lat-b", {100 * kMs, 100 * kMs}}},
       "lat-b",
       {{100 * kMs, "lat-b"}, {1200 * kMs, "lat-a"}}},
  };
  for (const Pass& p : passes) {
    // The pass works on a copy of the script, since the probes remove the answers they use.
    RunPass(s, std::make_shared<Script>(p.script));
    ASSERT_TRUE(s->Selected().has_value()) << p.what;
    EXPECT_EQ(s->Selected()->tag, p.selected) << p.what;
    EXPECT_EQ(s->Servers(), p.servers) << p.what;
  }
}

TEST(LatencyStrategy, BadTargetsAndEmptySelectionsKeepServing) {
  Outbounds o({"direct", "lat-a", "lat-b"});
  ASSERT_TRUE(o.ok());
  LogCapture log;
  // The targets fail in different ways: no network in front, a network that is not accepted, and
  // one part too many.
  for (const char* target : {"probe.test:443", "quic:probe.test:443", "tls:probe.test:443:9"}) {
    LatencySettings settings = Settings(60s);
    settings.target = target;
    auto s = std::make_shared<LatencyStrategy>(o.manager(), std::vector<std::string>{"lat-"}, settings);
    // The script does hold an answer for lat-a, so a missing selection can only come from the
    // target.
    RunPass(s, std::make_shared<Script>(Script{{"lat-a", {1 * kMs}}}));
    EXPECT_FALSE(s->Selected().has_value()) << target;
    EXPECT_NE(s->PickOutbound({"lat-a", "lat-b"}), "") << target;  // still random picks
  }
  EXPECT_EQ(log.Count("invalid target in latency balancer"), 3u) << log.All();

  // A selection stays when a later pass finds nothing to measure.
  auto s = std::make_shared<LatencyStrategy>(o.manager(), std::vector<std::string>{"lat-"}, Settings(60s));
  RunPass(s, std::make_shared<Script>(Script{{"lat-a", {5 * kMs}}, {"lat-b", {9 * kMs}}}));
  ASSERT_EQ(s->Selected()->tag, "lat-a");
  // No tag starts with "none-", so the pass has nothing to measure. Install first gives the
  // strategy a selection, which must survive that pass.
  auto gone = std::make_shared<LatencyStrategy>(o.manager(), std::vector<std::string>{"none-"}, Settings(60s));
  gone->Install({{5 * kMs, "lat-a"}});
  RunPass(gone, std::make_shared<Script>());
  EXPECT_EQ(gone->Selected()->tag, "lat-a");
  EXPECT_TRUE(log.Contains("no outbound to measure")) << log.All();
}

// Close during the wait for the first pass ends it: when Close returns, no pass ran or runs.
TEST(LatencyStrategy, CloseEndsTheWaitForTheFirstPass) {
  Outbounds o({"direct", "lat-a"});
  ASSERT_TRUE(o.ok());
  LogCapture log;
  auto s = std::make_shared<LatencyStrategy>(o.manager(), std::vector<std::string>{"lat-"}, Settings(60s));
  // A plain int is enough, because it is read after Close has returned, when no pass can still be
  // running.
  int probes = 0;
  s->SetProbe(
      [&probes](ctx::Context, std::shared_ptr<features::outbound::Handler>, measure::ProbeTarget, std::string, Nanos) {
        ++probes;
        return Answer(1ms);
      });
  s->Start();
  s->Close();
  EXPECT_FALSE(log.Contains("new latency balancer")) << log.All();
  EXPECT_EQ(probes, 0);
  EXPECT_FALSE(s->Selected().has_value());
}

// --- Balanced flows through a whole engine --------------------------------------------------

struct Flow {
  ctx::Context c;
  // Shared with the context, so that Request can read the outbound's tag from it once the flow is
  // over.
  std::shared_ptr<corvane::stats::ProxyRecord> record = std::make_shared<corvane::stats::ProxyRecord>();
  Flow() {
    auto inbound = std::make_shared<session::Inbound>();
    inbound->Tag = "corvane";
    auto content = std::make_shared<session::Content>();
    content->Network = "tcp";
    c = session::ContextWithID(ctx::Background(), session::NewID());
    c = session::ContextWithInbound(c, inbound);
    c = session::ContextWithContent(c, content);
    c = session::ContextWithProxyRecord(c, record);
  }
};

// One HTTP request through the engine to 192.0.2.80:80 (a rule sends it to the balancer); the
// answer's status line, and the outbound that carried it.
std::pair<std::string, std::string> Request(Engine& e) {
  Flow f;
  // The lambda's captures live until the end of this statement, and the coroutine reads them
  // through the lambda. That is long enough because Run hands back the finished string.
  std::string got = e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = Dial(f.c, e.instance(), net::TCPDestination(net::ParseAddress("192.0.2.80"), net::Port(80)));
    if (!conn) co_return "dial failed: " + conn.error().text();
    const std::string_view req = "GET / HTTP/1.1\r\nHost: probe.test\r\n\r\n";
    co_await (*conn)->Write(std::as_bytes(std::span(req)));
    std::string answer;
    std::byte chunk[256];
    while (answer.find("\r\n") == std::string::npos) {
      auto r = co_await (*conn)->Read(chunk);
      // The bytes are kept before the error is looked at, so data that arrives together with the
      // end of the stream is not lost.
      answer.append(reinterpret_cast<const char*>(chunk), r.n);
      if (r.err) break;
    }
    (void)(*conn)->Close();
    // If the stream ended without a line break, find gives npos and the whole answer is returned,
    // which makes a failed comparison readable.
    co_return answer.substr(0, answer.find("\r\n"));
  }());
  return {got, f.record->Tag()};
}

::ondrix::core::Config BalancedEngine(const std::vector<::ondrix::core::OutboundHandlerConfig>& outbounds,
                                      const proto::BalancingRule& balancer) {
  proto::Config router;
  *router.add_balancing_rule() = balancer;
  auto* rule = router.add_rule();
  // The rule names the balancer by its tag, so the two tags must be equal; taking it from the
  // balancer keeps them so.
  rule->set_balancing_tag(balancer.tag());
  auto* cidr = rule->add_cidr();
  // The address is given as four raw bytes, 192.0.2.80. The explicit length is needed because the
  // second byte is zero and would otherwise end the string.
  cidr->set_ip(std::string("\xc0\x00\x02\x50", 4));
  // A 32-bit prefix matches this single address, the one Request dials.
  cidr->set_prefix(32);
  auto config = EngineConfig(outbounds);
  *config.add_app() = common::serial::ToTypedMessage(router);
  return config;
}

TEST(BalancerInEngine, RandomBalancerSpreadsFlows) {
  using measure::testing::ProbeServer;
  using measure::testing::Serve;
  ProbeServer a(Serve()), b(Serve());
  ASSERT_TRUE(a.ready() && b.ready());
  proto::BalancingRule rule;
  rule.set_tag("spread");
  rule.add_outbound_selector("web-");
  ::ondrix::core::proxy::blackhole::Config refuse;
  // The discard outbound comes first and is therefore the manager's default. A flow that missed
  // the balancer would go there and get no 200 answer, so it could not pass unnoticed.
  Engine e(
      BalancedEngine({Outbound("block", refuse), Redirected("web-a", a.port()), Redirected("web-b", b.port())}, rule));
  ASSERT_TRUE(e.ok()) << e.error();
  ASSERT_TRUE(e.instance().Start().has_value());
  std::map<std::string, int> used;
  for (int i = 0; i < 24; ++i) {
    auto [status, tag] = Request(e);
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << tag;
    ++used[tag];
  }
  EXPECT_EQ(used.size(), 2u);  // both with probability 1 - 2^-23
  EXPECT_TRUE(used.contains("web-a") && used.contains("web-b"));
  ASSERT_TRUE(e.instance().Close().has_value());
}

// The gap between the servers, about 280 ms, is far wider than the 50 ms tolerance. The first pass
// takes the fast one, and with its average near 20 ms the slow one would need a negative latency
// to replace it, so later passes cannot change the outcome.
TEST(BalancerInEngine, LatencyBalancerSettlesOnTheFasterServer) {
  using measure::testing::ProbeServer;
  using measure::testing::Serve;
  // Each outbound's server answers probes and flows alike, one 20 ms after the request, the
  // other 300 ms.
  ProbeServer fast(Serve().DelayMs(20)), slow(Serve().DelayMs(300));
  ASSERT_TRUE(fast.ready() && slow.ready());
  proto::BalancingRule rule;
  rule.set_tag("fastest");
  rule.add_outbound_selector("lat-");
  rule.set_balancing_strategy(proto::BalancingRule::Latency);
  rule.set_total_measures(2);
  rule.set_interval(1);
  rule.set_delay(0);
  // Ten times the slow server's delay, so its probes count with their real latency and not as
  // timeouts.
  rule.set_timeout(3);
  rule.set_tolerance(50);
  rule.set_probe_target("tcp:probe.test:80");
  rule.set_probe_content("HEAD / HTTP/1.1\r\n\r\n");
  Engine e(BalancedEngine({Outbound("block", ::ondrix::core::proxy::blackhole::Config{}),
                           Redirected("lat-fast", fast.port()), Redirected("lat-slow", slow.port())},
                          rule));
  ASSERT_TRUE(e.ok()) << e.error();
  // Capturing starts before the engine does, so that messages logged during the start are
  // included.
  LogCapture log;
  ASSERT_TRUE(e.instance().Start().has_value());
  // Before the first pass (4 s after the start) flows go to either outbound (random picks;
  // their spread is the random strategy's test).
  for (int i = 0; i < 4; ++i) {
    auto [status, tag] = Request(e);
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << tag;
    EXPECT_TRUE(tag == "lat-fast" || tag == "lat-slow") << tag;
  }
  // Waits at most 400 times 50 ms, or 20 s, and leaves as soon as a selection is logged. That
  // covers the 4 s before the first pass and its probes with room to spare on a slow machine.
  for (int i = 0; i < 400 && !log.Contains("selected outbound: "); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(log.Contains("selected outbound: lat-fast")) << log.All();
  EXPECT_TRUE(
      log.Contains("new latency balancer with totalMeasures 2, interval 1s, delay 0s, timeout 3s, tolerance: 50ms, "
                   "probeTarget tcp:probe.test:80"))
      << log.All();
  // Random picks would put eight flows in a row on lat-fast with a chance of 1 in 256, so this run
  // shows that the selection is in use.
  for (int i = 0; i < 8; ++i) {
    auto [status, tag] = Request(e);
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_EQ(tag, "lat-fast");
  }
  ASSERT_TRUE(e.instance().Close().has_value());
}

}  // namespace
}  // namespace ondrix::app::router
