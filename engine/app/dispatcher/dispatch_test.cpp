// The dispatcher, the outbound manager and the direct and discard outbounds, end to end inside
// one engine instance, against kernel sockets on loopback.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "common/stats/proxy_record.h"
#include "common/stats/session.h"
#include "common/stats/simple_session_stater.h"
#include "engine/app/dispatcher/default_dispatcher.h"
#include "engine/common/buf/buffer.h"
#include "engine/common/buf/multi_buffer.h"
#include "engine/common/session/session.h"
#include "engine/features/outbound/outbound.h"
#include "engine/proxy/blackhole/config.pb.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/testing/engine_harness.h"

namespace ondrix::app::dispatcher {
namespace {

namespace asio = boost::asio;
namespace buf = common::buf;
namespace net = common::net;
namespace session = common::session;
using namespace std::chrono_literals;
using ondrix::testing::Bytes;
using ondrix::testing::Engine;
using ondrix::testing::EngineConfig;
using ondrix::testing::LogCapture;
using ondrix::testing::Outbound;
using ondrix::testing::TCPEcho;
using ondrix::testing::UDPEcho;
using FreedomConfig = ::ondrix::core::proxy::freedom::Config;
using BlackholeConfig = ::ondrix::core::proxy::blackhole::Config;
using SenderConfig = ::ondrix::core::app::proxyman::SenderConfig;

// The context and the metadata a test dials with. The context holds shared pointers, so a test can
// still change `content`, `inbound` or `record` after construction, and can read back what the
// dispatcher wrote into them once the flow has run.
struct Flow {
  ctx::Context c;
  std::shared_ptr<session::Content> content = std::make_shared<session::Content>();
  std::shared_ptr<session::Inbound> inbound = std::make_shared<session::Inbound>();
  std::shared_ptr<corvane::stats::ProxyRecord> record = std::make_shared<corvane::stats::ProxyRecord>();

