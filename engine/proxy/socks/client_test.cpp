// The SOCKS client inside a real engine, against scripted servers on loopback: the bytes it
// sends at each step, how it fails at each step, the server order, and the UDP relay rules.
#include "engine/proxy/socks/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/common/session/session.h"
#include "engine/proxy/socks/config.pb.h"
#include <boost/json.hpp>

#include "common/stats/simple_session_stater.h"
#include "engine/app/dispatcher/default_dispatcher.h"
#include "engine/testing/engine_harness.h"

namespace ondrix::proxy::socks {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace session = common::session;
using ondrix::testing::Engine;
using ondrix::testing::EngineConfig;
using ondrix::testing::LogCapture;
using ondrix::testing::Outbound;
using ondrix::testing::UDPEcho;
using Proto = ::ondrix::core::proxy::socks::ClientConfig;

std::string S(std::initializer_list<int> v) {
  std::string out;
  for (int b : v) out.push_back(static_cast<char>(b));
  return out;
}

// A TCP listener on 127.0.0.1 whose every connection runs `script` on a thread of its own with a
// blocking socket. The script reads what the client sends with Expect/Take and answers with Send.
class ScriptedServer {
 public:
  struct Peer {
    int fd;
    std::string received;
    // Reads exactly n bytes (fewer when the client closes); they are also kept in `received`.
    std::string Take(size_t n) {
      std::string out;
      while (out.size() < n) {
        char b[4096];
        ssize_t r = ::recv(fd, b, std::min(sizeof b, n - out.size()), 0);
        if (r <= 0) break;
        out.append(b, static_cast<size_t>(r));
      }
      received += out;
      return out;
    }
    void Send(const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  };
  using Script = std::function<void(Peer&)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++accepted_;
        peers_.emplace_back([this, c] {
          Peer p{c, {}};
          script_(p);
          {
            std::lock_guard lock(mu_);
            transcripts_.push_back(p.received);
          }
          ::close(c);
        });
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : peers_) t.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  // What each finished connection received; waits (bounded) for `want` of them to finish.
  std::vector<std::string> Transcripts(size_t want = 1) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu_);
        if (transcripts_.size() >= want) return transcripts_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu_);
    return transcripts_;
  }

 private:
  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> peers_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::string> transcripts_;
};

Proto Servers(std::initializer_list<uint16_t> ports, std::string user = "", std::string pass = "") {
  Proto c;
  for (uint16_t port : ports) {
    auto* s = c.add_server();
    *s->mutable_address() = net::NewIPOrDomain(net::LocalHostIP());
    s->set_port(port);
    if (!user.empty()) {
      ::ondrix::core::proxy::socks::Account a;
      a.set_username(user);
      a.set_password(pass);
      auto* u = s->add_user();
      u->set_email("ann@example.com");
      *u->mutable_account() = common::serial::ToTypedMessage(a);
    }
  }
  return c;
}

struct Flow {
  ctx::Context c;
  explicit Flow(const char* network = "tcp") {
    auto content = std::make_shared<session::Content>();
    content->Network = network;
    auto inbound = std::make_shared<session::Inbound>();
    inbound->Tag = "corvane";
    c = session::ContextWithID(ctx::Background(), session::NewID());
    c = session::ContextWithInbound(c, inbound);
    c = session::ContextWithContent(c, content);
  }
};

