// The Trellin client against our Python test server (e2e/trellin/trellin_server.py, written
// from the protocol's description of what a client sends), over loopback, with targets run by
// the test: every security type, alternative IDs, 100 MB both ways, UDP datagrams up to the
// largest one chunk carries, round-robin server choice, and a switch-account command that adds
// a server which later expires.
#include "engine/proxy/trellin/outbound/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/common/buf/asio_stream.h"
#include "engine/common/crypto/digest.h"
#include "engine/common/crypto/hex.h"
#include "engine/common/session/session.h"
#include "engine/common/serial/typed_message.h"
#include "engine/proxy/trellin/account.h"
#include "engine/proxy/trellin/request_header.h"
#include "engine/proxy/trellin/account.pb.h"
#include "engine/transport/internet/system_dialer.h"
#include "engine/transport/pipe/pipe.h"

namespace ondrix::proxy::trellin {
namespace {

namespace net = common::net;
namespace buf = common::buf;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr const char* kUserA = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kUserB = "27848739-7e62-4138-9fd3-098a63964b6b";

struct PyServer {
  pid_t pid = -1;
  uint16_t port = 0;
};

PyServer StartServer(const std::vector<std::string>& args) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::vector<std::string> argv = {"python3", TRELLIN_SERVER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp("python3", cargv.data());
    _exit(127);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[64] = {};
  PyServer s{pid, 0};
  if (fgets(line, sizeof line, f) != nullptr) s.port = static_cast<uint16_t>(std::atoi(line + 5));
  fclose(f);
  return s;
}

void StopServer(PyServer& s) {
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1;
  }
}

std::string Md5Hex(const common::crypto::Md5& m) { return common::crypto::HexString(m.Sum()); }

// The system dialer straight, as an outbound handler without settings would dial.
class LoopbackDialer final : public transport::internet::Dialer {
 public:
  std::optional<net::Address> Address() const override { return std::nullopt; }
  boost::asio::awaitable<corvane::Result<transport::internet::ConnectionPtr>> Dial(ctx::Context c,
                                                                                net::Destination dest) override {
    co_return co_await system_.Dial(c, std::nullopt, dest, nullptr);
  }
  boost::asio::awaitable<corvane::Result<transport::internet::PacketConnPtr>> DialUDP(ctx::Context) override {
    co_return corvane::Fail("the Trellin client dials streams only");
  }

 private:
  transport::internet::DefaultSystemDialer system_;
};

::ondrix::core::common::protocol::ServerEndpoint Endpoint(uint16_t port, const char* user, uint32_t alter,
                                                           SecurityType s) {
  ::ondrix::core::common::protocol::ServerEndpoint ep;
  *ep.mutable_address() = net::NewIPOrDomain(net::LocalHostIP());
  ep.set_port(port);
  ::ondrix::core::proxy::trellin::Account a;
  a.set_id(user);
  a.set_alter_id(alter);
  a.mutable_security_settings()->set_type(s);
  *ep.add_user()->mutable_account() = common::serial::ToTypedMessage(a);
  return ep;
}

std::shared_ptr<common::session::Outbound> OutboundTo(const net::Destination& d) {
  auto ob = std::make_shared<common::session::Outbound>();
  ob->Target = d;
  return ob;
}

std::vector<std::string> LogLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class TrellinClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    log_ = ::testing::TempDir() + "trellin-" + std::to_string(getpid()) + "-" + name + ".log";
    std::remove(log_.c_str());
    echo_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(io_, EchoServer(), boost::asio::detached);
    uecho_ = std::make_unique<udp::socket>(io_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(io_, UdpEcho(), boost::asio::detached);
  }
  void TearDown() override {
    for (auto& s : servers_) StopServer(s);
  }

  uint16_t Server(std::vector<std::string> args) {
    args.push_back("--log");
    args.push_back(log_);
    servers_.push_back(StartServer(args));
    EXPECT_NE(servers_.back().port, 0);
    return servers_.back().port;
  }

