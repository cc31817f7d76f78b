// Route selection over real routing contexts: strategies, balancer references, asset files.
#include "engine/app/router/router.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/app/router/geodata.h"
#include "engine/app/router/testing/geo_assets.h"
#include "engine/app/router/testing/router_fixture.h"
#include "engine/common/common.h"
#include "engine/common/platform/filesystem/asset.h"
#include "engine/features/dns/localdns/client.h"

namespace ondrix::app::router {
namespace {

using testing::Flow;
using testing::MakeCIDR;
using testing::MakeDomain;
using testing::RunAwait;

proto::RoutingRule DomainRule(const char* tag, proto::Domain::Type t, const char* value) {
  proto::RoutingRule r;
  r.set_tag(tag);
  *r.add_domain() = MakeDomain(t, value);
  return r;
}

proto::RoutingRule CidrRule(const char* tag, std::initializer_list<const char*> cidrs) {
  proto::RoutingRule r;
  r.set_tag(tag);
  for (const char* c : cidrs) *r.add_cidr() = MakeCIDR(c);
  return r;
}

// The test and the router share one fake DNS client, so a test can count the lookups the router
// made.
struct Built {
  std::shared_ptr<testing::FakeDns> dns = std::make_shared<testing::FakeDns>();
  Router router;
};

// Builds a router over two known names. The default builder is empty, so a configuration with a
// balancing rule needs one passed in, or Init fails. "a.test" answers in both address families,
// which lets a test match on either.
std::unique_ptr<Built> Make(proto::Config config, const BalancerBuilder& builder = {}) {
  auto b = std::make_unique<Built>();
  b->dns->answers["a.test"] = {"10.1.1.1", "2001:db8::1"};
  b->dns->answers["public.test"] = {"203.0.113.7"};
  auto r = b->router.Init(config, b->dns, nullptr, builder);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return b;
}

// The Context is taken by value, so the DNS client and the lookupTried mark set during a pick stay
// in the copy. The outbound record is shared with the caller's Context, so resolved addresses do
// show up there afterwards. Errors come back as text with an "error: " prefix, which lets one
// string comparison cover both outcomes.
std::string Pick(Router& router, Context c) {
  auto r = RunAwait(router.PickRoute(c));
  if (!r) return "error: " + r.error().text();
  return *r;
}

TEST(Router, FirstMatchingRuleWinsElseNoDecision) {
  proto::Config cfg;
  *cfg.add_rule() = DomainRule("blocked", proto::Domain::Full, "ads.example.com");
  *cfg.add_rule() = DomainRule("proxy", proto::Domain::Domain_, "example.com");
  *cfg.add_rule() = CidrRule("lan", {"192.168.0.0/16"});
  auto b = Make(cfg);
  // This host also falls under the "proxy" rule for example.com; "blocked" wins only because it
  // comes first.
  EXPECT_EQ(Pick(b->router, Flow("ads.example.com", 443)), "blocked");
  EXPECT_EQ(Pick(b->router, Flow("www.example.com", 443)), "proxy");
  EXPECT_EQ(Pick(b->router, Flow("192.168.1.2", 22)), "lan");
  // A named variable is needed here, since this PickRoute overload takes the Context by reference.
  Context other = Flow("other.org", 443);
  auto none = RunAwait(b->router.PickRoute(other));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(common::ErrNoClue()));
  EXPECT_EQ(none.error().text(), "not enough information for making a decision");
  // The "lan" address rule was reached with a domain target, yet without a strategy that allows
  // lookups nothing was resolved.
  EXPECT_EQ(b->dns->lookups, 0);
}

TEST(Router, DomainStrategies) {
  testing::LogCapture log;
  const struct {
    proto::Config::DomainStrategy strategy;
    const char* want;
    int lookups;
  } cases[] = {
      {proto::Config::AsIs, "error: not enough information for making a decision", 0},
      {proto::Config::UseIp, "error: not enough information for making a decision", 0},
      {proto::Config::IpIfNonMatch, "private", 1},
      {proto::Config::IpOnDemand, "private", 1},
  };
  for (const auto& c : cases) {
    proto::Config cfg;
    cfg.set_domain_strategy(c.strategy);
    *cfg.add_rule() = DomainRule("direct", proto::Domain::Domain_, "cn");
    *cfg.add_rule() = CidrRule("private", {"10.0.0.0/8"});
    auto b = Make(cfg);
    Context flow = Flow("a.test", 443);
    EXPECT_EQ(Pick(b->router, flow), c.want) << c.strategy;
    EXPECT_EQ(b->dns->lookups, c.lookups) << c.strategy;
    // An IP target is never resolved, whatever the strategy.
    EXPECT_EQ(Pick(b->router, Flow("10.9.9.9", 443)), "private");
    // The count is unchanged from the domain pick before, so the IP target added no lookup.
    EXPECT_EQ(b->dns->lookups, c.lookups);
  }
}

TEST(Router, OnDemandResolvesOnceAndReusesTheAnswer) {
  proto::Config cfg;
  cfg.set_domain_strategy(proto::Config::IpOnDemand);
  *cfg.add_rule() = CidrRule("first", {"172.16.0.0/12"});
  *cfg.add_rule() = DomainRule("never-reached-domain", proto::Domain::Full, "zzz");
  *cfg.add_rule() = CidrRule("second", {"198.18.0.0/15"});
  *cfg.add_rule() = CidrRule("third", {"2001:db8::/32"});
  auto b = Make(cfg);
  Context flow = Flow("a.test", 443);
  EXPECT_EQ(Pick(b->router, flow), "third");
  EXPECT_EQ(b->dns->lookups, 1);
  // Both answers are kept, in the order the client gave them.
  ASSERT_EQ(flow.Outbound->ResolvedIPs.size(), 2u);
  EXPECT_EQ(flow.Outbound->ResolvedIPs[0].String(), "10.1.1.1");

  // A domain that does not resolve is logged once and leaves the IP rules without IPs.
  testing::LogCapture log;
  Context bad = Flow("nx.test", 443);
  EXPECT_TRUE(Pick(b->router, bad).starts_with("error: not enough information"));
  // Three address rules wanted addresses for this name, but the total rose only from 1 to 2,
  // because lookupTried stops a retry after a failure.
  EXPECT_EQ(b->dns->lookups, 2);
  EXPECT_TRUE(log.Has("app/router: resolve ip for nx.test > empty response"));

  // Answers already in the outbound record are used as they are.
  Context known = Flow("b.test", 443);
  known.Outbound->ResolvedIPs = {common::net::ParseAddress("198.18.0.1")};
  EXPECT_EQ(Pick(b->router, known), "second");
  EXPECT_EQ(b->dns->lookups, 2);
}

TEST(Router, IpIfNonMatchSecondPassOnlyForDomains) {
  proto::Config cfg;
  cfg.set_domain_strategy(proto::Config::IpIfNonMatch);
  *cfg.add_rule() = CidrRule("public", {"203.0.113.0/24"});
  *cfg.add_rule() = DomainRule("named", proto::Domain::Plain, "public");
  auto b = Make(cfg);
  // The first pass matches by name; no resolution at all.
  EXPECT_EQ(Pick(b->router, Flow("public.test", 443)), "named");
  EXPECT_EQ(b->dns->lookups, 0);
  Context other = Flow("a.test", 80);
  EXPECT_TRUE(Pick(b->router, other).starts_with("error: "));
  EXPECT_EQ(b->dns->lookups, 1);
}

// Stands in for a real balancer with a fixed answer. An empty tag makes the pick fail, which shows
// how PickRoute passes on a balancer's error.
class FixedBalancer final : public Balancer {
 public:
  explicit FixedBalancer(std::string tag) : tag_(std::move(tag)) {}
  corvane::Result<std::string> PickOutbound() override {
    if (tag_.empty()) return corvane::Fail("no outbound selected");
    return tag_;
  }

