// The conditions of a rule, each over real routing records.
#include <gtest/gtest.h>

#include "engine/app/router/condition.h"
#include "engine/app/router/testing/geo_assets.h"
#include "engine/app/router/testing/router_fixture.h"

namespace ondrix::app::router {
namespace {

using testing::Flow;
using testing::MakeCIDR;
using testing::MakeDomain;
namespace net = common::net;

// Builds the rule and requires every condition to hold, stopping at the first that fails. It
// resolves nothing, so a condition on target IPs would see just the addresses already in the
// records. The copy of the context is shallow: its records are shared with the caller's.
bool Holds(const proto::RoutingRule& rule, Context c) {
  auto chan = BuildCondition(rule);
  EXPECT_TRUE(chan.has_value()) << chan.error().text();
  for (const auto& cond : chan->Conditions()) {
    if (!cond->Apply(c)) return false;
  }
  return true;
}

// The four kinds of pattern sit in one rule, so a host passes if any of them hits.
TEST(Condition, DomainTypes) {
  proto::RoutingRule rule;
  *rule.add_domain() = MakeDomain(proto::Domain::Domain_, "example.com");
  *rule.add_domain() = MakeDomain(proto::Domain::Plain, "ample");
  *rule.add_domain() = MakeDomain(proto::Domain::Full, "exact.org");
  *rule.add_domain() = MakeDomain(proto::Domain::Regex, "^api[0-9]+\\.");
  const struct {
    const char* host;
    bool match;
  } cases[] = {
      {"example.com", true}, {"a.b.example.com", true}, {"aexample.com", true},  // via the "ample" substring
      {"exact.org", true},   {"www.exact.org", false},  {"api7.test", true},    {"xapi7.test", false},
      {"EXACT.ORG", false},  {"EXAMPLE.NET", false},    {"1.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Holds(rule, Flow(c.host, 443)), c.match) << c.host;

  // Without the substring entry, "aexample.com" must fail: a Domain pattern matches the name
  // itself or a subdomain after a dot.
  proto::RoutingRule only_domain;
  *only_domain.add_domain() = MakeDomain(proto::Domain::Domain_, "example.com");
  EXPECT_FALSE(Holds(only_domain, Flow("aexample.com", 443)));
  EXPECT_FALSE(Holds(only_domain, Flow("Example.com", 443)));
  Context no_outbound = Flow("example.com", 443);
  no_outbound.Outbound.reset();
  EXPECT_FALSE(Holds(only_domain, no_outbound));
  // An unknown network makes the target invalid, so even the exact domain does not match.
  EXPECT_FALSE(Holds(only_domain, Flow("example.com", 443, net::Network::Unknown)));
}

// Each rule must fail to build, and its error text must contain the given fragment. Searching for
// a fragment leaves the remainder of the message, such as the regex library's wording, unchecked.
TEST(Condition, BuildErrors) {
  const struct {
    proto::RoutingRule rule;
    const char* text;
  } cases[] = {
      {[] {
         proto::RoutingRule r;
         *r.add_domain() = MakeDomain(proto::Domain::Regex, "a(b");
         return r;
       }(),
       "app/router: failed to build domain condition > ondrix/app/router: failed to create domain matcher > "},
      {[] {
         // 9 is none of the four known kinds; the number follows the message without a space.
         proto::RoutingRule r;
         *r.add_domain() = MakeDomain(static_cast<proto::Domain::Type>(9), "x");
         return r;
       }(),
       "app/router: failed to build domain condition > ondrix/app/router: unsupported domain type9"},
      {[] {
         proto::RoutingRule r;
         // Five bytes are neither an IPv4 address (4) nor an IPv6 one (16). The bare CIDR is
         // wrapped in a GeoIP first, and the error comes back through that path.
         r.add_cidr()->set_ip("12345");
         return r;
       }(),
       "unexpect ip length: 5"},
      {[] {
         proto::RoutingRule r;
         // A balancing tag adds no condition, so the chain stays empty.
         r.set_balancing_tag("b");
         return r;
       }(),
       "app/router: this rule has no effective fields"},
      {[] {
         proto::RoutingRule r;
         r.set_attributes("attrs[");
         return r;
       }(),
       "app/router: attr rule > attr.star:1:19: "},
      {[] {
         proto::RoutingRule r;
         // The undefined name is the first thing in the expression, hence column 12, just after
         // the 11 characters of "satisfied=(".
         r.set_attributes("host == 'x'");
         return r;
       }(),
       "attr.star:1:12: undefined: host"},
  };
  for (const auto& c : cases) {
    auto r = BuildCondition(c.rule);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
  }
  proto::RoutingRule balancer_only;
  balancer_only.set_balancing_tag("b");
  EXPECT_EQ(BuildCondition(balancer_only).error().severity(), corvane::Severity::Warning);
}

TEST(Condition, PortsNetworksTagsUsers) {
  proto::RoutingRule ports;
  // Both ends of a range are included: 1000 and 2000 match, 2001 does not.
  auto* range = ports.mutable_port_list()->add_range();
  range->set_from(80), range->set_to(80);
  range = ports.mutable_port_list()->add_range();
  range->set_from(1000), range->set_to(2000);
  ports.mutable_port_range()->set_from(53), ports.mutable_port_range()->set_to(53);  // ignored: list wins
  for (auto [port, want] : {std::pair{80, true}, {1000, true}, {2000, true}, {2001, false}, {53, false}}) {
    EXPECT_EQ(Holds(ports, Flow("x.com", static_cast<uint16_t>(port))), want) << port;
  }
  // With no list present, the single range is the one used, so port 53 now matches.
  proto::RoutingRule one_range;
  one_range.mutable_port_range()->set_from(53), one_range.mutable_port_range()->set_to(53);
  EXPECT_TRUE(Holds(one_range, Flow("x.com", 53)));

  proto::RoutingRule udp;
  udp.add_networks(core::common::net::UDP);
  udp.mutable_network_list()->add_network(core::common::net::TCP);  // ignored: networks wins
  EXPECT_TRUE(Holds(udp, Flow("x.com", 53, net::Network::UDP)));
  EXPECT_FALSE(Holds(udp, Flow("x.com", 53, net::Network::TCP)));

  proto::RoutingRule tag;
  // The empty entry is dropped at build time, so the flow with an empty tag below cannot match it.
  tag.add_inbound_tag("");
  tag.add_inbound_tag("corvane");
  EXPECT_TRUE(Holds(tag, Flow("x.com", 1)));
  Context other = Flow("x.com", 1);
  other.Inbound->Tag = "";
  EXPECT_FALSE(Holds(tag, other));

  proto::RoutingRule user;
  user.add_user_email("a@b.c");
  EXPECT_FALSE(Holds(user, Flow("x.com", 1)));  // TUN flows have no user
  Context with_user = Flow("x.com", 1);
  with_user.Inbound->User = std::make_shared<common::protocol::MemoryUser>();
  with_user.Inbound->User->Email = "a@b.c";
  EXPECT_TRUE(Holds(user, with_user));

  proto::RoutingRule source;
  *source.add_source_cidr() = MakeCIDR("10.0.0.0/8");
  EXPECT_FALSE(Holds(source, Flow("x.com", 1)));  // nor a source
  Context with_source = Flow("x.com", 1);
  with_source.Inbound->Source = net::TCPDestination(net::ParseAddress("10.1.1.1"), net::Port(5000));
  EXPECT_TRUE(Holds(source, with_source));
}

TEST(Condition, ProtocolPrefixes) {
  proto::RoutingRule http;
  http.add_protocol("http");
  proto::RoutingRule tls;
  tls.add_protocol("tls");
  const struct {
    const char* sniffed;
    // The expected results for the two rules, each tried against the same sniffed name. An empty
    // name means nothing was sniffed and matches neither.
    bool http, tls;
  } cases[] = {{"http1", true, false}, {"http2", true, false}, {"http/1.1", true, false},
               {"tls", false, true},   {"", false, false},     {"bittorrent", false, false}};
  for (const auto& c : cases) {
    Context f = Flow("x.com", 443);
    f.Content->Protocol = c.sniffed;
    EXPECT_EQ(Holds(http, f), c.http) << c.sniffed;
    EXPECT_EQ(Holds(tls, f), c.tls) << c.sniffed;
  }
}

// The application list can name a process and its ancestors, and a hit on any of them is enough.
// "bash" has no wildcard and matches the second entry of its case.
TEST(Condition, ApplicationsWithAncestors) {
  proto::RoutingRule rule;
  rule.add_application("unknown*");
  rule.add_application("bash");
  const struct {
    std::vector<std::string> apps;
    bool match;
  } cases[] = {
      {{"unknown process"}, true},
      {{"curl", "bash", "sshd", "systemd"}, true},  // started from a shell
      {{"curl", "sshd"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    Context f = Flow("x.com", 443);
    f.Content->Application = c.apps;
    EXPECT_EQ(Holds(rule, f), c.match);
  }
}

TEST(Condition, AttributeExpressions) {
  // Must exist before the rules run, because evaluation errors show up as a plain false and only
  // the log tells them from an ordinary mismatch.
  testing::LogCapture log;
  proto::RoutingRule get_api;
  get_api.set_attributes("attrs[':method'] == 'GET' and attrs[':path'].startswith('/api')");
  proto::RoutingRule missing_key;
  missing_key.set_attributes("attrs['host'] == 'x'");
  proto::RoutingRule safe_get;
  // get with a default avoids the missing-key error: '' does not end with '.com', so the result is
  // false without a failure.
  safe_get.set_attributes("attrs.get('host', '').endswith('.com')");

  Context f = Flow("x.com", 80);
  f.Content->SetAttribute(":method", std::string("GET"));
  f.Content->SetAttribute(":path", std::string("/api/items"));
  f.Content->SetAttribute("host", 42);  // not a string: left out of attrs
  EXPECT_TRUE(Holds(get_api, f));
  EXPECT_FALSE(Holds(missing_key, f));
  // Column 17 is the opening bracket: 11 characters of prefix, then the five of attrs.
  EXPECT_TRUE(log.Has("app/router: attr matcher > attr.star:1:17: key \"host\" not in dict"));
  EXPECT_FALSE(Holds(safe_get, f));

  Context tun = Flow("x.com", 80);  // TUN flows carry no attributes
  EXPECT_FALSE(Holds(get_api, tun));
  Context no_content = Flow("x.com", 80);
  // Here the content record itself is gone, so Apply answers before the expression is evaluated.
  no_content.Content.reset();
  EXPECT_FALSE(Holds(safe_get, no_content));

  proto::RoutingRule endless;
  // 10000 times 10000 is a hundred million rounds. The evaluation is cut off with an error, which
  // is logged and counts as no match, so a costly expression cannot hold up routing indefinitely.
  endless.set_attributes("len([x for x in range(10000) for y in range(10000)]) > 0");
  EXPECT_FALSE(Holds(endless, f));
  EXPECT_TRUE(log.Has("too many steps"));
}

}  // namespace
}  // namespace ondrix::app::router
