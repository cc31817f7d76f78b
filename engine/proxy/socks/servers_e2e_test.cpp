// The SOCKS client against real servers from Debian, on loopback: microsocks (no account, and
// -u/-P) and dante (no account, a system user made for the test, UDP ASSOCIATE to a UDP echo
// server, a destination its rules forbid). Each test starts and stops its own server on a port
// the kernel picked.
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/require_root.h"
#include "engine/common/session/session.h"
#include "engine/proxy/socks/config.pb.h"
#include <boost/json.hpp>

#include "common/stats/simple_session_stater.h"
#include "engine/app/dispatcher/default_dispatcher.h"
#include "engine/testing/engine_harness.h"
#include "engine/proxy/socks/testing/real_servers.h"

namespace ondrix::proxy::socks {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace session = common::session;
using namespace std::chrono_literals;
using ondrix::testing::Engine;
using ondrix::testing::EngineConfig;
using ondrix::testing::LogCapture;
using ondrix::testing::Outbound;
using ondrix::testing::TCPEcho;
using ondrix::testing::UDPEcho;
using Proto = ::ondrix::core::proxy::socks::ClientConfig;
using testing::Dante;
using testing::FreePort;
using testing::Server;

// A system user for dante's username method, removed again at the end.
class SystemUser {
 public:
  // The process ID in the name keeps test processes running side by side apart. The user gets no
  // home directory, no group of its own and no login shell, and ok_ is set only when both creating
  // it and setting its password succeeded.
  SystemUser() : name_("cvsocks" + std::to_string(::getpid() % 100000)) {
    ok_ = std::system(("useradd -M -N -s /usr/sbin/nologin " + name_ + " 2>/dev/null").c_str()) == 0 &&
          std::system(("echo '" + name_ + ":" + password_ + "' | chpasswd").c_str()) == 0;
  }
  // Runs whatever ok_ says, so a user whose password step failed is removed too.
  ~SystemUser() { std::system(("userdel " + name_ + " 2>/dev/null").c_str()); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_;
  std::string password_ = "pw-for-the-socks-test";
  bool ok_ = false;
};

// Describes one SOCKS server on loopback. With an empty user the server entry carries no account
// at all and pass is ignored.
Proto Config(uint16_t port, const std::string& user = "", const std::string& pass = "") {
  Proto c;
  auto* s = c.add_server();
  *s->mutable_address() = net::NewIPOrDomain(net::LocalHostIP());
  s->set_port(port);
  if (!user.empty()) {
    ::ondrix::core::proxy::socks::Account a;
    a.set_username(user);
    a.set_password(pass);
    *s->add_user()->mutable_account() = common::serial::ToTypedMessage(a);
  }
  return c;
}

// Builds by hand the session values of a flow that starts in the test itself. Each call makes a
// new session ID, so separate flows stay distinct.
ctx::Context FlowContext(const char* network) {
  auto content = std::make_shared<session::Content>();
  content->Network = network;
  auto inbound = std::make_shared<session::Inbound>();
  inbound->Tag = "corvane";
  auto c = session::ContextWithID(ctx::Background(), session::NewID());
  c = session::ContextWithInbound(c, inbound);
  return session::ContextWithContent(c, content);
}

// Waits (bounded) until the engine has no active session, so that no flow is still running when
// the test's engine stops its loops.
inline bool WaitIdle(ondrix::testing::Engine& e) {
  // With a dispatcher of another type there is no session list to look at, and the wait counts as
  // done. If only the stater has another type, the loop is skipped and the result is false.
  auto d = std::dynamic_pointer_cast<ondrix::app::dispatcher::DefaultDispatcher>(
      e.instance().GetFeature<ondrix::features::routing::Dispatcher>());
  if (!d) return true;
  auto s = std::dynamic_pointer_cast<corvane::stats::simpleSessionStater>(d->Stater());
  // At most 500 rounds of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && s; ++i) {
    auto page = boost::json::parse(s->JSONPage()).as_object();
    if (!page["activeSessions"].is_array() || page["activeSessions"].as_array().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A view without a copy: the text has to stay alive and unchanged until the write using it has
// finished.
std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Sends 200 KiB through the engine to `port` on loopback and returns what came back.
std::string EchoThrough(Engine& e, uint16_t port) {
  auto c = FlowContext("tcp");
  std::string sent(200 * 1024, '\0');
  // The pattern repeats every 23 bytes, which shares no factor with a power of two, so a block
  // lost or moved by a buffer-sized distance shows up as a mismatch.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
  // The coroutine reaches its captures through the closure object, which is a temporary. It lives
  // until the whole expression ends, which is after Run has returned the string.
  std::string got = e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = Dial(c, e.instance(), net::TCPDestination(net::LocalHostIP(), net::Port(port)));
    if (!conn) co_return "dial: " + conn.error().text();
    asio::steady_timer guard(co_await asio::this_coro::executor, 10s);
    // Closing the connection after 10 seconds ends a Read that would otherwise wait for good. A
    // cancelled timer reports an error code, and the handler then leaves the connection alone.
    guard.async_wait([conn = *conn](const boost::system::error_code& ec) {
      if (!ec) (void)conn->Close();
    });
    // Writing runs beside the read loop. If the whole 200 KiB were written before the first Read,
    // the echoed bytes could fill the buffers on the way back and stall both directions.
    auto writer = [&]() -> asio::awaitable<void> { co_await (*conn)->Write(Bytes(sent)); };
    asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
    std::string out;
    std::byte b[16384];
    while (out.size() < sent.size()) {
      auto r = co_await (*conn)->Read(b);
      // The bytes are kept before the error is looked at, so data delivered together with an error
      // still counts.
      out.append(reinterpret_cast<const char*>(b), r.n);
      if (r.err) break;
    }
    guard.cancel();
    (void)(*conn)->Close();
    co_return out;
  }());
  EXPECT_TRUE(WaitIdle(e));
  // On a mismatch the first 80 bytes are shown, which also brings out the "dial: ..." text when no
  // connection was made.
  return got == sent ? "echoed" : "got " + std::to_string(got.size()) + " bytes: " + got.substr(0, 80);
}

// The log line may come after the flow has ended, so this polls for up to 300 * 10 ms = 3 seconds.
bool WaitLog(LogCapture& log, std::string_view text) {
  for (int i = 0; i < 300 && !log.Contains(text); ++i) std::this_thread::sleep_for(10ms);
  return log.Contains(text);
}

class SocksServers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running.
    if (geteuid() != 0) CORVANE_SKIP_OR_FAIL("dante and a system user need root");
  }
};