  boost::asio::awaitable<void> EchoServer() {
    while (true) {
      auto [ec, s] = co_await echo_->async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(io_, Echo(std::move(s)), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> Echo(tcp::socket s) {
    std::vector<char> b(65536);
    while (true) {
      auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(b), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (n > 0) co_await boost::asio::async_write(s, boost::asio::buffer(b.data(), n), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
  boost::asio::awaitable<void> UdpEcho() {
    std::vector<char> b(65536);
    while (true) {
      udp::endpoint from;
      auto [ec, n] = co_await uecho_->async_receive_from(boost::asio::buffer(b), from, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      co_await uecho_->async_send_to(boost::asio::buffer(b.data(), n), from, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  net::Destination EchoTarget() const {
    return net::TCPDestination(net::LocalHostIP(), net::Port(echo_->local_endpoint().port()));
  }
  net::Destination UdpTarget() const {
    return net::UDPDestination(net::LocalHostIP(), net::Port(uecho_->local_endpoint().port()));
  }

  struct Outcome {
    corvane::Result<void> result = corvane::Ok();
    std::string downloaded;  // MD5 of what came back
    int64_t bytes = 0;
  };

  // One TCP flow: `total` bytes of a pattern go up; what comes back is hashed.
  Outcome TcpFlow(Handler& h, int64_t total) {
    auto fut = boost::asio::co_spawn(io_, TcpFlowBody(h, total), boost::asio::use_future);
    io_.restart();
    while (fut.wait_for(0s) != std::future_status::ready) io_.run_one_for(100ms);
    return fut.get();
  }

  boost::asio::awaitable<Outcome> TcpFlowBody(Handler& h, int64_t total) {
    auto [up_r, up_w] = transport::pipe::New({transport::pipe::WithSizeLimit(512 * 1024)});
    auto [down_r, down_w] = transport::pipe::New({transport::pipe::WithSizeLimit(512 * 1024)});
    auto c = common::session::ContextWithOutbound(ctx::Background(),
                                                  OutboundTo(EchoTarget()));
    Outcome out;
    auto process = [&, up_r = up_r, down_w = down_w]() -> boost::asio::awaitable<void> {
      out.result = co_await h.Process(c, transport::Link{up_r, down_w}, dialer_);
      if (!out.result) down_w->Interrupt();
    };
    auto upload = [&, up_w = up_w]() -> boost::asio::awaitable<void> {
      int64_t sent = 0;
      while (sent < total) {
        buf::MultiBuffer mb;
        buf::BufferPtr b = buf::New();
        int32_t n = static_cast<int32_t>(std::min<int64_t>(32768, total - sent));
        auto room = b->Extend(n);
        for (int32_t i = 0; i < n; ++i) room[static_cast<size_t>(i)] = std::byte(static_cast<uint8_t>((sent + i) * 131 >> 3));
        mb.push_back(std::move(b));
        if (!co_await up_w->WriteMultiBuffer(std::move(mb))) break;
        sent += n;
      }
      (void)up_w->Close();
    };
    auto download = [&, down_r = down_r]() -> boost::asio::awaitable<void> {
      common::crypto::Md5 m;
      while (true) {
        buf::ReadResult r = co_await down_r->ReadMultiBuffer();
        for (auto& b : r.mb) {
          auto bytes = std::as_const(*b).Bytes();
          m.Update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
          out.bytes += b->Len();
        }
        if (r.err) break;
      }
      out.downloaded = Md5Hex(m);
    };
    co_await (process() && upload() && download());
    co_return out;
  }

  static std::string PatternMd5(int64_t total) {
    common::crypto::Md5 m;
    std::vector<uint8_t> chunk;
    for (int64_t sent = 0; sent < total;) {
      int64_t n = std::min<int64_t>(32768, total - sent);
      chunk.resize(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) chunk[static_cast<size_t>(i)] = static_cast<uint8_t>((sent + i) * 131 >> 3);
      m.Update(chunk);
      sent += n;
    }
    return Md5Hex(m);
  }

  boost::asio::io_context io_;
  std::unique_ptr<tcp::acceptor> echo_;
  std::unique_ptr<udp::socket> uecho_;
  std::vector<PyServer> servers_;
  std::string log_;
  LoopbackDialer dialer_;
};

std::shared_ptr<Handler> MakeHandler(std::vector<::ondrix::core::common::protocol::ServerEndpoint> eps) {
  ::ondrix::core::proxy::trellin::outbound::Config config;
  for (auto& ep : eps) *config.add_receiver() = ep;
  auto h = New(ctx::Background(), config);
  EXPECT_TRUE(h) << h.error().text();
  return *h;
}

struct SecurityCase {
  const char* name;
  SecurityType security;
  uint32_t alter;
  const char* logged;  // what the server saw
};

class TrellinClientSecurity : public TrellinClient, public ::testing::WithParamInterface<SecurityCase> {};

TEST_P(TrellinClientSecurity, TcpRoundTrip) {
  const SecurityCase& c = GetParam();
  uint16_t port = Server({"--user", std::string(kUserA) + ":4"});
  auto h = MakeHandler({Endpoint(port, kUserA, c.alter, c.security)});
  const int64_t size = 3 * 1000 * 1000 + 17;
  Outcome o = TcpFlow(*h, size);
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_EQ(o.bytes, size);
  EXPECT_EQ(o.downloaded, PatternMd5(size));
  auto lines = LogLines(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Securities, TrellinClientSecurity,
    ::testing::Values(
        SecurityCase{"Aes128Gcm", security::AES128_GCM, 0, "\"primary\": true, \"option\": 13, \"security\": 3, \"command\": 1"},
        SecurityCase{"Chacha20Poly1305AlterId4", security::CHACHA20_POLY1305, 4, "\"primary\": false, \"option\": 13, \"security\": 4"},
        SecurityCase{"Aes128GcmAlterId4", security::AES128_GCM, 4, "\"primary\": false, \"option\": 13, \"security\": 3"},
        SecurityCase{"None", security::NONE, 0, "\"option\": 5, \"security\": 5"},
        SecurityCase{"Legacy", security::LEGACY, 0, "\"option\": 1, \"security\": 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Run twice by ctest: as it is, and with "ondrix.trellin.padding" set to the empty text.
TEST_F(TrellinClient, NoneFollowsThePaddingSwitch) {
  uint16_t port = Server({"--user", kUserA});
  auto h = MakeHandler({Endpoint(port, kUserA, 0, security::NONE)});
  ASSERT_TRUE(TcpFlow(*h, 100000).result);
  const bool on = std::getenv("ondrix.trellin.padding") != nullptr || std::getenv("ONDRIX_TRELLIN_PADDING") != nullptr;
  EXPECT_EQ(PaddingSwitch(), on);
  auto lines = LogLines(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(on ? "\"option\": 13" : "\"option\": 5"), std::string::npos) << lines[0];
}

TEST_F(TrellinClient, HundredMegabytesBothWays) {
  uint16_t port = Server({"--user", kUserA});
  auto h = MakeHandler({Endpoint(port, kUserA, 0, security::AES128_GCM)});
  const int64_t size = 100 * 1000 * 1000;
  Outcome o = TcpFlow(*h, size);
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_EQ(o.bytes, size);
  EXPECT_EQ(o.downloaded, PatternMd5(size));
}

TEST_F(TrellinClient, RoundRobinOverThreeServers) {
  std::vector<::ondrix::core::common::protocol::ServerEndpoint> eps;
  for (const char* name : {"one", "two", "three"}) {
    eps.push_back(Endpoint(Server({"--user", kUserA, "--name", name}), kUserA, 0, security::AES128_GCM));
  }
  auto h = MakeHandler(eps);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(TcpFlow(*h, 1000).result);
  auto lines = LogLines(log_);
  ASSERT_EQ(lines.size(), 4u);
  const char* want[] = {"one", "two", "three", "one"};
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(lines[i].find(std::string("\"server\": \"") + want[i]), std::string::npos) << lines[i];
}

TEST_F(TrellinClient, SwitchAccountAddsAServerThatExpires) {
  uint16_t learned = Server({"--user", std::string(kUserB) + ":2", "--name", "learned"});
  // Host length 0: the learned server is at the current server's address.
  uint16_t port = Server({"--user", kUserA, "--name", "configured", "--command",
                          ("," + std::to_string(learned) + "," + kUserB + ",2,0,1")});
  auto h = MakeHandler({Endpoint(port, kUserA, 0, security::AES128_GCM)});
  auto now = std::chrono::system_clock::now();
  h->SetClock([&now] { return now; });
  // The first flow's response carries the command; the picker had one server then, so the
  // second flow goes to the configured server again and the third to the learned one.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(TcpFlow(*h, 1000).result) << i;
  EXPECT_EQ(h->Servers().Size(), 2u);  // repeated commands extend the entry instead of adding
  auto lines = LogLines(log_);
  ASSERT_EQ(lines.size(), 4u);
  const char* want[] = {"configured", "configured", "learned", "configured"};
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(lines[i].find(std::string("\"server\": \"") + want[i]), std::string::npos) << lines[i];
  // The learned server speaks LEGACY with option 0x01 and authenticates with an alternative ID.
  EXPECT_NE(lines[2].find("\"primary\": false, \"option\": 1, \"security\": 1"), std::string::npos) << lines[2];
  // After its minute the learned server is dropped when met.
  now += 2min;
  EXPECT_EQ(h->Servers().GetServer(1), nullptr);
  EXPECT_EQ(h->Servers().Size(), 1u);
  ASSERT_TRUE(TcpFlow(*h, 1000).result);
  lines = LogLines(log_);
  EXPECT_NE(lines.back().find("\"configured\""), std::string::npos) << lines.back();
  EXPECT_EQ(h->Servers().Size(), 2u);  // and learned again from that flow's response
}

TEST_F(TrellinClient, UdpDatagramsUpToTheLargestChunk) {
  uint16_t port = Server({"--user", kUserA});
  auto h = MakeHandler({Endpoint(port, kUserA, 0, security::AES128_GCM)});
  auto [up_r, up_w] = transport::pipe::New({transport::pipe::WithSizeLimit(512 * 1024)});
  auto [down_r, down_w] = transport::pipe::New({transport::pipe::WithSizeLimit(512 * 1024)});
  net::Destination target = UdpTarget();
  auto c = common::session::ContextWithOutbound(ctx::Background(),
                                                OutboundTo(target));
  std::vector<size_t> sizes = {1, 1400, 9000, 65456};
  corvane::Result<void> result = corvane::Ok();
  std::vector<size_t> got;
  std::vector<buf::UDPAddr> sources;
  auto body = [&, up_r = up_r, up_w = up_w, down_r = down_r, down_w = down_w]() -> boost::asio::awaitable<void> {
    auto process = [&]() -> boost::asio::awaitable<void> {
      result = co_await h->Process(c, transport::Link{up_r, down_w}, dialer_);
    };
    auto send = [&]() -> boost::asio::awaitable<void> {
      auto write = [&](size_t n, buf::UDPAddr to) -> boost::asio::awaitable<void> {
        buf::BufferPtr b = buf::New();
        auto room = b->Extend(static_cast<int32_t>(std::min<size_t>(n, 65536)));
        std::fill(room.begin(), room.end(), std::byte{0x5a});
        (void)co_await up_w->WritePacket(std::move(b), to);
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 20ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
      };
      for (size_t n : sizes) co_await write(n, *target.UDPAddr());
      co_await write(65457, *target.UDPAddr());  // too large for one chunk: dropped
      co_await write(77, buf::UDPAddr(boost::asio::ip::make_address("127.0.0.1"), 9));  // not the target: dropped
      co_await write(5, *target.UDPAddr());
      (void)up_w->Close();
    };
    auto receive = [&]() -> boost::asio::awaitable<void> {
      while (true) {
        buf::PacketResult p = co_await down_r->ReadPacket();
        if (p.err) break;
        got.push_back(static_cast<size_t>(p.buffer->Len()));
        if (p.addr) sources.push_back(*p.addr);
      }
    };
    co_await (process() && send() && receive());
  };
  auto fut = boost::asio::co_spawn(io_, body(), boost::asio::use_future);
  while (fut.wait_for(0s) != std::future_status::ready) io_.run_one_for(100ms);
  fut.get();
  ASSERT_TRUE(result) << result.error().text();
  sizes.push_back(5);
  EXPECT_EQ(got, sizes);
  for (const auto& s : sources) EXPECT_EQ(s, *target.UDPAddr());
  auto lines = LogLines(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"command\": 2"), std::string::npos) << lines[0];
}

TEST_F(TrellinClient, FailuresNameTheirCause) {
  // No server listening: five attempts, then the protocol's error.
  tcp::acceptor closed(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  uint16_t dead = closed.local_endpoint().port();
  closed.close();
  auto h = MakeHandler({Endpoint(dead, kUserA, 0, security::AES128_GCM)});
  Outcome o = TcpFlow(*h, 10);
  ASSERT_FALSE(o.result);
  EXPECT_NE(o.result.error().text().find("failed to find an available destination"), std::string::npos) << o.result.error().text();

  // A server that closes before its response header.
  tcp::acceptor silent(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  boost::asio::co_spawn(io_, [&]() -> boost::asio::awaitable<void> {
    auto s = co_await silent.async_accept(boost::asio::use_awaitable);
    std::vector<char> b(64);
    co_await s.async_read_some(boost::asio::buffer(b), boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await boost::asio::async_write(s, boost::asio::buffer("\x01\x02", 2), boost::asio::as_tuple(boost::asio::use_awaitable));
  }, boost::asio::detached);
  auto hs = MakeHandler({Endpoint(silent.local_endpoint().port(), kUserA, 0, security::AES128_GCM)});
  o = TcpFlow(*hs, 10);
  ASSERT_FALSE(o.result);
  EXPECT_NE(o.result.error().text().find("failed to read header"), std::string::npos) << o.result.error().text();

  // An empty server list and a server without users fail with a clear error.
  auto empty = MakeHandler({});
  o = TcpFlow(*empty, 10);
  ASSERT_FALSE(o.result);
  EXPECT_NE(o.result.error().text().find("server list is empty"), std::string::npos) << o.result.error().text();
  auto ep = Endpoint(Server({"--user", kUserA}), kUserA, 0, security::AES128_GCM);
  ep.clear_user();
  auto nouser = MakeHandler({ep});
  o = TcpFlow(*nouser, 10);
  ASSERT_FALSE(o.result);
  EXPECT_NE(o.result.error().text().find("no user is configured"), std::string::npos) << o.result.error().text();
}

TEST(TrellinClientConfig, BuildErrors) {
  ::ondrix::core::proxy::trellin::outbound::Config config;
  auto* ep = config.add_receiver();
  *ep->mutable_address() = net::NewIPOrDomain(net::LocalHostIP());
  ep->set_port(1);
  ep->add_user();  // no account
  auto r = New(ctx::Background(), config);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("failed to parse server spec"), std::string::npos);
  EXPECT_NE(r.error().text().find("Account missing"), std::string::npos);
  ::ondrix::core::proxy::trellin::Account bad;
  bad.set_id("nope");
  *ep->mutable_user(0)->mutable_account() = common::serial::ToTypedMessage(bad);
  r = New(ctx::Background(), config);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("invalid UUID: nope"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace ondrix::proxy::trellin