  // `sniff` and `sniffing` are independent: an empty list with sniffing on is a case of its own,
  // in which the protocol is recorded but the destination stays as dialed.
  explicit Flow(std::string network = "tcp", std::vector<std::string> sniff = {}, bool sniffing = false) {
    content->Network = std::move(network);
    content->Application = {"curl", "zsh"};
    content->LocalAddr = "127.0.0.1:40000";
    content->SniffingRequest.Enabled = sniffing;
    content->SniffingRequest.OverrideDestinationForProtocol = std::move(sniff);
    inbound->Tag = "corvane";
    inbound->Source = net::UDPDestination(net::LocalHostIP(), net::Port(40000));
    // Each call wraps the context made by the one before, so `c` has to be reassigned at every
    // step or the value just added is lost.
    c = session::ContextWithID(ctx::Background(), session::NewID());
    c = session::ContextWithInbound(c, inbound);
    c = session::ContextWithContent(c, content);
    c = session::ContextWithProxyRecord(c, record);
  }
  // UDP flows end only by their idle timers: tests keep them short and wait for them, so no flow
  // outlives its engine.
  Flow& ShortIdle() {
    auto outbound = std::make_shared<session::Outbound>();
    outbound->Timeout = std::chrono::milliseconds(100);
    c = session::ContextWithOutbound(c, outbound);
    return *this;
  }
};

// For tests whose handler opens no connection, the port is just a number to find again in the
// recorded target.
net::Destination Loopback(uint16_t port) { return net::TCPDestination(net::LocalHostIP(), net::Port(port)); }

// Reads until `n` bytes arrived or the stream ended; the text read and the error that ended it.
asio::awaitable<std::pair<std::string, std::string>> ReadN(StreamConn& conn, size_t n) {
  std::string got;
  std::byte chunk[4096];
  while (got.size() < n) {
    auto r = co_await conn.Read(chunk);
    // Appended before the error is looked at, so bytes delivered together with the end of the
    // stream are kept.
    got.append(reinterpret_cast<const char*>(chunk), r.n);
    if (r.err) co_return std::pair{got, r.err->text()};
  }
  co_return std::pair{got, std::string()};
}

// Suspends the coroutine instead of blocking its thread, so other work on the same loop goes on
// during the wait. The tuple form turns a timer error into a value, which is dropped, rather than
// an exception.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Parses the page's JSON afresh on every call. The result is a snapshot: a session that moves to
// the completed list later doesn't change an object already returned.
boost::json::object Page(Engine& e) {
  auto d = std::dynamic_pointer_cast<DefaultDispatcher>(e.instance().GetFeature<features::routing::Dispatcher>());
  auto s = std::dynamic_pointer_cast<corvane::stats::simpleSessionStater>(d->Stater());
  return boost::json::parse(s->JSONPage()).as_object();
}

// The page writes an empty list as null.
size_t Count(boost::json::object& page, const char* key) {
  auto& v = page[key];
  return v.is_array() ? v.as_array().size() : 0;
}

// Waits (bounded) until the statistics page shows `active` active and `completed` completed
// sessions.
bool WaitSessions(Engine& e, size_t active, size_t completed) {
  for (int i = 0; i < 300; ++i) {
    auto page = Page(e);
    if (Count(page, "activeSessions") == active && Count(page, "completedSessions") == completed) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Dispatch, FreedomCarriesATCPFlowAndTheSessionIsCounted) {
  // Declared before the engine, so that it is destroyed after it: locals go in reverse order.
  LogCapture log;
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  ASSERT_TRUE(e.ok()) << e.error();
  TCPEcho echo;
  Flow f;
  f.content->RemoteAddr = "127.0.0.1:" + std::to_string(echo.port());
  // The lambda is a temporary that holds the captured references, and the coroutine reaches them
  // through it. This works because `Run` hands back the coroutine's result within the same full
  // expression; keeping the awaitable for later would leave it with a dead closure.
  auto [got, active] = e.Run([&]() -> asio::awaitable<std::pair<std::string, boost::json::object>> {
    auto conn = Dial(f.c, e.instance(), Loopback(echo.port()));
    EXPECT_TRUE(conn);
    co_await (*conn)->Write(Bytes("hello engine"));
    auto r = co_await ReadN(**conn, 12);
    // Taken before the close, while the session is still active. The checks on `active` below rely
    // on this snapshot.
    auto page = Page(e);
    (void)(*conn)->Close();
    co_return std::pair{r.first, page};
  }());
  EXPECT_EQ(got, "hello engine");
  // An assertion that stops the test, since the next line indexes the first element.
  ASSERT_EQ(Count(active, "activeSessions"), 1u);
  auto s = active["activeSessions"].as_array()[0].as_object();
  EXPECT_EQ(s["outboundTag"].as_string(), "direct");
  EXPECT_EQ(s["network"].as_string(), "tcp");
  ASSERT_TRUE(WaitSessions(e, 0, 1)) << log.All();
  auto done = Page(e)["completedSessions"].as_array()[0].as_object();
  // "hello engine" is 12 bytes and the echo sends the same 12 back, so both counters must show 12.
  // They are read after the session completed, when the numbers no longer move.
  EXPECT_EQ(done["uploadBytes"].as_int64(), 12);
  EXPECT_EQ(done["downloadBytes"].as_int64(), 12);
  EXPECT_EQ(f.record->Tag(), "direct");
  EXPECT_TRUE(log.Contains("opening connection to tcp:127.0.0.1:" + std::to_string(echo.port()))) << log.All();
}

// A flow handler that names the owning program after dispatching brings its own session: that one
// is registered, counted and shows the program once the handler fills it in.
TEST(Dispatch, ASessionBroughtInTheContextIsTheOneRegistered) {
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  ASSERT_TRUE(e.ok()) << e.error();
  TCPEcho echo;
  Flow f;
  auto brought = std::make_shared<corvane::stats::Session>(std::vector<std::string>{}, "tcp", "10.0.0.2:40000",
                                                           "127.0.0.1:" + std::to_string(echo.port()), "");
  f.c = session::ContextWithProxySession(f.c, brought);
  auto active = e.Run([&]() -> asio::awaitable<boost::json::object> {
    auto conn = Dial(f.c, e.instance(), Loopback(echo.port()));
    EXPECT_TRUE(conn);
    co_await (*conn)->Write(Bytes("hello"));
    (void)co_await ReadN(**conn, 5);
    // Filled in after the flow is already carrying data, so the page taken next shows that the
    // registered session is this very object and not a copy made at dispatch.
    brought->SetProcesses({"curl", "bash"});
    auto page = Page(e);
    (void)(*conn)->Close();
    co_return page;
  }());
  ASSERT_EQ(Count(active, "activeSessions"), 1u);
  auto s = active["activeSessions"].as_array()[0].as_object();
  EXPECT_EQ(s["localAddr"].as_string(), "10.0.0.2:40000");
  ASSERT_TRUE(s["processes"].is_array());
  EXPECT_EQ(s["processes"].as_array().size(), 2u);
  EXPECT_EQ(s["processes"].as_array()[0].as_string(), "curl");
  EXPECT_EQ(brought->UploadBytes(), 5);
  ASSERT_TRUE(WaitSessions(e, 0, 1));
  EXPECT_EQ(brought->DownloadBytes(), 5);
}

TEST(Dispatch, SniffedHostReplacesTheAddressAndKeepsThePort) {
  LogCapture log;
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  TCPEcho echo;
  Flow f("tcp", {"http", "tls"}, true);
  // The Host header differs from the dialed destination in two ways: it has capitals and it names
  // port 8080. The recorded target must be the lower-case "localhost" with the echo server's port,
  // so the header's port is ignored.
  std::string request = "GET / HTTP/1.1\r\nHost: LocalHost:8080\r\n\r\n";
  // The sniffed bytes first, then what comes after them straight from the request pipe.
  auto got = e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = Dial(f.c, e.instance(), Loopback(echo.port()));
    co_await (*conn)->Write(Bytes(request));
    auto r = co_await ReadN(**conn, request.size());
    co_await (*conn)->Write(Bytes("and more"));
    auto more = co_await ReadN(**conn, 8);
    (void)(*conn)->Close();
    co_return r.first + more.first;
  }());
  // Sniffing takes the request's bytes out of the pipe before the outbound sees them. Equality
  // here shows they are passed on once, unchanged and ahead of the later write.
  EXPECT_EQ(got, request + "and more");
  EXPECT_EQ(f.content->Protocol, "http1");
  EXPECT_EQ(f.record->Target(), "tcp:localhost:" + std::to_string(echo.port()));
  EXPECT_TRUE(log.Contains("sniffed domain: localhost")) << log.All();
}

TEST(Dispatch, EmptyOverrideListRecordsTheProtocolOnly) {
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  TCPEcho echo;
  Flow f("tcp", {}, true);
  // The host is deliberately not the one dialed. If it replaced the address, the flow would not
  // reach the echo server and the request would not come back.
  std::string request = "GET / HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n";
  auto got = e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = Dial(f.c, e.instance(), Loopback(echo.port()));
    co_await (*conn)->Write(Bytes(request));
    auto r = co_await ReadN(**conn, request.size());
    (void)(*conn)->Close();
    co_return r.first;
  }());
  EXPECT_EQ(got, request);
  EXPECT_EQ(f.content->Protocol, "http1");
  // With nothing overridden the record's target stays empty, while the protocol above is still
  // filled in.
  EXPECT_EQ(f.record->Target(), "");
}