 private:
  std::string tag_;
};

TEST(Router, BalancerReferences) {
  BalancerBuilder builder = [](const proto::BalancingRule& rule,
                               features::outbound::Manager*) -> corvane::Result<std::shared_ptr<Balancer>> {
    // The first selector serves as the outbound tag, so the picked string reveals which balancing
    // rule built the balancer.
    return std::shared_ptr<Balancer>(
        std::make_shared<FixedBalancer>(rule.outbound_selector_size() ? rule.outbound_selector(0) : ""));
  };
  proto::Config cfg;
  auto* bal = cfg.add_balancing_rule();
  bal->set_tag("b1"), bal->add_outbound_selector("first");
  bal = cfg.add_balancing_rule();
  bal->set_tag("b1"), bal->add_outbound_selector("later");  // replaces the first with that tag
  // Without a selector the builder passes an empty tag, so this balancer builds well and fails
  // only when picked.
  cfg.add_balancing_rule()->set_tag("empty");
  proto::RoutingRule r = DomainRule("", proto::Domain::Domain_, "b.test");
  // Tag and balancing tag share one oneof, so setting this one clears the empty tag given to
  // DomainRule and Init takes the balancer branch.
  r.set_balancing_tag("b1");
  *cfg.add_rule() = r;
  r = DomainRule("", proto::Domain::Domain_, "e.test");
  r.set_balancing_tag("empty");
  *cfg.add_rule() = r;
  auto b = Make(cfg, builder);
  EXPECT_EQ(Pick(b->router, Flow("x.b.test", 443)), "later");
  // The error is the balancer's own, not ErrNoClue: a rule did match, and later rules are not
  // tried when its balancer fails.
  EXPECT_EQ(Pick(b->router, Flow("e.test", 443)), "error: no outbound selected");

  proto::Config missing;
  r = DomainRule("", proto::Domain::Domain_, "b.test");
  r.set_balancing_tag("nope");
  *missing.add_rule() = r;
  Router router;
  // A dangling balancer reference is caught while building, before any flow is routed.
  auto err = router.Init(missing, nullptr, nullptr, builder);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "ondrix/app/router: balancer nope not found");