// Waits (bounded) until the engine has no active session, so that no flow is still running when
// the test's engine stops its loops.
inline bool WaitIdle(ondrix::testing::Engine& e) {
  auto d = std::dynamic_pointer_cast<ondrix::app::dispatcher::DefaultDispatcher>(
      e.instance().GetFeature<ondrix::features::routing::Dispatcher>());
  if (!d) return true;
  auto s = std::dynamic_pointer_cast<corvane::stats::simpleSessionStater>(d->Stater());
  for (int i = 0; i < 500 && s; ++i) {
    auto page = boost::json::parse(s->JSONPage()).as_object();
    if (!page["activeSessions"].is_array() || page["activeSessions"].as_array().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Dials `dest` through the engine, writes `send`, and returns what came back before the end.
std::string Exchange(Engine& e, const net::Destination& dest, std::string send, size_t want) {
  Flow f;
  std::string got = e.Run([&]() -> asio::awaitable<std::string> {
    auto conn = Dial(f.c, e.instance(), dest);
    if (!conn) co_return "dial: " + conn.error().text();
    co_await (*conn)->Write(Bytes(send));
    std::string got;
    std::byte b[4096];
    while (got.size() < want) {
      auto r = co_await (*conn)->Read(b);
      got.append(reinterpret_cast<const char*>(b), r.n);
      if (r.err) break;
    }
    (void)(*conn)->Close();
    co_return got;
  }());
  EXPECT_TRUE(WaitIdle(e));
  return got;
}

// Accepts the no-authentication greeting and any CONNECT, then echoes "ok:" and the request.
void ConnectAndGreet(ScriptedServer::Peer& p) {
  p.Take(3);
  p.Send(S({5, 0}));
  auto head = p.Take(5);
  size_t rest = head[3] == 1 ? 5 : head[3] == 4 ? 17 : static_cast<uint8_t>(head[4]) + 2;
  p.Take(rest);
  p.Send(S({5, 0, 0, 1, 127, 0, 0, 1, 0, 1}));
  auto data = p.Take(4);
  p.Send("ok:" + data);
}

TEST(SocksClient, ConnectToADomainSendsTheRequestBytesAndCarriesData) {
  ScriptedServer server(ConnectAndGreet);
  Engine e(EngineConfig({Outbound("socks", Servers({server.port()}))}));
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(Exchange(e, net::TCPDestination(net::DomainAddress("example.com"), net::Port(443)), "ping", 7), "ok:ping");
  auto t = server.Transcripts();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], S({5, 1, 0}) + S({5, 1, 0, 3, 11}) + "example.com" + S({1, 187}) + "ping");
}

TEST(SocksClient, ConnectToAnIPv4AddressUsesItsFourBytes) {
  ScriptedServer server(ConnectAndGreet);
  Engine e(EngineConfig({Outbound("socks", Servers({server.port()}))}));
  EXPECT_EQ(Exchange(e, net::TCPDestination(net::ParseAddress("10.0.0.1"), net::Port(80)), "ping", 7), "ok:ping");
  auto t = server.Transcripts();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].substr(3, 10), S({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
}

TEST(SocksClient, UserAndPasswordAreOfferedAndSent) {
  ScriptedServer server([](ScriptedServer::Peer& p) {
    p.Take(3);
    p.Send(S({5, 2}));
    p.Take(2 + 3 + 1 + 6);
    p.Send(S({1, 0}));
    p.Take(10);
    p.Send(S({5, 0, 0, 1, 127, 0, 0, 1, 0, 1}));
    p.Send("hi");
  });
  Engine e(EngineConfig({Outbound("socks", Servers({server.port()}, "ann", "secret"))}));
  EXPECT_EQ(Exchange(e, net::TCPDestination(net::ParseAddress("10.0.0.1"), net::Port(80)), "", 2), "hi");
  auto t = server.Transcripts();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].substr(0, 3 + 12), S({5, 1, 2}) + S({1, 3}) + "ann" + S({6}) + "secret");
}