// Records the target of every flow routed to it and ends the flow.
class RecordingHandler final : public features::outbound::Handler {
 public:
  asio::awaitable<void> Dispatch(ctx::Context c, features::routing::Link link) override {
    {
      // The inner block releases the lock before the writer is closed, so closing, which can wake
      // the other side of the flow, doesn't happen under `mu`.
      std::lock_guard lock(mu);
      targets.push_back(session::OutboundFromContext(c)->Target.String());
    }
    // Closing the writer ends the response stream, and that is what lets the client's pending
    // one-byte read return. The cast is needed because the writer's interface doesn't itself
    // promise a `Close`.
    if (auto* w = dynamic_cast<common::Closable*>(link.Writer.get())) (void)w->Close();
    co_return;
  }
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }
  std::string Tag() const override { return "recording"; }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu);
    return targets;
  }

 private:
  std::mutex mu;
  std::vector<std::string> targets;
};

// Builds a minimal TLS ClientHello carrying one server name. The extension comes last, so its
// length fields are worked out from the name, then the body is measured for the record header. For
// "split.example.test" (18 bytes) the extension is 27 bytes, the body 74 and the whole record 79.
std::string ClientHello(std::string_view name) {
  std::string ext;
  // Big-endian, as TLS writes its lengths. Values must fit in 16 bits, because higher bits are cut
  // off.
  auto put16 = [](std::string& s, size_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xff);
  };
  put16(ext, 0);
  // The two lengths are nested. The inner list holds a type byte, a two-byte length and the name,
  // so name + 3; the extension adds the list's own two-byte length, so name + 5. An 18-byte name
  // gives 21 and 23.
  put16(ext, name.size() + 5);
  put16(ext, name.size() + 3);
  ext += '\0';
  put16(ext, name.size());
  ext += name;
  // The explicit length of 6 matters: the literal contains zero bytes, and without it the string
  // would end at the first one. The two-byte literal further down, with a zero in it, needs its
  // length for the same reason.
  std::string body = std::string("\x01\x00\x00\x00\x03\x03", 6) + std::string(32, 'r') + '\0';
  put16(body, 2);
  body += "\x13\x01";
  body += std::string("\x01\x00", 2);
  put16(body, ext.size());
  body += ext;
  std::string rec = std::string("\x16\x03\x01", 3);
  put16(rec, body.size());
  return rec + body;
}