  Router no_builder;
  // The configuration holds balancing rules, so an empty builder fails Init in its first loop,
  // before a rule is read.
  EXPECT_FALSE(no_builder.Init(cfg, nullptr, nullptr, BalancerBuilder{}).has_value());
}

TEST(Router, PicksFromTheFlowsSessionContext) {
  proto::Config cfg;
  proto::RoutingRule r;
  r.set_tag("by-app");
  r.add_application("curl");
  r.add_networks(core::common::net::TCP);
  *cfg.add_rule() = r;
  auto b = Make(cfg);
  Context records = Flow("example.org", 443);
  // The rule lists only "curl", so one match among the flow's program names is enough.
  records.Content->Application = {"curl", "bash"};
  // Each call wraps the context before it, so the last one carries all three records. This goes
  // through the overload that flow handlers use, which reads them back out.
  ctx::Context c = ctx::Background();
  c = common::session::ContextWithInbound(c, records.Inbound);
  c = common::session::ContextWithOutbound(c, records.Outbound);
  c = common::session::ContextWithContent(c, records.Content);
  auto tag = RunAwait(b->router.PickRoute(c));
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(*tag, "by-app");
  EXPECT_FALSE(RunAwait(b->router.PickRoute(ctx::Background())).has_value());  // no records at all
}

