// Latency probes through real outbounds: a direct outbound redirected to a real TLS (or clear)
// server on loopback, with a certificate made by openssl for this run.
#include "engine/app/measure/latency.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "engine/app/measure/testing/probe_servers.h"
#include "engine/common/ctx/spawn.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/testing/engine_harness.h"
#include "engine/transport/pipe/pipe.h"

namespace ondrix::app::measure {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ondrix::testing::Engine;
using ondrix::testing::EngineConfig;
using ondrix::testing::LogCapture;
using ondrix::testing::Outbound;
using testing::ProbeServer;
using testing::ProbeServerOptions;
using testing::Redirected;
using testing::Serve;

// Runs one probe on the measurement loop, as a balancer's pass does.
std::chrono::nanoseconds Measure(Engine& e, const std::string& tag, std::string_view target, std::string content,
                                 std::chrono::nanoseconds timeout) {
  // The handler is looked up by tag in the running instance, so the tag must be one given to
  // EngineConfig.
  auto handler = e.instance().GetFeature<features::outbound::Manager>()->GetHandler(tag);
  EXPECT_NE(handler, nullptr);
  auto t = ParseProbeTarget(target);
  EXPECT_TRUE(t.has_value()) << target;
  std::promise<std::chrono::nanoseconds> done;
  // The probe runs as a coroutine on the loop while the calling thread blocks in get() until the
  // completion has set the value. That wait is also what lets the completion hold `done` by
  // reference.
  ctx::Spawn(ctx::Background(), MeasureLoop(),
             MeasureLatency(ctx::Background(), handler, *t, std::move(content), timeout),
             [&done](std::exception_ptr, std::chrono::nanoseconds d) { done.set_value(d); });
  return done.get_future().get();
}

TEST(ProbeTarget, SplitsIntoNetworkHostAndPort) {
  struct Case {
    std::string_view text;
    bool ok;
    bool tls;
    std::string host;
    std::string dest;
  };
  // A good target has exactly three parts and a numeric port. "tls" is not a network of its own:
  // "tls:example.org:443" gives the flag tls and the destination "tcp:example.org:443". A bare
  // IPv6 address is refused because its own colons make more than three parts.
  const Case cases[] = {
      {"tls:example.org:443", true, true, "example.org", "tcp:example.org:443"},
      {"tcp:example.org:80", true, false, "example.org", "tcp:example.org:80"},
      {"udp:192.0.2.1:53", true, false, "192.0.2.1", "udp:192.0.2.1:53"},
      {"example.org:443", false, false, "", ""},
      {"tls:example.org", false, false, "", ""},
      {"tls:2001:db8::1:443", false, false, "", ""},
      {"tls:example.org:443:1", false, false, "", ""},
      {"quic:example.org:443", false, false, "", ""},
      {"tcp:example.org:http", false, false, "", ""},
      {"", false, false, "", ""},
  };
  for (const Case& c : cases) {
    auto t = ParseProbeTarget(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!c.ok) {
      // A refused target has no value to look at, so its error text is checked and the rest of the
      // loop body is skipped.
      EXPECT_NE(t.error().text().find("invalid target in latency balancer"), std::string::npos) << t.error().text();
      continue;
    }
    EXPECT_EQ(t->tls, c.tls) << c.text;
    EXPECT_EQ(t->host, c.host) << c.text;
    EXPECT_EQ(t->dest.String(), c.dest) << c.text;
  }
}

// What each server does with a probe, and what the probe must make of it.
TEST(MeasureLatency, TimesTheFirstByteOrCountsTheTimeout) {
  // The first call makes the certificates and points SSL_CERT_FILE at their CA, so it has to come
  // before the probes. An empty dir is how it reports that an openssl run failed.
  ASSERT_FALSE(testing::TestCertificates().dir.empty()) << "openssl could not make the test certificates";
  struct Case {
    std::string name;
    ProbeServerOptions server;
    std::string target;
    bool answered;  // below the timeout, and at least the server's delay
    // Looked for only when no answer is expected; the answered rows leave it empty.
    std::string log;
  };
  // The two certificate rows each break one thing. The one for other.test is signed by the trusted
  // CA, so just its name is wrong; "self" carries the right name, probe.test, so just its missing
  // trust can fail the handshake.
  const std::vector<Case> cases = {
      {"tls answer", Serve().Cert("probe.test").DelayMs(120), "tls:probe.test:443", true, ""},
      {"clear answer", Serve().DelayMs(120), "tcp:probe.test:80", true, ""},
      {"tls to a clear server", Serve(), "tls:probe.test:443", false, "failed to send probe content"},
      {"certificate of another name", Serve().Cert("other.test"), "tls:probe.test:443", false,
       "failed to send probe content"},
      {"self-signed certificate", Serve().Cert("self"), "tls:probe.test:443", false, "failed to send probe content"},
      {"empty answer", Serve().Cert("probe.test").Mode("close"), "tls:probe.test:443", false, "empty response"},
      {"empty clear answer", Serve().Mode("close"), "tcp:probe.test:80", false, "empty response"},
      {"no answer", Serve().Cert("probe.test").Mode("silent"), "tls:probe.test:443", false,
       "no probe response within 1.5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server comes first because the outbound is built around its port. The redirect sends the
    // flow there whatever host and port the target names.
    ProbeServer server(c.server);
    ASSERT_TRUE(server.ready());
    Engine e(EngineConfig({Redirected("probe", server.port())}));
    ASSERT_TRUE(e.ok()) << e.error();
    // Set up before the probe so that the probe's messages are captured.
    LogCapture log;
    // The "no answer" row expects this value in its log text as "1.5s", so the two must change
    // together.
    const auto timeout = 1500ms;
    auto d = Measure(e, "probe", c.target, "HEAD / HTTP/1.1\r\n\r\n", timeout);
    if (c.answered) {
      // The server waits 120 ms in the answered rows, so a result below that would mean that the
      // clock started late or stopped before the answer.
      EXPECT_GE(d, std::chrono::milliseconds(c.server.delay_ms));
      EXPECT_LT(d, timeout) << log.All();
    } else {
      // A failed probe counts as exactly the timeout, not as the time it took to fail: a handshake
      // refused early still gives 1500 ms.
      EXPECT_EQ(d, timeout);
      EXPECT_TRUE(log.Contains(c.log)) << log.All();
    }
  }
}

TEST(MeasureLatency, AsksForTheTargetHostAsServerName) {
  // The process id keeps parallel test processes from sharing a file, which matters because the
  // server appends to it.
  std::string names = testing::TestCertificates().dir + "/names-" + std::to_string(::getpid());
  ProbeServer server(Serve().Cert("probe.test").Names(names));
  ASSERT_TRUE(server.ready());
  Engine e(EngineConfig({Redirected("probe", server.port())}));
  ASSERT_TRUE(e.ok()) << e.error();
  auto d = Measure(e, "probe", "tls:probe.test:443", "HEAD / HTTP/1.1\r\n\r\n", 2s);
  EXPECT_LT(d, 2s);
  std::ifstream in(names);
  std::stringstream got;
  got << in.rdbuf();
  // The whole file is compared, so a second connection or another server name would fail the test
  // as well.
  EXPECT_EQ(got.str(), "probe.test\n");
}

TEST(MeasureLatency, RefusedConnectionCountsTheTimeout) {
  // No server is started on this port, so the connect itself should fail, and the result must
  // still be the full 800 ms.
  Engine e(EngineConfig({Redirected("probe", testing::FreePort())}));
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(Measure(e, "probe", "tls:probe.test:443", "x", 800ms), 800ms);
}

// Nothing of a probe outlives it: its pipes are gone when it returns.
TEST(MeasureLatency, LeavesNoPipesBehind) {
  // A silent server holds the probe open until its timeout, the case in which pipes could be left
  // over.
  ProbeServer server(Serve().Cert("probe.test").Mode("silent"));
  ASSERT_TRUE(server.ready());
  Engine e(EngineConfig({Redirected("probe", server.port())}));
  ASSERT_TRUE(e.ok()) << e.error();
  // Counted after the engine is up, so that pipes made while building it are not taken for the
  // probe's.
  const auto before = transport::pipe::LivePipes();
  EXPECT_EQ(Measure(e, "probe", "tls:probe.test:443", "x", 300ms), 300ms);
  // Checked right after the probe's result arrives, with no grace time: cleanup must be finished
  // before the probe reports.
  EXPECT_EQ(transport::pipe::LivePipes(), before);
}

}  // namespace
}  // namespace ondrix::app::measure