// Sends a ClientHello in two writes, `gap` apart, and returns the target the outbound was given,
// or an empty string if no flow reached it. The engine is configured without outbounds, so the
// recording handler added here becomes the default one.
std::string SniffTarget(std::chrono::milliseconds gap) {
  Engine e(EngineConfig({}));
  auto rec = std::make_shared<RecordingHandler>();
  EXPECT_TRUE(e.instance().GetFeature<features::outbound::Manager>()->AddHandler(ctx::Background(), rec));
  Flow f("tcp", {"http", "tls"}, true);
  std::string hello = ClientHello("split.example.test");
  e.Run([&]() -> asio::awaitable<int> {
    auto conn = Dial(f.c, e.instance(), Loopback(443));
    // The cut at 20 bytes falls well before the name, which starts at offset 61 of 79. The first
    // part alone is recognizable as a start but can't yield a host.
    co_await (*conn)->Write(Bytes(std::string_view(hello).substr(0, 20)));
    // With no gap the timer is skipped altogether, so that the second write follows the first as
    // closely as possible.
    if (gap.count() > 0) co_await Sleep(gap);
    co_await (*conn)->Write(Bytes(std::string_view(hello).substr(20)));
    (void)co_await ReadN(**conn, 1);  // the recording handler ends the flow
    (void)(*conn)->Close();
    co_return 0;
  }());
  auto targets = rec->Targets();
  return targets.empty() ? "" : targets.front();
}

TEST(Dispatch, ClientHelloSplitInTwoIsSniffedWhenTheRestComesAtOnce) {
  EXPECT_EQ(SniffTarget(0ms), "tcp:split.example.test:443");
}

// The 100 ms here fall between the two parts, after sniffing has begun on real bytes, and that is
// too long: routing goes ahead with the dialed address. The same pause before the first byte is
// still within the wait, as the next test shows.
TEST(Dispatch, ClientHelloWhoseRestComesLateKeepsTheAddress) { EXPECT_EQ(SniffTarget(100ms), "tcp:127.0.0.1:443"); }

// A flow that sends nothing yet is sniffed without a buffer; its first bytes, when they come
// within the wait, are sniffed as usual.
TEST(Dispatch, AQuietFlowIsSniffedHoldingNoBufferUntilItsFirstBytes) {
  Engine e(EngineConfig({}));
  auto rec = std::make_shared<RecordingHandler>();
  EXPECT_TRUE(e.instance().GetFeature<features::outbound::Manager>()->AddHandler(ctx::Background(), rec));
  Flow f("tcp", {"http", "tls"}, true);
  std::string hello = ClientHello("quiet.example.test");
  // Counted after the engine is up and just before the dial, so buffers that were already alive
  // cancel out in the comparison.
  const std::int64_t before = buf::LiveBuffers();
  // Starts at -1, a value no count of live buffers equals, so the check can't pass if the
  // coroutine never reached the measurement.
  std::int64_t quiet = -1;
  e.Run([&]() -> asio::awaitable<int> {
    auto conn = Dial(f.c, e.instance(), Loopback(443));
    co_await Sleep(100ms);  // inside the first sniffing wait
    quiet = buf::LiveBuffers();
    co_await (*conn)->Write(Bytes(hello));
    (void)co_await ReadN(**conn, 1);  // the recording handler ends the flow
    (void)(*conn)->Close();
    co_return 0;
  }());
  EXPECT_EQ(quiet, before);
  auto targets = rec->Targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets.front(), "tcp:quiet.example.test:443");
}

