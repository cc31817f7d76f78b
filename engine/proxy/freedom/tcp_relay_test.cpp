// The freedom TCP relay end to end inside one engine instance, against kernel sockets on
// loopback: each direction's end reaches the other side on its own, the idle timeout and the
// flow's context end an idle flow, and the session counts what went each way.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "common/stats/simple_session_stater.h"
#include "engine/app/dispatcher/default_dispatcher.h"
#include "engine/common/session/session.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/testing/engine_harness.h"

namespace ondrix::proxy::freedom {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace session = common::session;
using namespace std::chrono_literals;
using asio::ip::tcp;
using ondrix::testing::Bytes;
using ondrix::testing::Engine;
using ondrix::testing::EngineConfig;
using ondrix::testing::LogCapture;
using ondrix::testing::Outbound;
using ondrix::testing::TCPEcho;
using FreedomConfig = ::ondrix::core::proxy::freedom::Config;

ctx::Context FlowContext() {
  auto content = std::make_shared<session::Content>();
  content->Network = "tcp";
  auto inbound = std::make_shared<session::Inbound>();
  inbound->Tag = "corvane";
  auto c = session::ContextWithID(ctx::Background(), session::NewID());
  c = session::ContextWithInbound(c, inbound);
  return session::ContextWithContent(c, content);
}

net::Destination Loopback(uint16_t port) { return net::TCPDestination(net::LocalHostIP(), net::Port(port)); }

// Reads until the stream ends (or `limit` bytes); the text and the error text that ended it.
asio::awaitable<std::pair<std::string, std::string>> ReadAll(StreamConn& conn, size_t limit = 1 << 20) {
  std::string got;
  std::byte chunk[4096];
  while (got.size() < limit) {
    auto r = co_await conn.Read(chunk);
    got.append(reinterpret_cast<const char*>(chunk), r.n);
    if (r.err) co_return std::pair{got, std::string(r.err->text())};
  }
  co_return std::pair{got, std::string()};
}

boost::json::object Page(Engine& e) {
  auto d = std::dynamic_pointer_cast<app::dispatcher::DefaultDispatcher>(
      e.instance().GetFeature<features::routing::Dispatcher>());
  auto s = std::dynamic_pointer_cast<corvane::stats::simpleSessionStater>(d->Stater());
  return boost::json::parse(s->JSONPage()).as_object();
}

// The one completed session once it is there (bounded wait), else an empty object.
boost::json::object Completed(Engine& e) {
  for (int i = 0; i < 500; ++i) {
    auto page = Page(e);
    auto& done = page["completedSessions"];
    auto& active = page["activeSessions"];
    if (done.is_array() && done.as_array().size() == 1 && !active.is_array()) return done.as_array()[0].as_object();
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// One kernel peer on a loop of its own, serving a single connection with a blocking script.
class Peer {
 public:
  using Script = std::function<std::string(tcp::socket&)>;
  explicit Peer(Script script) : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, script = std::move(script)] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      result_.set_value(script(s));
    });
  }
  ~Peer() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // What the script returned (its view of the flow); bounded wait.
  std::string Result() {
    auto f = result_.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return "peer did not finish";
    return f.get();
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::promise<std::string> result_;
  std::thread thread_;
};

// Everything the peer receives until the application's end of stream.
std::string ReadToEnd(tcp::socket& s) {
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) return ec == asio::error::eof ? got : got + " (" + ec.message() + ")";
  }
}

TEST(FreedomRelay, TheApplicationsEndReachesTheServerWhichStillAnswers) {
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  ASSERT_TRUE(e.ok()) << e.error();
  // The server answers only once it has seen the end of the request.
  Peer peer([](tcp::socket& s) {
    std::string got = ReadToEnd(s);
    asio::write(s, asio::buffer("answer to " + got));
    s.shutdown(tcp::socket::shutdown_send);
    return got;
  });
  auto [got, why] = e.Run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto conn = *Dial(FlowContext(), e.instance(), Loopback(peer.port()));
    co_await conn->Write(Bytes("question"));
    (void)conn->CloseWrite();
    auto r = co_await ReadAll(*conn);
    (void)conn->Close();
    co_return r;
  }());
  EXPECT_EQ(peer.Result(), "question");
  EXPECT_EQ(got, "answer to question");
  EXPECT_EQ(why, "EOF");
  auto s = Completed(e);
  EXPECT_EQ(s["uploadBytes"].as_int64(), 8);
  EXPECT_EQ(s["downloadBytes"].as_int64(), 18);
}

