// Kernel-peer test of the engine's outbound side: the direct outbound against real TCP and UDP
// servers in another network namespace, by address and by name, over IPv4 and IPv6. Run by
// run.sh inside the client namespace; the addresses come from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "engine/common/session/session.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/testing/engine_harness.h"
#include "engine/transport/internet/system_dialer.h"

namespace ondrix {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace session = common::session;
namespace internet = transport::internet;
using namespace std::chrono_literals;
using ondrix::testing::Bytes;
using ondrix::testing::Engine;
using ondrix::testing::EngineConfig;
using ondrix::testing::LogCapture;
using ondrix::testing::Outbound;
using FreedomConfig = ::ondrix::core::proxy::freedom::Config;
using SenderConfig = ::ondrix::core::app::proxyman::SenderConfig;

// An unset variable becomes an empty string, since a std::string must not be built from a null
// pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
// These are read during static initialisation, before main, so the variables must be set before
// the process starts.
const std::string kServer4 = Env("CV_SERVER4");
const std::string kServer6 = Env("CV_SERVER6");
const std::string kBlackhole4 = Env("CV_BLACKHOLE4");
const std::string kAlt4 = Env("CV_CLIENT_ALT4");
constexpr uint16_t kEcho = 7000, kWhoami = 7001;

// Builds the session values a flow carries into the engine: an ID, an inbound with a source
// address, and the network name. Each ContextWith call returns a new context, so its result has to
// be kept; the content is added last, for both networks.
ctx::Context FlowContext(net::Network network) {
  auto c = session::ContextWithID(ctx::Background(), session::NewID());
  auto inbound = std::make_shared<session::Inbound>();
  inbound->Tag = "corvane";
  inbound->Source = net::UDPDestination(net::LocalHostIP(), net::Port(41000));
  auto content = std::make_shared<session::Content>();
  content->Network = network == net::Network::TCP ? "tcp" : "udp";
  c = session::ContextWithInbound(c, inbound);
  if (network == net::Network::UDP) {
    // UDP flows end by their idle timers: short ones, so no flow outlives its engine.
    auto outbound = std::make_shared<session::Outbound>();
    outbound->Timeout = 100ms;
    c = session::ContextWithOutbound(c, outbound);
  }
  return session::ContextWithContent(c, content);
}

// Writes `send` (if any), then reads up to `n` bytes or until the stream ends.
std::string Exchange(Engine& e, const std::string& host, uint16_t port, const std::string& send, size_t n) {
  // The closure is a temporary that lives until this full expression ends. Run returns the
  // finished string, so the captured references stay valid for the whole coroutine.
  return e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = Dial(FlowContext(net::Network::TCP), e.instance(),
                     net::TCPDestination(net::ParseAddress(host), net::Port(port)));
    // The failure is returned as text, so a failed comparison in a test prints the reason.
    if (!conn) co_return "dial failed: " + conn.error().text();
    if (!send.empty()) co_await (*conn)->Write(Bytes(send));
    std::string got;
    std::byte chunk[4096];
    // `n` stops the loop but does not trim: a read can bring up to 4096 bytes, so the result may
    // be longer than `n`.
    while (got.size() < n) {
      auto r = co_await (*conn)->Read(chunk);
      // Appended before the error is looked at, because one read can return both bytes and the end
      // of the stream.
      got.append(reinterpret_cast<const char*>(chunk), r.n);
      if (r.err) break;
    }
    (void)(*conn)->Close();
    co_return got;
  }());
}

// Sends nothing, reads until the server ends the stream or 200 bytes are in, and keeps the text
// before the first space: the client address the server saw. Without a space the whole text is
// returned; a failed dial yields "dial", which matches no expected address.
std::string Whoami(Engine& e, const std::string& host) {
  std::string line = Exchange(e, host, kWhoami, "", 200);
  return line.substr(0, line.find(' '));
}

TEST(DispatchPeer, FreedomReachesEchoServersByAddressOfEitherFamily) {
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  ASSERT_TRUE(e.ok()) << e.error();
  // The count equals the length of the text sent, so the exchange finishes on the full echo
  // without waiting for the server to close.
  EXPECT_EQ(Exchange(e, kServer4, kEcho, "over IPv4", 9), "over IPv4");
  EXPECT_EQ(Exchange(e, kServer6, kEcho, "over IPv6", 9), "over IPv6");
}

TEST(DispatchPeer, FreedomResolvesNamesFromTheHostsFile) {
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  EXPECT_EQ(Exchange(e, "echo.test", kEcho, "by name", 7), "by name");
}

// Each case is checked from both ends: the log line shows what the outbound did with the name, the
// client prefix shows which family reached the server.
struct Strategy {
  FreedomConfig::DomainStrategy strategy;
  std::string host;
  std::string log;     // a line the flow must log
  std::string client;  // the family the server saw, by the client address it reports
};