// With no outbound to run the flow, the client must see a plain end of stream instead of waiting
// forever, and the session must still leave the active list.
TEST(Dispatch, NoOutboundEndsTheFlowAndCompletesItsSession) {
  LogCapture log;
  Engine e(EngineConfig({}));
  ASSERT_TRUE(e.ok()) << e.error();
  Flow f;
  auto err = e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = Dial(f.c, e.instance(), Loopback(9));
    auto r = co_await ReadN(**conn, 1);
    (void)(*conn)->Close();
    co_return r.second;
  }());
  EXPECT_EQ(err, "EOF");
  EXPECT_TRUE(WaitSessions(e, 0, 1));
  EXPECT_TRUE(log.Contains("default outbound handler not exist")) << log.All();
}

TEST(Dispatch, BlackholeAnswersWithTheHTTPResponseOrNothing) {
  BlackholeConfig http;
  *http.mutable_response() = common::serial::ToTypedMessage(::ondrix::core::proxy::blackhole::HTTPResponse{});
  // "block" comes first and so is the default outbound that the flow gets; "silent" is configured
  // beside it but carries nothing in this engine.
  Engine e(EngineConfig({Outbound("block", http), Outbound("silent", BlackholeConfig{})}));
  ASSERT_TRUE(e.ok()) << e.error();
  Flow f;
  auto [text, err] = e.Run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto conn = Dial(f.c, e.instance(), Loopback(80));
    co_await (*conn)->Write(Bytes("GET / HTTP/1.1\r\n\r\n"));
    // Asks for far more than the 97 bytes of the response, so the read ends with the stream and
    // not by count. That way the text is the complete answer and the error is filled in.
    auto r = co_await ReadN(**conn, 1000);
    (void)(*conn)->Close();
    co_return r;
  }());
  EXPECT_EQ(text,
            "HTTP/1.1 403 Forbidden\nConnection: close\nCache-Control: max-age=3600, public\nContent-Length: 0\n\n\n");
  EXPECT_EQ(text.size(), 97u);
  EXPECT_FALSE(err.empty());

  // The silent one, as the only outbound.
  Engine quiet(EngineConfig({Outbound("silent", BlackholeConfig{})}));
  Flow g;
  auto [nothing, end] = quiet.Run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto conn = Dial(g.c, quiet.instance(), Loopback(80));
    // One byte is enough to ask for: the read can return only if a byte arrives, which would fail
    // the check, or if the stream ends.
    auto r = co_await ReadN(**conn, 1);
    (void)(*conn)->Close();
    co_return r;
  }());
  EXPECT_EQ(nothing, "");
  EXPECT_FALSE(end.empty());
}

TEST(Dispatch, RefusedDestinationIsTriedFiveTimesAndEndsOnlyItsFlow) {
  LogCapture log;
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  uint16_t closed;
  {
    // Binding to port 0 lets the system pick a free port. The acceptor is closed at the end of
    // this block, so nothing listens on that port when the flow dials it.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = a.local_endpoint().port();
  }
  TCPEcho echo;
  Flow f, g;
  auto [refused, ok] = e.Run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto bad = Dial(f.c, e.instance(), Loopback(closed));
    auto good = Dial(g.c, e.instance(), Loopback(echo.port()));
    co_await (*good)->Write(Bytes("still here"));
    // The failing flow is awaited first, so the good flow's echo is read after the other one has
    // already ended.
    auto r = co_await ReadN(**bad, 1);
    auto o = co_await ReadN(**good, 10);
    (void)(*bad)->Close();
    (void)(*good)->Close();
    co_return std::pair{r.second, o.first};
  }());
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(ok, "still here");
  std::string text = log.All();
  EXPECT_NE(text.find("failed to open connection to tcp:127.0.0.1:" + std::to_string(closed)), std::string::npos)
      << text;
  EXPECT_NE(text.find("all retry attempts failed"), std::string::npos) << text;
}

