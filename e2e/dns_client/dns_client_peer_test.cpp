// Kernel-peer test of the engine's DNS client against dnsmasq: both families, name errors, a
// short TTL running out, prioritized domains, static hosts, the system resolver as a server,
// spoofed replies beside dnsmasq's real ones, and the two users of the client: routing by IP
// with IpIfNonMatch and the direct outbound's USE_IP4. Run by run.sh inside its namespace.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "engine/app/dns/server.h"
#include "engine/app/dns/testing/scripted_server.h"
#include "engine/app/router/config.pb.h"
#include "engine/app/router/testing/geo_assets.h"
#include "engine/common/serial/typed_message.h"
#include "engine/common/session/session.h"
#include "engine/proxy/blackhole/config.pb.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/testing/engine_harness.h"

namespace ondrix::app::dns {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace pb = ::ondrix::core::app::dns;
namespace wire = corvane::dns;
namespace session = common::session;
using namespace std::chrono_literals;
using ondrix::testing::Engine;
using ondrix::testing::Outbound;
using ondrix::testing::TCPEcho;
using testing::Received;
using testing::RecordSink;
using testing::ScriptedServer;
using FreedomConfig = ::ondrix::core::proxy::freedom::Config;

// An unset variable reads as an empty string, since building a std::string from a null pointer is
// undefined. SetUp relies on this to tell that the test was not started through run.sh.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
// Both addresses are read during static initialization, before main, so the environment must be
// complete when the process starts.
const std::string kA = Env("CV_DNS_A");
const std::string kB = Env("CV_DNS_B");

pb::NameServer* AddServer(pb::Config& c, const std::string& address, uint16_t port = 53,
                          std::vector<std::string> prioritized = {}) {
  return testing::AddServer(c, address, port, std::move(prioritized));
}

using testing::Text;

// An engine built from a DNS config, with optional outbounds and router. Lookup asks the DNS
// server object directly, while tests that need a whole flow pass `engine` to Exchange. Make is
// static because it runs while `engine`, the only data member, is still being initialized.
struct Client {
  explicit Client(const pb::Config& dns, std::vector<::ondrix::core::OutboundHandlerConfig> outbounds = {},
                  const ::ondrix::core::app::router::Config* router = nullptr)
      : engine(Make(dns, std::move(outbounds), router)) {}
  static ::ondrix::core::Config Make(const pb::Config& dns,
                                     std::vector<::ondrix::core::OutboundHandlerConfig> outbounds,
                                     const ::ondrix::core::app::router::Config* router) {
    // Without outbounds of its own a test gets a single freedom outbound. Its tag matters:
    // ShortTTLRunsOutOfTheCache expects "direct" on the queries that leave the cache.
    if (outbounds.empty()) outbounds.push_back(Outbound("direct", FreedomConfig{}));
    auto c = ondrix::testing::EngineConfig(outbounds);
    if (router) *c.add_app() = common::serial::ToTypedMessage(*router);
    *c.add_app() = common::serial::ToTypedMessage(dns);
    return c;
  }
  // The shared_ptr is a temporary, so the reference is good only while the engine holds the
  // feature. Do not keep it beyond the Client.
  Server& server() { return *std::dynamic_pointer_cast<Server>(engine.instance().GetFeature<features::dns::Client>()); }
  // Both flags ask for both families in one call, v4 alone for IPv4, and anything else for IPv6.
  // Errors come back as text too, so a test compares one string either way.
  std::string Lookup(const std::string& d, bool v4 = true, bool v6 = true) {
    // The inputs are parameters, not captures: parameters are copied into the coroutine frame,
    // while captures would stay in the temporary lambda object.
    return engine.Run([](Server& s, std::string d, bool v4, bool v6) -> asio::awaitable<std::string> {
      if (v4 && v6) co_return Text(co_await s.LookupIP(d));
      if (v4) co_return Text(co_await s.LookupIPv4(d));
      co_return Text(co_await s.LookupIPv6(d));
    }(server(), d, v4, v6));
  }
  Engine engine;
};

// A TCP flow from the "corvane" inbound to `name`:`port` through the engine: what came back for
// `hello`. The flow's proxy record, if given, names the outbound it took.
std::string Exchange(Engine& e, const std::string& name, uint16_t port, std::string_view hello,
                     std::shared_ptr<corvane::stats::ProxyRecord> record = nullptr) {
  // Each ContextWith call wraps the context before it, so the whole chain must be built before
  // Dial receives `fc`.
  auto fc = session::ContextWithID(ctx::Background(), session::NewID());
  auto inbound = std::make_shared<session::Inbound>();
  inbound->Tag = "corvane";
  fc = session::ContextWithInbound(fc, inbound);
  auto content = std::make_shared<session::Content>();
  content->Network = "tcp";
  fc = session::ContextWithContent(fc, content);
  if (record) fc = session::ContextWithProxyRecord(fc, record);
  // Capturing by reference works here because Run hands back the finished string, so the locals
  // outlive the coroutine.
  return e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = Dial(fc, e.instance(), net::TCPDestination(net::DomainAddress(name), net::Port(port)));
    if (!conn) co_return "dial failed";
    co_await (*conn)->Write(std::span(reinterpret_cast<const std::byte*>(hello.data()), hello.size()));
    std::string out;
    std::byte chunk[64];
    // TCP may split the echo: "he" and then "llo" takes two passes, and the loop ends at 5 bytes.
    // Bytes are appended before the error is checked, so data that arrives together with an error
    // is kept. An early error gives a short or empty result.
    while (out.size() < hello.size()) {
      auto r = co_await (*conn)->Read(chunk);
      out.append(reinterpret_cast<const char*>(chunk), r.n);
      if (r.err) break;
    }
    (void)(*conn)->Close();
    co_return out;
  }());
}