TEST(FreedomRelay, TheServersEndReachesTheApplicationWhichStillSends) {
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  ASSERT_TRUE(e.ok()) << e.error();
  // The server greets, ends its side at once and then reads on.
  Peer peer([](tcp::socket& s) {
    asio::write(s, asio::buffer(std::string("greeting")));
    s.shutdown(tcp::socket::shutdown_send);
    return ReadToEnd(s);
  });
  auto [got, why] = e.Run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto conn = *Dial(FlowContext(), e.instance(), Loopback(peer.port()));
    auto r = co_await ReadAll(*conn);
    // Sent after the response ended: the request direction is still open.
    co_await conn->Write(Bytes("late words"));
    (void)conn->CloseWrite();
    co_return r;
  }());
  EXPECT_EQ(got, "greeting");
  EXPECT_EQ(why, "EOF");
  EXPECT_EQ(peer.Result(), "late words");
  auto s = Completed(e);
  EXPECT_EQ(s["uploadBytes"].as_int64(), 10);
  EXPECT_EQ(s["downloadBytes"].as_int64(), 8);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Bulk in one direction while its receiver holds back: the server's socket and the response pipe
// fill, so the relay's bursts find a source ready and a sink that is not. Every byte arrives in
// order, the ends follow the data and the session counts it all.
TEST(FreedomRelay, BulkThroughAFullSinkArrivesWholeAndInOrder) {
  constexpr size_t kBulk = 8 << 20;
  const std::string bulk = Pattern(kBulk);
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload, the server reads late" : "download, the application reads late");
    Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
    ASSERT_TRUE(e.ok()) << e.error();
    Peer peer([&](tcp::socket& s) {
      if (upload) {
        std::this_thread::sleep_for(300ms);
        std::string got = ReadToEnd(s);
        s.shutdown(tcp::socket::shutdown_send);
        return got;
      }
      asio::write(s, asio::buffer(bulk));
      s.shutdown(tcp::socket::shutdown_send);
      return ReadToEnd(s);
    });
    auto [got, why] = e.Run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
      auto conn = *Dial(FlowContext(), e.instance(), Loopback(peer.port()));
      if (upload) {
        for (size_t at = 0; at < kBulk; at += 100000) {
          auto part = std::as_bytes(std::span(bulk).subspan(at, std::min<size_t>(100000, kBulk - at)));
          co_await conn->Write(part);
        }
      } else {
        asio::steady_timer late(co_await asio::this_coro::executor, 300ms);
        co_await late.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      (void)conn->CloseWrite();
      auto r = co_await ReadAll(*conn, 2 * kBulk);
      (void)conn->Close();
      co_return r;
    }());
    std::string at_server = peer.Result();
    EXPECT_EQ(why, "EOF");
    EXPECT_EQ(upload ? at_server.size() : got.size(), kBulk);
    EXPECT_TRUE((upload ? at_server : got) == bulk) << "bytes lost or out of order";
    EXPECT_TRUE((upload ? got : at_server).empty());
    auto session = Completed(e);
    EXPECT_EQ(session["uploadBytes"].as_int64(), upload ? static_cast<int64_t>(kBulk) : 0);
    EXPECT_EQ(session["downloadBytes"].as_int64(), upload ? 0 : static_cast<int64_t>(kBulk));
  }
}

// A server that resets the connection after its answer: the application's read ends with an
// error rather than the end (the failure drops what the response pipe still held), and the flow's
// failure names the response direction.
TEST(FreedomRelay, AResetAfterTheAnswerFailsTheResponse) {
  LogCapture log;
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  ASSERT_TRUE(e.ok()) << e.error();
  Peer peer([](tcp::socket& s) {
    char buf[8];
    size_t n = asio::read(s, asio::buffer(buf, 4));
    asio::write(s, asio::buffer(buf, n));
    s.set_option(asio::socket_base::linger(true, 0));  // close sends a reset
    s.close();
    return std::string(buf, n);
  });
  auto why = e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = *Dial(FlowContext(), e.instance(), Loopback(peer.port()));
    co_await conn->Write(Bytes("ping"));
    auto r = co_await ReadAll(*conn);
    (void)conn->Close();
    co_return r.second;
  }());
  EXPECT_EQ(peer.Result(), "ping");
  EXPECT_FALSE(why.empty());
  EXPECT_NE(why, "EOF");
  EXPECT_FALSE(Completed(e).empty());
  EXPECT_TRUE(log.Contains("failed to process response")) << log.All();
}