// Accepts, reads the first bytes and resets the connection.
class Resetter {
 public:
  Resetter() : acceptor_(loop_.context(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(loop_.context(), Serve(), asio::detached);
    loop_.Start();
  }
  // The loop is stopped before the members are destroyed, since `Serve` uses the acceptor from
  // that loop.
  ~Resetter() { loop_.Stop(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Serve() {
    auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    char data[64];
    // Waiting for the client's first bytes makes sure that the flow is established and carrying
    // data when the reset comes, so the failure is one of transfer and not of dialing.
    co_await s.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    // Lingering with a zero time-out makes the close send a reset in place of the usual orderly
    // end.
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  }
  // Must stay declared ahead of `acceptor_`, which is constructed from this loop's context.
  corvane::exec::Loop loop_{"resetter"};
  asio::ip::tcp::acceptor acceptor_;
};

TEST(Dispatch, ARemoteResetEndsOnlyItsFlowWithTheErrorLogged) {
  LogCapture log;
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  Resetter reset;
  TCPEcho echo;
  Flow f, g;
  auto [ended, ok] = e.Run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto bad = Dial(f.c, e.instance(), Loopback(reset.port()));
    auto good = Dial(g.c, e.instance(), Loopback(echo.port()));
    co_await (*bad)->Write(Bytes("hello?"));
    co_await (*good)->Write(Bytes("fine"));
    auto r = co_await ReadN(**bad, 1);
    auto o = co_await ReadN(**good, 4);
    (void)(*bad)->Close();
    (void)(*good)->Close();
    co_return std::pair{r.second, o.first};
  }());
  EXPECT_FALSE(ended.empty());
  EXPECT_EQ(ok, "fine");
  // Both sessions have to complete, the reset one as well as the good one: an outbound error must
  // not leave a session in the active list.
  EXPECT_TRUE(WaitSessions(e, 0, 2));
  std::string text = log.All();
  EXPECT_NE(text.find("failed to process outbound traffic > ondrix/proxy/freedom: connection ends > "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Connection reset by peer"), std::string::npos) << text;
}

TEST(Dispatch, ChainedHandlerCarriesTheFlowThroughTheNext) {
  LogCapture log;
  SenderConfig chain;
  chain.mutable_proxy_settings()->set_tag("back");
  // "front" is first and therefore the default. Its sender settings name "back" as the proxy, so
  // the flow enters by one handler and leaves by the other. The echo alone wouldn't prove that,
  // hence the check of the log.
  Engine e(EngineConfig({Outbound("front", FreedomConfig{}, &chain), Outbound("back", FreedomConfig{})}));
  ASSERT_TRUE(e.ok()) << e.error();
  TCPEcho echo;
  Flow f;
  auto got = e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = Dial(f.c, e.instance(), Loopback(echo.port()));
    co_await (*conn)->Write(Bytes("through two"));
    auto r = co_await ReadN(**conn, 11);
    (void)(*conn)->Close();
    co_return r.first;
  }());
  EXPECT_EQ(got, "through two");
  EXPECT_TRUE(log.Contains("proxying to back for dest tcp:127.0.0.1:" + std::to_string(echo.port()))) << log.All();
}

TEST(Dispatch, ChainsThatLeadBackAreRefused) {
  SenderConfig to_a, to_b;
  to_a.mutable_proxy_settings()->set_tag("a");
  to_b.mutable_proxy_settings()->set_tag("b");
  // Each of the two chains to the other, so following the tags from b gives b > a > b. The loop is
  // refused when the engine is set up, before any flow could run around it.
  Engine loop(EngineConfig({Outbound("a", FreedomConfig{}, &to_b), Outbound("b", FreedomConfig{}, &to_a)}));
  EXPECT_FALSE(loop.ok());
  EXPECT_NE(loop.error().find("outbound [b] chains its connections back to itself: b > a > b"), std::string::npos)
      << loop.error();
  // The shortest loop: a handler that names its own tag.
  Engine self(EngineConfig({Outbound("a", FreedomConfig{}, &to_a)}));
  EXPECT_FALSE(self.ok());
  // A chain to a tag that does not exist dials directly.
  SenderConfig to_none;
  to_none.mutable_proxy_settings()->set_tag("none");
  Engine dangling(EngineConfig({Outbound("a", FreedomConfig{}, &to_none)}));
  EXPECT_TRUE(dangling.ok()) << dangling.error();
}

// An unsupported transport or security setting fails the engine's start, and for the transport the
// error names both the handler's tag and the cause. Multiplexing is treated more mildly: the
// engine starts, with a single message in the log.
TEST(Dispatch, TransportsNotBuiltFailTheStartNamingTheHandler) {
  SenderConfig ws;
  ws.mutable_stream_settings()->set_protocol_name("websocket");
  Engine e(EngineConfig({Outbound("ws-out", FreedomConfig{}, &ws)}));
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.error().find("outbound [ws-out] cannot be built"), std::string::npos) << e.error();
  EXPECT_NE(e.error().find("transport websocket is not supported"), std::string::npos) << e.error();