// Gives each test its own sink and installs it as the default record service, so the counts passed
// to WaitFor start from zero. A test's Client is a local of the test body and is destroyed before
// TearDown unsets the sink.
class Dnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kA.empty()) << "run through run.sh";
    corvane::stats::SetDefaultDBService(sink);
  }
  void TearDown() override { corvane::stats::SetDefaultDBService(nullptr); }
  std::shared_ptr<RecordSink> sink = std::make_shared<RecordSink>();
};

TEST_F(Dnsmasq, FamiliesNameErrorsAndEmptyAnswers) {
  pb::Config c;
  AddServer(c, kA);
  Client client(c);
  ASSERT_TRUE(client.engine.ok()) << client.engine.error();
  struct Case {
    const char* name;
    bool v4, v6;
    const char* want;
  };
  // One Client serves all rows, so the order matters: "both.test" fills the cache that "Both.Test"
  // is meant to hit. The last two rows differ in kind: a name that does not exist gives rcode 3,
  // while an existing name without that family gives an empty response.
  const Case cases[] = {
      {"v4.test", true, false, "10.53.0.1"},
      {"v6.test", false, true, "[2001:db8:53::1]"},
      {"both.test", true, true, "10.53.0.2,[2001:db8:53::2]"},
      {"Both.Test", false, true, "[2001:db8:53::2]"},  // cached under any case
      {"nowhere.test", true, false, "error: rcode: 3"},
      {"v4.test", false, true, "error: empty response"},  // dnsmasq has no AAAA for it
  };
  for (const auto& k : cases) EXPECT_EQ(client.Lookup(k.name, k.v4, k.v6), k.want) << k.name;
}

// The lookups happen at about 0, 200 and 1400 ms. The record's TTL must end between the last two
// for the expected direct, cached, direct sequence.
TEST_F(Dnsmasq, ShortTTLRunsOutOfTheCache) {
  pb::Config c;
  AddServer(c, kB);
  Client client(c);
  ASSERT_TRUE(client.engine.ok());
  EXPECT_EQ(client.Lookup("ttl.test", true, false), "10.54.0.1");
  {
    // Truncating drops every entry, so the names other tests ask of this server are written back
    // as well. The inner scope closes the stream, which flushes the file before the signal is
    // sent. The new ttl.test address stays in the file after the test.
    std::ofstream hosts(Env("CV_HOSTS_B"), std::ios::trunc);
    hosts << "10.54.0.7 ttl.test\n10.54.0.2 only.b.test\n127.0.0.1 useip.test\n";
  }
  // On SIGHUP dnsmasq clears its cache and reloads its hosts files without restarting.
  ASSERT_EQ(kill(std::atoi(Env("CV_DNSMASQ_B_PID").c_str()), SIGHUP), 0);
  std::this_thread::sleep_for(200ms);                              // dnsmasq has read its hosts file again
  EXPECT_EQ(client.Lookup("ttl.test", true, false), "10.54.0.1");  // still cached
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(client.Lookup("ttl.test", true, false), "10.54.0.7");
  auto logged = sink->WaitFor(3);
  // This is an ASSERT because the lines below index the vector.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].tag, "direct");
  EXPECT_EQ(logged[1].tag, "cached");
  EXPECT_EQ(logged[2].tag, "direct");
  EXPECT_EQ(logged[0].target, "dns:" + kB + ":53");
}