// An idle flow ends by the handler's idle timeout or by its own context, on both sides: the
// application's read ends with an error, the server sees its connection closed, the session ends.
TEST(FreedomRelay, AnIdleFlowEndsByTheIdleTimeoutOrItsContext) {
  struct Case {
    const char* name;
    bool by_timeout;
  };
  for (const Case& tc : {Case{"idle timeout", true}, Case{"context cancelled", false}}) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    FreedomConfig config;
    if (tc.by_timeout) config.set_timeout(1);  // seconds
    Engine e(EngineConfig({Outbound("direct", config)}));
    ASSERT_TRUE(e.ok()) << e.error();
    Peer peer([](tcp::socket& s) {
      char buf[16];
      size_t n = asio::read(s, asio::buffer(buf, 4));
      asio::write(s, asio::buffer(buf, n));
      return ReadToEnd(s);  // until the relay closes the connection
    });
    auto [c, cancel] = ctx::WithCancel(FlowContext());
    auto [echoed, why] = e.Run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
      auto conn = *Dial(c, e.instance(), Loopback(peer.port()));
      co_await conn->Write(Bytes("ping"));
      std::byte chunk[4];
      auto first = co_await conn->Read(chunk);
      std::string text(reinterpret_cast<const char*>(chunk), first.n);
      if (!tc.by_timeout) {
        asio::steady_timer idle(co_await asio::this_coro::executor, 200ms);
        co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
        cancel();
      }
      auto rest = co_await ReadAll(*conn);  // waits, idle, until the flow is ended
      (void)conn->Close();
      co_return std::pair{text + rest.first, rest.second};
    }());
    EXPECT_EQ(echoed, "ping");
    EXPECT_FALSE(why.empty());
    EXPECT_NE(why, "EOF");  // ended, not finished
    EXPECT_EQ(peer.Result(), "");
    EXPECT_FALSE(Completed(e).empty()) << log.All();
    EXPECT_TRUE(log.Contains("connection ends > context canceled")) << log.All();
  }
}

// Once one direction has ended, the other may stay quiet only for the policy's one-way time (a
// second by default): then the flow ends on both sides, as cancelled, though neither side closed.
TEST(FreedomRelay, AQuietDirectionAfterTheOtherEndedEndsTheFlow) {
  for (bool server_ended : {true, false}) {
    SCOPED_TRACE(server_ended ? "the server ended, the application is quiet"
                              : "the application ended, the server is quiet");
    LogCapture log;
    Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
    ASSERT_TRUE(e.ok()) << e.error();
    Peer peer([&](tcp::socket& s) {
      if (server_ended) {
        asio::write(s, asio::buffer(std::string("greeting")));
        s.shutdown(tcp::socket::shutdown_send);
        return ReadToEnd(s);  // the application never ends its side: the relay's close does
      }
      std::string got = ReadToEnd(s);
      // Quiet, the side left open, for longer than the one-way time: the connection closes only
      // after that, and its end would reach the application as the end of the response.
      std::this_thread::sleep_for(2s);
      return got;
    });
    auto [got, why] = e.Run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
      auto conn = *Dial(FlowContext(), e.instance(), Loopback(peer.port()));
      if (server_ended) {
        auto r = co_await ReadAll(*conn);
        // Nothing sent, the side left open: once the flow is ended, reads say so instead of the end.
        for (int i = 0; i < 100; ++i) {
          asio::steady_timer tick(co_await asio::this_coro::executor, 100ms);
          co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
          std::byte none[1];
          auto again = co_await conn->Read(none);
          if (again.err && std::string(again.err->text()) != "EOF") break;
        }
        co_return r;
      }
      co_await conn->Write(Bytes("hi"));
      (void)conn->CloseWrite();
      auto r = co_await ReadAll(*conn);  // no answer and no end: until the flow is ended
      (void)conn->Close();
      co_return r;
    }());
    if (server_ended) {
      EXPECT_EQ(got, "greeting");
      EXPECT_EQ(why, "EOF");
      EXPECT_EQ(peer.Result(), "");
    } else {
      EXPECT_EQ(peer.Result(), "hi");
      EXPECT_EQ(got, "");
      EXPECT_NE(why, "EOF");
    }
    EXPECT_FALSE(Completed(e).empty());
    EXPECT_TRUE(log.Contains("connection ends > context canceled")) << log.All();
  }
}

// A refused connection fails the flow: the application's read ends with an error at once.
TEST(FreedomRelay, AFailedDialEndsTheFlowWithAnError) {
  LogCapture log;
  Engine e(EngineConfig({Outbound("direct", FreedomConfig{})}));
  ASSERT_TRUE(e.ok()) << e.error();
  uint16_t closed;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = a.local_endpoint().port();
  }
  auto why = e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = *Dial(FlowContext(), e.instance(), Loopback(closed));
    auto r = co_await ReadAll(*conn);
    (void)conn->Close();
    co_return r.second;
  }());
  EXPECT_FALSE(why.empty());
  EXPECT_NE(why, "EOF");
  EXPECT_FALSE(Completed(e).empty());
  EXPECT_TRUE(log.Contains("failed to open connection to")) << log.All();
}

}  // namespace
}  // namespace ondrix::proxy::freedom