  SenderConfig tls;
  tls.mutable_stream_settings()->set_security_type("ondrix.core.app.proxyman.OutboundConfig");
  Engine secured(EngineConfig({Outbound("tls-out", FreedomConfig{}, &tls)}));
  EXPECT_FALSE(secured.ok());

  // Made just before the engine it watches, because the message is logged while that engine is
  // being set up; the engines above don't add to the count.
  LogCapture log;
  SenderConfig mux;
  mux.mutable_multiplex_settings()->set_enabled(true);
  mux.mutable_multiplex_settings()->set_concurrency(8);
  Engine muxed(EngineConfig({Outbound("mux-out", FreedomConfig{}, &mux)}));
  EXPECT_TRUE(muxed.ok()) << muxed.error();
  EXPECT_EQ(log.Count("multiplexing is not available"), 1u) << log.All();
}

// The default is kept as a handler of its own, apart from the table of tags. The second "one"
// takes over the tag, but the default still points to the first.
TEST(Dispatch, ManagerKeepsTheFirstAsDefaultAndReplacesByTag) {
  Engine e(EngineConfig(
      {Outbound("one", FreedomConfig{}), Outbound("two", FreedomConfig{}), Outbound("one", BlackholeConfig{})}));
  ASSERT_TRUE(e.ok()) << e.error();
  auto m = e.instance().GetFeature<features::outbound::Manager>();
  auto first = m->GetDefaultHandler();
  EXPECT_EQ(first->Tag(), "one");
  EXPECT_NE(m->GetHandler("one"), first);  // replaced in the table, still the default
  // An empty tag is refused with an error.
  EXPECT_FALSE(m->RemoveHandler(ctx::Background(), ""));
  EXPECT_TRUE(m->RemoveHandler(ctx::Background(), "one"));
  // Removing "one" also clears the default, although the table's entry was a different object, and
  // "two" is not promoted in its place.
  EXPECT_EQ(m->GetDefaultHandler(), nullptr);
  EXPECT_EQ(m->GetHandler("one"), nullptr);
  EXPECT_NE(m->GetHandler("two"), nullptr);
}

