// Flows routed through a whole engine: the dispatcher asks this router, and the flow goes to
// the outbound its rules name (a direct outbound to a loopback echo server, or a discard
// outbound that answers with a fixed HTTP refusal), by domain, IP, port and application name.
#include <gtest/gtest.h>

#include "engine/app/router/config.pb.h"
#include "engine/app/router/testing/geo_assets.h"
#include "engine/common/session/session.h"
#include "engine/proxy/blackhole/config.pb.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/testing/engine_harness.h"
#include "common/stats/proxy_record.h"

namespace ondrix::app::router {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace session = common::session;
namespace proto = ::ondrix::core::app::router;
using ondrix::testing::Engine;
using ondrix::testing::EngineConfig;
using ondrix::testing::LogCapture;
using ondrix::testing::Outbound;
using ondrix::testing::TCPEcho;
using testing::MakeCIDR;
using testing::MakeDomain;

// Only the start of the reply is compared with this, so the headers and body after the status line
// may vary.
constexpr std::string_view kRefusal = "HTTP/1.1 403 Forbidden";

// One simulated flow: a context carrying an ID, inbound, content and record. The test keeps
// `record` as a shared pointer, so it can still read the tag the engine wrote after the exchange
// has ended.
struct Flow {
  ctx::Context c;
  std::shared_ptr<session::Content> content = std::make_shared<session::Content>();
  std::shared_ptr<corvane::stats::ProxyRecord> record = std::make_shared<corvane::stats::ProxyRecord>();

  explicit Flow(std::vector<std::string> apps) {
    auto inbound = std::make_shared<session::Inbound>();
    // The last rule of the routing test selects on this inbound tag. With another tag the plain
    // flow would match no rule and fall to the default, "block".
    inbound->Tag = "corvane";
    content->Network = "tcp";
    content->Application = std::move(apps);
    // Each call returns a new context built on the one passed in, so the result must be carried
    // through `c`; dropping one assignment loses that value.
    c = session::ContextWithID(ctx::Background(), session::NewID());
    c = session::ContextWithInbound(c, inbound);
    c = session::ContextWithContent(c, content);
    c = session::ContextWithProxyRecord(c, record);
  }
};

// Sends a line through the engine and returns what came back before the stream ended.
std::string Exchange(Engine& e, Flow& f, const net::Destination& dest) {
  return e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = Dial(f.c, e.instance(), dest);
    if (!conn) co_return "dial failed: " + conn.error().text();
    const std::string_view hello = "GET / HTTP/1.1\r\n\r\n";
    co_await (*conn)->Write(std::span(reinterpret_cast<const std::byte*>(hello.data()), hello.size()));
    std::string got;
    std::byte chunk[4096];
    // Ends once at least the 18 bytes of the request are back, so a peer that echoes and then
    // keeps the stream open does not hold up the test.
    while (got.size() < hello.size()) {
      auto r = co_await (*conn)->Read(chunk);
      // The bytes are appended before the error is looked at, so data delivered together with the
      // end of the stream is kept.
      got.append(reinterpret_cast<const char*>(chunk), r.n);
      if (r.err) break;
    }
    (void)(*conn)->Close();
    co_return got;
  }());
}