TEST_F(SocksServers, MicrosocksWithoutAndWithAnAccount) {
  TCPEcho echo;
  // Chosen before the server starts, because its command line and the readiness probe need the
  // same number.
  uint16_t open_port = FreePort();
  Server open({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(open_port)}, open_port);
  ASSERT_TRUE(open.ready());
  Engine plain(EngineConfig({Outbound("socks", Config(open.port()))}));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(EchoThrough(plain, echo.port()), "echoed");

  uint16_t auth_port = FreePort();
  Server auth({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(auth_port), "-u", "ann", "-P", "s3cret"},
              auth_port);
  ASSERT_TRUE(auth.ready());
  Engine right(EngineConfig({Outbound("socks", Config(auth.port(), "ann", "s3cret"))}));
  EXPECT_EQ(EchoThrough(right, echo.port()), "echoed");

  // Created ahead of the engine whose rejection is to be found in it.
  LogCapture log;
  Engine wrong(EngineConfig({Outbound("socks", Config(auth.port(), "ann", "guess"))}));
  EXPECT_NE(EchoThrough(wrong, echo.port()), "echoed");
  EXPECT_TRUE(WaitLog(log, "server rejects account")) << log.All();
}

TEST_F(SocksServers, DanteConnectsRelaysUDPAndRefusesWhatItsRulesForbid) {
  TCPEcho echo;
  UDPEcho udp("echo:");
  TCPEcho forbidden;
  // The blocked port belongs to a live listener, so a failed echo to it comes from dante's rule
  // and not from a closed port. accepted() at the end confirms that nothing got through.
  Dante dante(false, forbidden.port());
  ASSERT_TRUE(dante.ready()) << dante.Log();
  Engine e(EngineConfig({Outbound("socks", Config(dante.port()))}));
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(EchoThrough(e, echo.port()), "echoed") << dante.Log();

  auto c = FlowContext("udp");
  // A short idle time-out, so the association ends within the test.
  auto outbound = std::make_shared<session::Outbound>();
  outbound->Timeout = 300ms;
  c = session::ContextWithOutbound(c, outbound);
  std::string reply = e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = DialUDP(c, e.instance());
    if (!conn) co_return "dial: " + conn.error().text();
    asio::steady_timer guard(co_await asio::this_coro::executor, 5s);
    guard.async_wait([conn = *conn](const boost::system::error_code& ec) {
      if (!ec) (void)conn->Close();
    });
    std::string out;
    for (std::string q : {"one", "two"}) {
      // Each question waits for its answer before the next is sent, so the replies have a fixed
      // order. The "echo:" prefix shows that the payload reached the UDP server, and the port has
      // to be that server's, not the relay's.
      EXPECT_TRUE((*conn)->WriteTo(Bytes(q), udp.endpoint()));
      std::byte b[100];
      auto r = co_await (*conn)->ReadFrom(b);
      out += std::string(reinterpret_cast<const char*>(b), r.n) + "@" + std::to_string(r.addr.port()) + " ";
    }
    guard.cancel();
    (void)(*conn)->Close();
    co_return out;
  }());
  std::string port = std::to_string(udp.port());
  EXPECT_EQ(reply, "echo:one@" + port + " echo:two@" + port + " ") << dante.Log();
  // The 300 ms idle time-out lies well within the 5 seconds WaitIdle allows for the association to
  // end.
  EXPECT_TRUE(WaitIdle(e));

  LogCapture log;
  EXPECT_NE(EchoThrough(e, forbidden.port()), "echoed");
  // Reply code 2 is the protocol's "connection not allowed by ruleset".
  EXPECT_TRUE(WaitLog(log, "server rejects request: 2")) << log.All();
  EXPECT_EQ(forbidden.accepted(), 0);
}

TEST_F(SocksServers, DanteTakesASystemUserAndRejectsAWrongPassword) {
  // Declared before dante and so destroyed after it: the server has stopped by the time its user
  // is deleted.
  SystemUser user;
  ASSERT_TRUE(user.ok());
  TCPEcho echo;
  Dante dante(true, 9);
  ASSERT_TRUE(dante.ready()) << dante.Log();
  Engine right(EngineConfig({Outbound("socks", Config(dante.port(), user.name(), user.password()))}));
  EXPECT_EQ(EchoThrough(right, echo.port()), "echoed") << dante.Log();

  LogCapture log;
  // Same server and user with only the password changed, so the refusal rests on the password.
  Engine wrong(EngineConfig({Outbound("socks", Config(dante.port(), user.name(), "not-it"))}));
  EXPECT_NE(EchoThrough(wrong, echo.port()), "echoed");
  EXPECT_TRUE(WaitLog(log, "server rejects account")) << log.All();
}

}  // namespace
}  // namespace ondrix::proxy::socks