// UDP: replies come back with their senders; one packet connection is one dispatched flow.
TEST(DispatchUDP, TwoDestinationsOneFlowEachReplyWithItsSender) {
  LogCapture log;
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  UDPEcho a("a:"), b("b:");
  Flow f("udp");
  f.ShortIdle();
  auto replies = e.Run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto conn = DialUDP(f.c, e.instance());
    EXPECT_TRUE(conn);
    // Both datagrams are written before any reply is read, so two destinations are in use on one
    // packet connection at the same time.
    EXPECT_TRUE((*conn)->WriteTo(Bytes("one"), a.endpoint()));
    EXPECT_TRUE((*conn)->WriteTo(Bytes("two"), b.endpoint()));
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      std::byte data[100];
      auto r = co_await (*conn)->ReadFrom(data);
      out.push_back(std::string(reinterpret_cast<const char*>(data), r.n) + "@" + std::to_string(r.addr.port()));
    }
    (void)(*conn)->Close();
    co_return out;
  }());
  // The replies can arrive in either order. The servers' prefixes "a:" and "b:" give a fixed order
  // after sorting.
  std::sort(replies.begin(), replies.end());
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], "a:one@" + std::to_string(a.port()));
  EXPECT_EQ(replies[1], "b:two@" + std::to_string(b.port()));
  EXPECT_EQ(log.Count("establishing new connection from"), 1u) << log.All();
  // Both datagrams left through one socket.
  ASSERT_EQ(a.Senders().size(), 1u);
  ASSERT_EQ(b.Senders().size(), 1u);
  EXPECT_EQ(a.Senders()[0].port(), b.Senders()[0].port());
  auto page = Page(e);
  // The connection is already closed here, yet the session still counts as active: it is the idle
  // timer that ends a UDP flow, and the wait below covers that.
  EXPECT_EQ(Count(page, "activeSessions"), 1u);
  EXPECT_TRUE(WaitSessions(e, 0, 1));
}

TEST(DispatchUDP, AnIdleFlowExpiresAndTheNextDatagramDispatchesAgain) {
  LogCapture log;
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  UDPEcho echo;
  Flow f("udp");
  auto outbound = std::make_shared<session::Outbound>();
  // Short enough that the 500 ms pause after each reply outlasts it. The first flow is gone when
  // "second" is written, so the same connection has to dispatch a new one: two log lines and two
  // sessions.
  outbound->Timeout = 100ms;
  f.c = session::ContextWithOutbound(f.c, outbound);
  auto replies = e.Run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto conn = DialUDP(f.c, e.instance());
    std::vector<std::string> out;
    for (std::string_view d : {"first", "second"}) {
      (void)(*conn)->WriteTo(Bytes(d), echo.endpoint());
      std::byte data[100];
      auto r = co_await (*conn)->ReadFrom(data);
      out.emplace_back(reinterpret_cast<const char*>(data), r.n);
      co_await Sleep(500ms);  // beyond twice the idle time-out
    }
    (void)(*conn)->Close();
    co_return out;
  }());
  EXPECT_EQ(replies, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(log.Count("establishing new connection from"), 2u) << log.All();
  EXPECT_TRUE(WaitSessions(e, 0, 2));
}

TEST(DispatchUDP, SourcesThatDoNotIdentifyTheFlowAreNotShared) {
  LogCapture log;
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  UDPEcho echo;
  Flow f("udp");
  f.ShortIdle();
  // Set after the context was built, which works because the context shares this object. Both
  // datagrams go to the same destination, yet each gets a flow of its own, and the log names the
  // destination where the shared case names the source.
  f.inbound->NoSource = true;
  auto n = e.Run([&]() -> asio::awaitable<int> {
    auto conn = DialUDP(f.c, e.instance());
    int got = 0;
    for (std::string_view d : {"x", "y"}) {
      (void)(*conn)->WriteTo(Bytes(d), echo.endpoint());
      std::byte data[10];
      auto r = co_await (*conn)->ReadFrom(data);
      got += static_cast<int>(r.n);
    }
    (void)(*conn)->Close();
    co_return got;
  }());
  // One byte echoed for each of the two datagrams.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(log.Count("establishing new connection for udp:127.0.0.1:" + std::to_string(echo.port())), 2u) << log.All();
  EXPECT_TRUE(WaitSessions(e, 0, 2));
}

TEST(DispatchUDP, ALongDatagramIsCutToTheLargestPayload) {
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  Flow f("udp");
  f.ShortIdle();
  auto n = e.Run([&]() -> asio::awaitable<size_t> {
    auto conn = DialUDP(f.c, e.instance());
    std::string big(70000, 'x');
    auto r = (*conn)->WriteTo(Bytes(big), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 9));
    (void)(*conn)->Close();
    // A failed write shows up as 0, which the check below rejects. On success the count is what
    // was accepted, 65535 of the 70000 bytes offered.
    co_return r ? *r : 0;
  }());
  EXPECT_EQ(n, 65535u);
  EXPECT_TRUE(WaitSessions(e, 0, 1));
}

}  // namespace
}  // namespace ondrix::app::dispatcher