TEST(DispatchPeer, DomainStrategiesResolveBeforeDialling) {
  // The port 7001 in the expected lines is kWhoami, the port Whoami dials. For example, dual.test
  // under USE_IP6 must log the IPv6 server address and be seen from "2001:".
  std::vector<Strategy> cases = {
      {FreedomConfig::USE_IP, "echo.test", "dialing to to tcp:" + kServer4 + ":7001", "10."},
      {FreedomConfig::USE_IP6, "dual.test", "dialing to to tcp:[" + kServer6 + "]:7001", "2001:"},
      {FreedomConfig::USE_IP4, "dual.test", "dialing to to tcp:" + kServer4 + ":7001", "10."},
      // No IPv4 address: the lookup failure is logged and the name is dialled as it is.
      {FreedomConfig::USE_IP4, "v6only.test", "failed to get IP address for domain v6only.test", "2001:"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line from an earlier case cannot satisfy this one.
    // Declared before the engine, it is also destroyed after it.
    LogCapture log;
    FreedomConfig config;
    config.set_domain_strategy(c.strategy);
    Engine e(EngineConfig({Outbound("direct", config)}));
    std::string who = Whoami(e, c.host);
    EXPECT_TRUE(who.starts_with(c.client)) << c.host << " seen from " << who;
    EXPECT_TRUE(log.Contains(c.log)) << log.All();
  }
}

TEST(DispatchPeer, BlackHoledIPv6FallsBackToIPv4) {
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  // fallback.test: a black-holed IPv6 address (sorted first) and the server's IPv4 address.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Whoami(e, "fallback.test").substr(0, 3), "10.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // well before the connect time-out
}

TEST(DispatchPeer, ConnectTimeOutToABlackHoledAddress) {
  LogCapture log;
  internet::DefaultSystemDialer::Options short_timeout;
  short_timeout.connect_timeout = 300ms;
  // The dialer is shared by the whole process, so the default is put back straight after the
  // exchange, before the log checks.
  internet::UseSystemDialer(std::make_shared<internet::DefaultSystemDialer>(short_timeout));
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  // An empty result means that Dial itself succeeded and the stream then ended without data; a
  // refused Dial would have returned "dial failed: ...". The connect time-out is therefore visible
  // only in the log.
  EXPECT_EQ(Exchange(e, kBlackhole4, kEcho, "anyone?", 7), "");
  internet::UseSystemDialer(std::make_shared<internet::DefaultSystemDialer>());
  EXPECT_TRUE(log.Contains("dial tcp " + kBlackhole4 + ":7000: i/o timeout")) << log.All();
  EXPECT_TRUE(log.Contains("failed to open connection to tcp:" + kBlackhole4 + ":7000")) << log.All();
}

TEST(DispatchPeer, RedirectSendsEveryFlowToTheConfiguredServer) {
  FreedomConfig config;
  auto* server = config.mutable_destination_override()->mutable_server();
  *server->mutable_address() = net::NewIPOrDomain(net::ParseAddress(kServer4));
  server->set_port(kEcho);
  Engine e(EngineConfig({Outbound("redirect", config)}));
  EXPECT_EQ(Exchange(e, "192.0.2.55", 1, "redirected", 10), "redirected");
}

TEST(DispatchPeer, LocalAddressAppliesOnlyToItsOwnFamily) {
  SenderConfig via;
  *via.mutable_via() = net::NewIPOrDomain(net::ParseAddress(kAlt4));
  Engine e(EngineConfig({Outbound("via", FreedomConfig{}, &via)}));
  EXPECT_EQ(Whoami(e, kServer4), kAlt4);
  // An IPv6 destination is dialled from the system's choice instead of failing.
  EXPECT_TRUE(Whoami(e, kServer6).starts_with("2001:"));

  // The same rule for the process-wide setting: this engine's outbound has no sender settings, so
  // kAlt4 can come only from here. It is cleared at the end, or later tests would dial from it
  // too.
  internet::SetSendThroughIP(net::ParseAddress(kAlt4).ToAsio());
  Engine st(EngineConfig({Outbound("direct", FreedomConfig{})}));
  EXPECT_EQ(Whoami(st, kServer4), kAlt4);
  EXPECT_TRUE(Whoami(st, kServer6).starts_with("2001:"));
  internet::SetSendThroughIP(std::nullopt);
}

TEST(DispatchPeer, UDPFlowReachesBothFamiliesThroughOneSocket) {
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  auto replies = e.Run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto conn = DialUDP(FlowContext(net::Network::UDP), e.instance());
    std::vector<std::string> out;
    // Each round waits for its reply before the next datagram goes out, so the replies are in the
    // order of the hosts.
    for (const auto& host : {kServer4, kServer6}) {
      asio::ip::udp::endpoint to(asio::ip::make_address(host), kEcho);
      (void)(*conn)->WriteTo(Bytes("ping " + host), to);
      std::byte data[200];
      auto r = co_await (*conn)->ReadFrom(data);
      out.push_back(std::string(reinterpret_cast<const char*>(data), r.n) + " from " + r.addr.address().to_string());
    }
    (void)(*conn)->Close();
    co_return out;
  }());
  // FlowContext gives UDP flows a 100 ms time-out; 500 ms leaves room for it to fire before the
  // engine is destroyed at the end of the test.
  std::this_thread::sleep_for(500ms);  // the flow's idle end
  // An assertion that stops the test, because the lines below index both replies.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], "ping " + kServer4 + " from " + kServer4);
  EXPECT_EQ(replies[1], "ping " + kServer6 + " from " + kServer6);
}

TEST(DispatchPeer, UDPFromTheLocalAddressOfTheHandler) {
  SenderConfig via;
  *via.mutable_via() = net::NewIPOrDomain(net::ParseAddress(kAlt4));
  Engine e(EngineConfig({Outbound("via", FreedomConfig{}, &via)}));
  auto who = e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = DialUDP(FlowContext(net::Network::UDP), e.instance());
    (void)(*conn)->WriteTo(Bytes("who"), asio::ip::udp::endpoint(asio::ip::make_address(kServer4), kWhoami));
    std::byte data[200];
    auto r = co_await (*conn)->ReadFrom(data);
    (void)(*conn)->Close();
    co_return std::string(reinterpret_cast<const char*>(data), r.n);
  }());
  std::this_thread::sleep_for(500ms);  // the flow's idle end
  // Whoami works over TCP only, so its cut at the first space is repeated here on the single reply
  // datagram.
  EXPECT_EQ(who.substr(0, who.find(' ')), kAlt4);
}

}  // namespace
}  // namespace ondrix