// "only.b.test" falls under the prioritized "b.test" and goes to the second server. "v4.test"
// matches no prioritized domain and goes to the first.
TEST_F(Dnsmasq, PrioritizedDomainsAskTheirServer) {
  pb::Config c;
  AddServer(c, kA);
  AddServer(c, kB, 53, {"b.test"});
  Client client(c);
  ASSERT_TRUE(client.engine.ok());
  EXPECT_EQ(client.Lookup("only.b.test", true, false), "10.54.0.2");  // A would say NXDOMAIN
  EXPECT_EQ(client.Lookup("v4.test", true, false), "10.53.0.1");
  auto logged = sink->WaitFor(2);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].target, "dns:" + kB + ":53");
  EXPECT_EQ(logged[1].target, "dns:" + kA + ":53");
}

TEST_F(Dnsmasq, StaticHostsBeforeTheServers) {
  pb::Config c;
  AddServer(c, kA);
  // An empty `ip` leaves the entry without addresses, which is how the proxied entries below are
  // made.
  auto map = [&](pb::DomainMatchingType type, const std::string& domain, const std::string& ip,
                 const std::string& proxied = "") {
    auto* m = c.add_static_hosts();
    m->set_type(type);
    m->set_domain(domain);
    if (!ip.empty()) m->add_ip(ip);
    m->set_proxied_domain(proxied);
  };
  // Addresses are raw network-order bytes: 0a 01 00 01 is 10.1.0.1. The explicit length is needed
  // because the third byte is zero, and a plain literal would end there with two bytes.
  map(pb::Full, "exact.example", std::string("\x0a\x01\x00\x01", 4));
  map(pb::Subdomain, "zone.example", std::string("\x0a\x01\x00\x02", 4));
  map(pb::Keyword, "keyword", std::string("\x0a\x01\x00\x03", 4));
  map(pb::Regex, "^rx[0-9]+\\.example$", std::string("\x0a\x01\x00\x04", 4));
  // Five levels of proxied domains, the last resolved by dnsmasq.
  map(pb::Full, "l1.example", "", "l2.example");
  map(pb::Full, "l2.example", "", "l3.example");
  map(pb::Full, "l3.example", "", "l4.example");
  map(pb::Full, "l4.example", "", "l5.example");
  map(pb::Full, "l5.example", "", "chain.test");
  Client client(c);
  ASSERT_TRUE(client.engine.ok());
  const std::pair<const char*, const char*> cases[] = {
      {"exact.example", "10.1.0.1"}, {"www.zone.example", "10.1.0.2"}, {"a-keyword-b.example", "10.1.0.3"},
      {"rx7.example", "10.1.0.4"},   {"l1.example", "10.53.0.9"},      {"v4.test", "10.53.0.1"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(client.Lookup(name, true, false), want) << name;
  // Only the last two went to a server.
  auto logged = sink->WaitFor(2);
  ASSERT_EQ(logged.size(), 2u);
  // The record carries the name at the end of the chain, not the "l1.example" that was asked for.
  EXPECT_EQ(logged[0].request, "chain.test");
  EXPECT_EQ(logged[1].request, "v4.test");
}

TEST_F(Dnsmasq, SystemResolverAsAServer) {
  pb::Config c;
  // Built by hand because the server's address is the domain "localhost", not an IP.
  auto* ns = c.add_name_server();
  ns->mutable_address()->set_network(::ondrix::core::common::net::UDP);
  *ns->mutable_address()->mutable_address() = net::NewIPOrDomain(net::DomainAddress("localhost"));
  ns->mutable_address()->set_port(53);
  Client client(c);
  ASSERT_TRUE(client.engine.ok());
  EXPECT_EQ(client.Lookup("v4.test", true, false), "10.53.0.1");  // via resolv.conf, which names A
  auto logged = sink->WaitFor(1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "dns:localhost");
}

// A relay in front of dnsmasq A hands the client dnsmasq's real reply, after forging replies as
// an off-path host and a confused one would.
TEST_F(Dnsmasq, SpoofedRepliesBesideRealOnesAreIgnored) {
  // The context is never run: it only backs `upstream`, whose calls block. Both are declared
  // before `relay` because its handler refers to them, so the relay is destroyed first.
  asio::io_context io;
  asio::ip::udp::socket upstream(io, {asio::ip::address_v4::loopback(), 0});
  const asio::ip::udp::endpoint dnsmasq(asio::ip::make_address(kA), 53);
  ScriptedServer relay(
      [&](ScriptedServer& s, const Received& r) {
        // The query is forwarded byte for byte, so dnsmasq's reply carries the client's own ID and
        // question and can be passed back unchanged.
        upstream.send_to(asio::buffer(r.bytes), dnsmasq);
        std::vector<std::byte> reply(4096);
        asio::ip::udp::endpoint from;
        size_t n = upstream.receive_from(asio::buffer(reply), from);
        reply.resize(n);
        auto real = wire::DecodeMessage(reply).value();
        auto forged = real;
        // If a forgery were accepted, the lookup would not return the expected address: an A
        // answer would read 6.6.6.6.
        for (auto& a : forged.answers) a.data = {std::byte{6}, std::byte{6}, std::byte{6}, std::byte{6}};
        // Each forgery has one thing wrong besides its answers: here the source port, then the ID,
        // then the question.
        s.SendFromOtherPort(ScriptedServer::Encode(forged), r.from);
        auto wrong_id = forged;
        // XOR with a nonzero constant changes the ID whatever its value was.
        wrong_id.header.id ^= 0x5a5a;
        s.Send(ScriptedServer::Encode(wrong_id), r.from);
        auto other = forged;
        other.questions[0].name = wire::Name::FromText("v4.test").value();
        s.Send(ScriptedServer::Encode(other), r.from);
        // The real reply goes last, so the client must still be waiting after discarding three
        // others.
        s.Send(reply, r.from);
      },
      {asio::ip::address_v4::loopback(), 0});
  pb::Config c;
  AddServer(c, "127.0.0.1", relay.port());
  Client client(c);
  ASSERT_TRUE(client.engine.ok());
  EXPECT_EQ(client.Lookup("both.test", true, false), "10.53.0.2");
  EXPECT_EQ(client.Lookup("v6.test", false, true), "[2001:db8:53::1]");
  // Three forgeries for each of two single-family lookups make 6. The count includes those from
  // the other port, so the client itself sees and rejects them.
  EXPECT_EQ(client.server().UDPServers().at(0)->Stats().dropped, 6u);
}

TEST_F(Dnsmasq, RoutingByIPResolvesThroughTheClient) {
  TCPEcho echo;
  ::ondrix::core::app::router::Config router;
  // The only rule is by CIDR, so a domain target matches nothing at first. This strategy then
  // resolves the name and tries the rules again with its addresses.
  router.set_domain_strategy(::ondrix::core::app::router::Config::IpIfNonMatch);
  auto* rule = router.add_rule();
  rule->set_tag("direct");
  *rule->add_cidr() = app::router::testing::MakeCIDR("127.0.0.0/8");
  ::ondrix::core::proxy::blackhole::Config drop;
  pb::Config c;
  AddServer(c, kA);
  // The discard outbound is the default: only the IP rule reaches "direct".
  Client client(c, {Outbound("block", drop), Outbound("direct", FreedomConfig{})}, &router);
  ASSERT_TRUE(client.engine.ok()) << client.engine.error();

  for (const auto& [name, tag] : {std::pair{"echo.test", "direct"}, std::pair{"far.test", "block"}}) {
    auto record = std::make_shared<corvane::stats::ProxyRecord>();
    std::string got = Exchange(client.engine, name, echo.port(), "hello", record);
    EXPECT_EQ(record->Tag(), tag) << name;
    if (std::string_view(tag) == "direct") {
      EXPECT_EQ(got, "hello");
    }
  }
  auto logged = sink->WaitFor(2);
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0].request, "echo.test");
  EXPECT_EQ(logged[1].request, "far.test");
}

TEST_F(Dnsmasq, DirectOutboundUsesTheClientForUseIP4) {
  TCPEcho echo;
  FreedomConfig freedom;
  freedom.set_domain_strategy(FreedomConfig::USE_IP4);
  pb::Config c;
  AddServer(c, kB);  // the system resolver asks A, which does not know useip.test
  Client client(c, {Outbound("direct", freedom)});
  ASSERT_TRUE(client.engine.ok());
  // The echo listens on loopback, so getting "ping" back shows that the outbound dialed the
  // address the client obtained from the second server.
  std::string got = Exchange(client.engine, "useip.test", echo.port(), "ping");
  EXPECT_EQ(got, "ping");
  auto logged = sink->WaitFor(1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].request, "useip.test");
  EXPECT_EQ(logged[0].query_type, 0);  // IPv4 only
  EXPECT_EQ(logged[0].response, "127.0.0.1");
}

}  // namespace
}  // namespace ondrix::app::dns