// Rule order matters here: the "direct" rule matches on the inbound tag that all these flows
// carry, so it is added last and the narrower "block" rules get their chance first.
TEST(RouterInEngine, FlowsGoToTheOutboundTheirRuleNames) {
  LogCapture log;
  TCPEcho echo, blocked_port_echo;
  proto::Config router;
  router.set_domain_strategy(proto::Config::AsIs);
  auto* by_domain = router.add_rule();
  by_domain->set_tag("block");
  *by_domain->add_domain() = MakeDomain(proto::Domain::Domain_, "blocked.test");
  auto* by_ip = router.add_rule();
  by_ip->set_tag("block");
  *by_ip->add_cidr() = MakeCIDR("127.0.0.2/32");
  auto* by_port = router.add_rule();
  by_port->set_tag("block");
  auto* range = by_port->mutable_port_list()->add_range();
  // Both ends are the same, so the range covers a single port: the one the second echo server got
  // at run time.
  range->set_from(blocked_port_echo.port()), range->set_to(blocked_port_echo.port());
  auto* by_app = router.add_rule();
  by_app->set_tag("block");
  // One matching name is enough: the flow with "evil-updater" and "bash" is expected to be blocked
  // although "bash" does not fit the pattern.
  by_app->add_application("evil*");
  auto* to_direct = router.add_rule();
  to_direct->set_tag("direct");
  to_direct->add_inbound_tag("corvane");

  ::ondrix::core::proxy::blackhole::Config refuse;
  *refuse.mutable_response() = common::serial::ToTypedMessage(::ondrix::core::proxy::blackhole::HTTPResponse{});
  // The discard outbound comes first, so it is the default: only a rule can reach "direct".
  auto config = EngineConfig({Outbound("block", refuse), Outbound("direct", ::ondrix::core::proxy::freedom::Config{})});
  *config.add_app() = common::serial::ToTypedMessage(router);
  Engine e(config);
  ASSERT_TRUE(e.ok()) << e.error();

  const auto loop = [](uint16_t port) { return net::TCPDestination(net::LocalHostIP(), net::Port(port)); };
  const struct {
    const char* what;
    std::vector<std::string> apps;
    net::Destination dest;
    const char* tag;
  } cases[] = {
      {"plain flow", {"curl", "bash"}, loop(echo.port()), "direct"},
      {"by domain",
       {"curl"},
       net::TCPDestination(net::DomainAddress("www.blocked.test"), net::Port(echo.port())),
       "block"},
      {"other domain",
       {"curl"},
       net::TCPDestination(net::DomainAddress("localhost"), net::Port(echo.port())),
       "direct"},
      {"by IP", {"curl"}, net::TCPDestination(net::ParseAddress("127.0.0.2"), net::Port(echo.port())), "block"},
      {"by port", {"curl"}, loop(blocked_port_echo.port()), "block"},
      {"by application", {"evil-updater", "bash"}, loop(echo.port()), "block"},
  };
  for (const auto& c : cases) {
    // A new flow for each case gives a new record, so a tag left by an earlier case cannot satisfy
    // the check below.
    Flow f(c.apps);
    const std::string got = Exchange(e, f, c.dest);
    // The view makes this a comparison of text; two `const char*` would be compared by address.
    if (std::string_view(c.tag) == "direct") {
      EXPECT_EQ(got, "GET / HTTP/1.1\r\n\r\n") << c.what << "\n" << log.All();
    } else {
      EXPECT_TRUE(got.starts_with(kRefusal)) << c.what << ": " << got;
    }
    // Checks the routing decision itself, apart from the bytes that came back.
    EXPECT_EQ(f.record->Tag(), c.tag) << c.what;
  }
  // A refusal alone would not show that the target was left alone; zero accepted connections does.
  EXPECT_EQ(blocked_port_echo.accepted(), 0);
}

// The pattern has an unclosed group, so its condition cannot be built. The error must surface
// through `ok()` and `error()` when the engine is constructed, before a flow is sent.
TEST(RouterInEngine, BadRuleFailsTheEngine) {
  proto::Config router;
  auto* bad = router.add_rule();
  bad->set_tag("x");
  *bad->add_domain() = MakeDomain(proto::Domain::Regex, "(unclosed");
  auto config = EngineConfig({Outbound("direct", ::ondrix::core::proxy::freedom::Config{})});
  *config.add_app() = common::serial::ToTypedMessage(router);
  Engine e(config);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().find("failed to build domain condition"), std::string::npos) << e.error();
}

}  // namespace
}  // namespace ondrix::app::router