// Every step at which a server can fail the flow, and the text the flow ends with.
TEST(SocksClient, ServerFailuresEndTheFlowWithTheirTexts) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    bool with_user;
    const char* text;
  };
  const Case cases[] = {
      {"method refused",
       [](auto& p) {
         p.Take(3);
         p.Send(S({5, 0}));
       },
       true, "auth method not supported."},
      {"wrong version",
       [](auto& p) {
         p.Take(3);
         p.Send(S({4, 0}));
       },
       false, "unexpected server version: 4"},
      {"account rejected",
       [](auto& p) {
         p.Take(3);
         p.Send(S({5, 2}));
         p.Take(12);
         p.Send(S({1, 1}));
       },
       true, "server rejects account: 1"},
      {"request rejected",
       [](auto& p) {
         p.Take(3);
         p.Send(S({5, 0}));
         p.Take(10);
         p.Send(S({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
       },
       false, "server rejects request: 5"},
      {"closed after greeting", [](auto& p) { p.Take(3); }, false, "unexpected EOF"},
      {"truncated bound address",
       [](auto& p) {
         p.Take(3);
         p.Send(S({5, 0}));
         p.Take(10);
         p.Send(S({5, 0, 0, 1, 127}));
       },
       false, "unexpected EOF"},
      {"unknown bound type",
       [](auto& p) {
         p.Take(3);
         p.Send(S({5, 0}));
         p.Take(10);
         p.Send(S({5, 0, 0, 9, 0}));
       },
       false, "unknown address type: 9"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ScriptedServer server(c.script);
    Engine e(EngineConfig(
        {Outbound("socks", c.with_user ? Servers({server.port()}, "ann", "secret") : Servers({server.port()}))}));
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(Exchange(e, net::TCPDestination(net::ParseAddress("10.0.0.1"), net::Port(80)), "x", 1), "") << c.name;
    for (int i = 0; i < 100 && !log.Contains(c.text); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(log.Contains("failed to establish connection to server")) << c.name << "\n" << log.All();
    EXPECT_TRUE(log.Contains(c.text)) << c.name << "\n" << log.All();
  }
}

// A server that accepts and never answers: the handshake's own time limit (the policy's 4 s)
// ends the flow, whatever kind of connection it runs on.
TEST(SocksClient, ASilentServerIsGivenUpAfterTheHandshakeTimeLimit) {
  LogCapture log;
  std::atomic<bool> release{false};
  ScriptedServer server([&](ScriptedServer::Peer& p) {
    p.Take(3);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  Engine e(EngineConfig({Outbound("socks", Servers({server.port()}))}));
  ASSERT_TRUE(e.ok()) << e.error();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(e, net::TCPDestination(net::ParseAddress("10.0.0.1"), net::Port(80)), "x", 1), "");
  auto took = std::chrono::steady_clock::now() - start;
  release = true;
  EXPECT_TRUE(log.Contains("handshake timed out")) << log.All();
  EXPECT_GE(took, std::chrono::seconds(3));
}

TEST(SocksClient, TwoServersAreUsedInTurn) {
  ScriptedServer a(ConnectAndGreet), b(ConnectAndGreet);
  Engine e(EngineConfig({Outbound("socks", Servers({a.port(), b.port()}))}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Exchange(e, net::TCPDestination(net::ParseAddress("10.0.0.1"), net::Port(80)), "ping", 7), "ok:ping");
  }
  EXPECT_EQ(a.accepted(), 2);
  EXPECT_EQ(b.accepted(), 2);
}

TEST(SocksClient, BuildRefusesEmptyServerListsAndOverlongCredentials) {
  Engine none(EngineConfig({Outbound("socks", Proto{})}));
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("0 target server"), std::string::npos) << none.error();
  Engine long_user(EngineConfig({Outbound("socks", Servers({1080}, std::string(256, 'u'), "p"))}));
  ASSERT_FALSE(long_user.ok());
  EXPECT_NE(long_user.error().find("failed to get server spec"), std::string::npos) << long_user.error();
  EXPECT_NE(long_user.error().find("longer than 255 bytes"), std::string::npos) << long_user.error();
}

// A scripted relay: the TCP side answers UDP ASSOCIATE with `bound`, the UDP side is a socket of
// the test that sees what the client sends and can answer from itself or from a stranger.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(bool announce_wildcard)
      : udp_(loop_.context(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        stranger_(loop_.context(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        tcp_([this, announce_wildcard](ScriptedServer::Peer& p) {
          p.Take(3);
          p.Send(S({5, 0}));
          auto head = p.Take(4);
          std::string request = head + p.Take(head[3] == 1 ? 6 : 18);
          {
            std::lock_guard lock(mu_);
            request_ = std::move(request);
          }
          uint16_t port = udp_.local_endpoint().port();
          p.Send(announce_wildcard ? S({5, 0, 0, 1, 0, 0, 0, 0, port >> 8, port & 0xff})
                                   : S({5, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}));
          peer_fd_ = p.fd;
          char b[1];
          while (::recv(p.fd, b, 1, 0) > 0) {
          }  // the association lives as long as this connection
          ended_ = true;
        }) {
    loop_.Start();
  }
  ~ScriptedRelay() {
    if (peer_fd_ >= 0) ::shutdown(peer_fd_, SHUT_RDWR);
    loop_.Stop();
  }
  uint16_t port() const { return tcp_.port(); }
  // What the association request carried (read on the test's thread, written on the relay's).
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }
  // Whether the client closed the association's TCP connection (waits, bounded).
  bool WaitEnded() const {
    for (int i = 0; i < 500 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended_;
  }
  // One datagram the client sent, with where it came from.
  std::pair<std::string, asio::ip::udp::endpoint> Receive() {
    char b[70000];
    asio::ip::udp::endpoint from;
    size_t n = udp_.receive_from(asio::buffer(b), from);
    return {std::string(b, n), from};
  }
  void SendFrom(bool stranger, const std::string& d, const asio::ip::udp::endpoint& to) {
    (stranger ? stranger_ : udp_).send_to(asio::buffer(d), to);
  }

 private:
  corvane::exec::Loop loop_{"relay"};
  asio::ip::udp::socket udp_;
  asio::ip::udp::socket stranger_;
  std::mutex mu_;
  std::string request_;  // guarded by mu_
  std::atomic<int> peer_fd_{-1};
  std::atomic<bool> ended_{false};
  ScriptedServer tcp_;
};

TEST(SocksClient, UDPGoesThroughTheRelayAndOnlyTheRelaysDecodedDatagramsCount) {
  for (bool wildcard : {false, true}) {
    SCOPED_TRACE(wildcard ? "relay announced as 0.0.0.0" : "relay announced as 127.0.0.1");
    LogCapture log;
    ScriptedRelay relay(wildcard);
    Engine e(EngineConfig({Outbound("socks", Servers({relay.port()}))}));
    ASSERT_TRUE(e.ok()) << e.error();
    Flow f("udp");
    // A short idle time-out, so the flow (and with it the association) ends within the test.
    auto outbound = std::make_shared<session::Outbound>();
    outbound->Timeout = std::chrono::milliseconds(300);
    f.c = session::ContextWithOutbound(f.c, outbound);
    auto target = asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.7"), 5353);
    const std::string head = S({0, 0, 0, 1, 192, 0, 2, 7, 0x14, 0xe9});
    // The flow runs on the engine's loops while this thread plays the relay.
    auto flow = std::async(std::launch::async, [&] {
      return e.Run([&]() -> asio::awaitable<std::string> {
        auto conn = DialUDP(f.c, e.instance());
        if (!conn) co_return "dial: " + conn.error().text();
        EXPECT_TRUE((*conn)->WriteTo(Bytes("question"), target));
        asio::steady_timer guard(co_await asio::this_coro::executor, std::chrono::seconds(5));
        guard.async_wait([c = *conn](const boost::system::error_code& ec) {
          if (!ec) (void)c->Close();
        });
        std::byte b[100];
        auto r = co_await (*conn)->ReadFrom(b);
        guard.cancel();
        (void)(*conn)->Close();
        co_return std::string(reinterpret_cast<const char*>(b), r.n) + "@" + r.addr.address().to_string() + ":" +
            std::to_string(r.addr.port());
      }());
    });
    auto [d, from] = relay.Receive();
    EXPECT_EQ(d, head + "question");
    // The request named the socket the datagrams come from, not the flow's target.
    EXPECT_EQ(relay.request().substr(0, 8), S({5, 3, 0, 1, 127, 0, 0, 1}));
    ASSERT_EQ(relay.request().size(), 10u);
    EXPECT_EQ((static_cast<uint8_t>(relay.request()[8]) << 8) | static_cast<uint8_t>(relay.request()[9]), from.port());
    // A stranger, a fragment, garbage and a domain sender are dropped; the relay's answer arrives.
    relay.SendFrom(true, head + "forged", from);
    relay.SendFrom(false, S({0, 0, 1, 1, 192, 0, 2, 7, 0x14, 0xe9}) + "fragment", from);
    relay.SendFrom(false, S({0, 0, 0, 7, 1}), from);
    relay.SendFrom(false, S({0, 0, 0, 3, 3}) + "a.b" + S({0, 1}) + "named", from);
    relay.SendFrom(false, head + "answer", from);
    auto reply = flow.get();
    EXPECT_EQ(reply, "answer@192.0.2.7:5353") << log.All();
    // The association's TCP connection lives as long as the flow, and no longer.
    EXPECT_TRUE(relay.WaitEnded()) << log.All();
    EXPECT_TRUE(WaitIdle(e));
  }
}

}  // namespace
}  // namespace ondrix::proxy::socks