// Flow handlers name a flow's owner before dispatching it only when some rule asks for programs.
TEST(Router, UsesApplicationOnlyWhenARuleNamesPrograms) {
  proto::RoutingRule by_app;
  by_app.set_tag("by-app");
  by_app.add_application("curl");
  struct Case {
    const char* name;
    std::vector<proto::RoutingRule> rules;
    bool uses;
  } cases[] = {
      {"no rules", {}, false},
      {"domain and address rules",
       {DomainRule("a", proto::Domain::Full, "a.test"), CidrRule("b", {"10.0.0.0/8"})},
       false},
      {"one program rule among others", {DomainRule("a", proto::Domain::Full, "a.test"), by_app}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Config cfg;
    for (const auto& r : c.rules) *cfg.add_rule() = r;
    auto b = Make(cfg);
    EXPECT_EQ(b->router.UsesApplication(), c.uses);
  }
  // A router built again from other rules forgets the earlier ones.
  proto::Config with_app;
  *with_app.add_rule() = by_app;
  auto b = Make(with_app);
  // Init runs on the same router, so this covers the reset of uses_application_. No balancing rule
  // is present, so the default builder is not called.
  ASSERT_TRUE(b->router.Init(proto::Config{}, b->dns, nullptr).has_value());
  EXPECT_FALSE(b->router.UsesApplication());
}

// The system resolver as the DNS client: "localhost" resolves through /etc/hosts.
TEST(Router, OnDemandWithTheSystemResolver) {
  proto::Config cfg;
  cfg.set_domain_strategy(proto::Config::IpOnDemand);
  *cfg.add_rule() = CidrRule("loopback", {"127.0.0.0/8", "::1/128"});
  Router router;
  ASSERT_TRUE(router.Init(cfg, std::make_shared<features::dns::localdns::Client>(), nullptr, {}).has_value());
  Context flow = Flow("localhost", 80);
  EXPECT_EQ(Pick(router, flow), "loopback");
  EXPECT_FALSE(flow.Outbound->ResolvedIPs.empty());
}

// One built router serves flows on several loops at once; the rules are read without locks.
TEST(Router, ConcurrentPicksOnSeveralThreads) {
  proto::Config cfg;
  *cfg.add_rule() = DomainRule("proxy", proto::Domain::Domain_, "example.com");
  *cfg.add_rule() = CidrRule("lan", {"10.0.0.0/8"});
  proto::RoutingRule attr;
  attr.set_tag("attr");
  // The default value '' keeps the expression defined for flows without the attribute: they
  // compare '' with 'v' and miss.
  attr.set_attributes("attrs.get('k', '') == 'v'");
  *cfg.add_rule() = attr;
  proto::RoutingRule app;
  app.set_tag("app");
  // The question mark stands for one character, so the pattern matches "curl".
  app.add_application("c?rl");
  *cfg.add_rule() = app;
  auto b = Make(cfg);
  // Threads only add up correct picks, and the check runs once after they are joined.
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        Context f = Flow(i % 2 ? "a.example.com" : "10.0.0.9", 443);
        f.Content->Application = {"curl"};
        // The flow also satisfies the "app" rule, and on odd threads "attr" too, yet the domain
        // and address rules come first and decide.
        if (t % 2) f.Content->SetAttribute("k", std::string("v"));
        const std::string want = i % 2 ? "proxy" : "lan";
        right += Pick(b->router, f) == want;
        Context other = Flow("other.org", 443);
        if (t % 2) other.Content->SetAttribute("k", std::string("v"));
        other.Content->Application = {"curl"};
        // "other.org" passes the first two rules. Odd threads carry k=v and stop at "attr"; even
        // threads miss it and fall through to "app".
        right += Pick(b->router, other) == (t % 2 ? "attr" : "app");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads make 300 rounds of two picks each, 2400 in all.
  EXPECT_EQ(right.load(), 4 * 300 * 2);
}

// Gives each test its own asset directory and points the asset lookup at it through the
// environment. The process id in the name keeps test processes running side by side apart.
class AssetRules : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("cv-assets-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    setenv("ondrix.location.asset", dir_.c_str(), 1);
  }
  void TearDown() override {
    // The variable is process-wide, so it is cleared here to keep later tests from looking in a
    // removed directory.
    unsetenv("ondrix.location.asset");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

// A rule set built from real asset files, read the way the configuration document reads them.
TEST_F(AssetRules, RuleSetOverAssetFiles) {
  using testing::SiteEntry;
  testing::WriteFile(
      (dir_ / "geosite.dat").string(),
      testing::GeoSiteBytes({
          SiteEntry{"ADS",
                    {MakeDomain(proto::Domain::Domain_, "doubleclick.net"),
                     MakeDomain(proto::Domain::Plain, "adservice"), MakeDomain(proto::Domain::Regex, "^ad[0-9]+\\.")}},
          SiteEntry{"CN", {MakeDomain(proto::Domain::Domain_, "cn"), MakeDomain(proto::Domain::Full, "www.baidu.com")}},
      }));
  testing::WriteFile((dir_ / "ranges.dat").string(),
                     testing::GeoIPBytes({{"PRIVATE", {"10.0.0.0/8", "10.1.0.0/16", "192.168.0.0/16", "fc00::/7"}},
                                          {"TEST", {"203.0.113.0/24"}}}));
  auto sites = DecodeGeoSiteList(*common::platform::filesystem::ReadAsset("geosite.dat"));
  auto ips = DecodeGeoIPList(*common::platform::filesystem::ReadAsset("ranges.dat"));
  // The rules below index into both lists, so the test stops here if either file failed to decode.
  ASSERT_TRUE(sites.has_value() && ips.has_value());

  proto::Config cfg;
  auto* block = cfg.add_rule();
  block->set_tag("block");
  *block->mutable_domain() = sites->entry(0).domain();
  auto* direct = cfg.add_rule();
  direct->set_tag("direct");
  *direct->mutable_domain() = sites->entry(1).domain();
  auto* lan = cfg.add_rule();
  lan->set_tag("lan");
  *lan->add_geoip() = ips->entry(0);
  auto b = Make(cfg);
  const struct {
    const char* host;
    const char* want;
  } cases[] = {
      {"stats.doubleclick.net", "block"},
      {"pagead.adservice.google.com", "block"},
      {"ad12.example", "block"},
      {"www.gov.cn", "direct"},
      {"www.baidu.com", "direct"},
      {"baidu.com", "error: not enough information for making a decision"},
      {"10.2.0.1", "lan"},
      {"fd00::1", "lan"},
      {"203.0.113.1", "error: not enough information for making a decision"},
  };
  for (const auto& c : cases) EXPECT_EQ(Pick(b->router, Flow(c.host, 443)), c.want) << c.host;
}

TEST_F(AssetRules, CountryRulesOverTheCountryDatabase) {
  const std::string path = (dir_ / "geo.mmdb").string();
  // The database is generated by a script, so this test needs perl on the host; a failed run stops
  // the test here.
  ASSERT_EQ(std::system(("perl " CORVANE_SOURCE_DIR "/engine/app/router/testdata/make_mmdb.pl " + path).c_str()), 0);
  // Declared before the router that gets a plain pointer to it, so it is destroyed after the
  // router.
  GeoIPDatabase db(path);
  proto::Config cfg;
  // Country rules work on addresses, so "shop.test" can match only if the strategy allows a
  // lookup.
  cfg.set_domain_strategy(proto::Config::IpOnDemand);
  proto::RoutingRule us;
  us.set_tag("us");
  us.add_custom_geoip("US");
  *cfg.add_rule() = us;
  Router router;
  auto dns = std::make_shared<testing::FakeDns>();
  dns->answers["shop.test"] = {"8.8.8.8", "203.0.113.50"};
  ASSERT_TRUE(router.Init(cfg, dns, nullptr, {}, &db).has_value());
  EXPECT_EQ(Pick(router, Flow("203.0.113.9", 443)), "us");
  EXPECT_EQ(Pick(router, Flow("shop.test", 443)), "us");  // the second resolved address
  // The database does not place this address in the US, so the only rule misses.
  EXPECT_TRUE(Pick(router, Flow("198.51.100.9", 443)).starts_with("error: "));

  testing::LogCapture log;
  GeoIPDatabase absent((dir_ / "none.mmdb").string());
  Router broken;
  // A missing database file does not fail Init. It shows at the pick, where the country rule does
  // not match and the failed lookup is logged.
  ASSERT_TRUE(broken.Init(cfg, dns, nullptr, {}, &absent).has_value());
  EXPECT_TRUE(Pick(broken, Flow("203.0.113.9", 443)).starts_with("error: "));
  EXPECT_TRUE(log.Has("app/router: failed to lookup GeoIP > "));
}

}  // namespace
}  // namespace ondrix::app::router
