// The Trellin client against our Python test server (e2e/trellin/trellin_server.py, written
// from the protocol's description of what a client sends), over loopback, with targets run by
// the test: every security type, alternative IDs, 100 MB both ways, UDP datagrams up to the
// largest one chunk carries, each direction ending while the other keeps flowing, round-robin
// server choice, and a switch-account command that adds a server which later expires.
#include "engine/proxy/trellin/outbound/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/io/io.h"
#include "engine/common/buf/asio_stream.h"
#include "engine/common/crypto/digest.h"
#include "engine/common/crypto/hex.h"
#include "engine/common/session/session.h"
#include "engine/common/serial/typed_message.h"
#include "engine/proxy/trellin/account.h"
#include "engine/proxy/trellin/body_io.h"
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
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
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
      auto [ec, n] =
          co_await s.async_read_some(boost::asio::buffer(b), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (n > 0)
        co_await boost::asio::async_write(s, boost::asio::buffer(b.data(), n),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
  boost::asio::awaitable<void> UdpEcho() {
    std::vector<char> b(65536);
    while (true) {
      udp::endpoint from;
      auto [ec, n] = co_await uecho_->async_receive_from(boost::asio::buffer(b), from,
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      co_await uecho_->async_send_to(boost::asio::buffer(b.data(), n), from,
                                     boost::asio::as_tuple(boost::asio::use_awaitable));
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

  // Runs the spawned coroutines' loop until every future is ready. The coroutines are spawned
  // from here, outside any coroutine: lambdas with captures awaited inside a coroutine trip
  // GCC 12's coroutine lowering (captures destroyed twice).
  template <class... F>
  void RunAll(F&... futures) {
    io_.restart();
    auto ready = [&] { return ((futures.wait_for(0s) == std::future_status::ready) && ...); };
    while (!ready()) io_.run_one_for(100ms);
    (futures.get(), ...);
  }

  // One TCP flow: `total` bytes of a pattern go up; what comes back is hashed.
  Outcome TcpFlow(Handler& h, int64_t total) {
    auto up = transport::pipe::New({transport::pipe::WithSizeLimit(512 * 1024)});
    auto down = transport::pipe::New({transport::pipe::WithSizeLimit(512 * 1024)});
    auto c = common::session::ContextWithOutbound(ctx::Background(), OutboundTo(EchoTarget()));
    Outcome out;
    auto process = boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          // A named link: GCC 12 destroys a braced aggregate temporary of a co_await expression twice.
          transport::Link link{up.first, down.second};
          out.result = co_await h.Process(c, link, dialer_);
          if (!out.result) down.second->Interrupt();
        },
        boost::asio::use_future);
    auto upload = boost::asio::co_spawn(io_, Upload(up.second, total), boost::asio::use_future);
    auto download = boost::asio::co_spawn(io_, Download(down.first, out), boost::asio::use_future);
    RunAll(process, upload, download);
    return out;
  }

  // `total` bytes of the pattern into the request pipe, then its end.
  static boost::asio::awaitable<void> Upload(std::shared_ptr<transport::pipe::Writer> w, int64_t total) {
    for (int64_t sent = 0; sent < total;) {
      buf::MultiBuffer mb;
      buf::BufferPtr b = buf::New();
      int32_t n = static_cast<int32_t>(std::min<int64_t>(32768, total - sent));
      auto room = b->Extend(n);
      for (int32_t i = 0; i < n; ++i)
        room[static_cast<size_t>(i)] = std::byte(static_cast<uint8_t>((sent + i) * 131 >> 3));
      mb.push_back(std::move(b));
      if (!co_await w->WriteMultiBuffer(std::move(mb))) break;
      sent += n;
    }
    (void)w->Close();
  }

  // The response pipe read to its end, hashed and counted into `out`.
  static boost::asio::awaitable<void> Download(std::shared_ptr<transport::pipe::Reader> r, Outcome& out) {
    common::crypto::Md5 m;
    while (true) {
      buf::ReadResult got = co_await r->ReadMultiBuffer();
      for (auto& b : got.mb) {
        auto bytes = std::as_const(*b).Bytes();
        m.Update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        out.bytes += b->Len();
      }
      buf::ReleaseMulti(got.mb);
      if (got.err) break;
    }
    out.downloaded = Md5Hex(m);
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
    ::testing::Values(SecurityCase{"Aes128Gcm", security::AES128_GCM, 0,
                                   "\"primary\": true, \"option\": 13, \"security\": 3, \"command\": 1"},
                      SecurityCase{"Chacha20Poly1305AlterId4", security::CHACHA20_POLY1305, 4,
                                   "\"primary\": false, \"option\": 13, \"security\": 4"},
                      SecurityCase{"Aes128GcmAlterId4", security::AES128_GCM, 4,
                                   "\"primary\": false, \"option\": 13, \"security\": 3"},
                      SecurityCase{"None", security::NONE, 0, "\"option\": 5, \"security\": 5"},
                      SecurityCase{"Legacy", security::LEGACY, 0, "\"option\": 1, \"security\": 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The server writes its response header and every chunk in pieces with pauses between, so the
// client's reads split the header, the chunks' size fields and their bodies, and the response
// side waits for readability in the middle of each.
TEST_F(TrellinClient, ResponseSplitAcrossReads) {
  uint16_t port = Server({"--user", kUserA, "--trickle"});
  for (SecurityType s : {security::AES128_GCM, security::LEGACY}) {
    auto h = MakeHandler({Endpoint(port, kUserA, 0, s)});
    const int64_t size = 200 * 1000 + 3;
    Outcome o = TcpFlow(*h, size);
    ASSERT_TRUE(o.result) << o.result.error().text();
    EXPECT_EQ(o.bytes, size) << s;
    EXPECT_EQ(o.downloaded, PatternMd5(size)) << s;
  }
}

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
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NE(lines[i].find(std::string("\"server\": \"") + want[i]), std::string::npos) << lines[i];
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
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NE(lines[i].find(std::string("\"server\": \"") + want[i]), std::string::npos) << lines[i];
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

// Each direction of a TCP flow ends on its own while the other keeps flowing: the target ends
// its response first and then takes the whole upload, or the application ends its request first
// and then gets the whole response. Either flow succeeds with every byte both ways.
struct HalfClose {
  const char* name;
  bool target_ends_first;
};

class TrellinClientHalfClose : public TrellinClient, public ::testing::WithParamInterface<HalfClose> {
 protected:
  static constexpr int64_t kUp = 3 * 1000 * 1000 + 5;
  static constexpr int64_t kDown = 700 * 1000 + 11;

  struct Seen {
    std::string md5;  // of what the target read before the application's end
    int64_t bytes = 0;
  };

  static boost::asio::awaitable<void> SendPattern(tcp::socket& s, int64_t total) {
    std::vector<uint8_t> b;
    for (int64_t sent = 0; sent < total;) {
      int64_t n = std::min<int64_t>(32768, total - sent);
      b.resize(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>((sent + i) * 131 >> 3);
      co_await boost::asio::async_write(s, boost::asio::buffer(b), boost::asio::use_awaitable);
      sent += n;
    }
    s.shutdown(tcp::socket::shutdown_send);
  }

  // The target: its response first and then the request, or the other way round.
  static boost::asio::awaitable<void> Target(tcp::acceptor& a, bool ends_first, Seen& seen) {
    auto s = co_await a.async_accept(boost::asio::use_awaitable);
    if (ends_first) co_await SendPattern(s, kDown);
    common::crypto::Md5 m;
    std::vector<uint8_t> b(65536);
    while (true) {
      auto [ec, n] =
          co_await s.async_read_some(boost::asio::buffer(b), boost::asio::as_tuple(boost::asio::use_awaitable));
      m.Update(std::span(b.data(), n));
      seen.bytes += static_cast<int64_t>(n);
      if (ec) break;
    }
    seen.md5 = Md5Hex(m);
    if (!ends_first) co_await SendPattern(s, kDown);
  }
};

TEST_P(TrellinClientHalfClose, TheOtherDirectionKeepsFlowing) {
  const bool target_ends_first = GetParam().target_ends_first;
  auto h = MakeHandler({Endpoint(Server({"--user", kUserA}), kUserA, 0, security::AES128_GCM)});
  tcp::acceptor target(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  Seen seen;
  auto served = boost::asio::co_spawn(io_, Target(target, target_ends_first, seen), boost::asio::use_future);
  auto up = transport::pipe::New({transport::pipe::WithSizeLimit(512 * 1024)});
  auto down = transport::pipe::New({transport::pipe::WithSizeLimit(512 * 1024)});
  auto c = common::session::ContextWithOutbound(
      ctx::Background(), OutboundTo(net::TCPDestination(net::LocalHostIP(), net::Port(target.local_endpoint().port()))));
  Outcome out;
  auto process = boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        transport::Link link{up.first, down.second};
        out.result = co_await h->Process(c, link, dialer_);
        if (!out.result) down.second->Interrupt();
      },
      boost::asio::use_future);
  // When the target ends first, nothing goes up before the response is over.
  auto download = boost::asio::co_spawn(io_, Download(down.first, out), boost::asio::use_future);
  if (target_ends_first) {
    while (download.wait_for(0s) != std::future_status::ready) io_.run_one_for(100ms);
  }
  auto upload = boost::asio::co_spawn(io_, Upload(up.second, kUp), boost::asio::use_future);
  RunAll(process, upload, download, served);
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.bytes, kDown);
  EXPECT_EQ(out.downloaded, PatternMd5(kDown));
  EXPECT_EQ(seen.bytes, kUp);
  EXPECT_EQ(seen.md5, PatternMd5(kUp));
}

INSTANTIATE_TEST_SUITE_P(Ends, TrellinClientHalfClose,
                         ::testing::Values(HalfClose{"TargetEndsFirst", true}, HalfClose{"ApplicationEndsFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// How the inbound ends the request side of a UDP flow. A close (done sending) sends the end
// chunk and still takes the late replies, so the flow succeeds with every datagram; an
// interrupt fails the flow.
struct UdpEnd {
  const char* name;
  bool interrupt;
};

class TrellinClientUdp : public TrellinClient, public ::testing::WithParamInterface<UdpEnd> {};

TEST_P(TrellinClientUdp, DatagramsUpToTheLargestChunk) {
  const bool interrupt = GetParam().interrupt;
  uint16_t port = Server({"--user", kUserA});
  auto h = MakeHandler({Endpoint(port, kUserA, 0, security::AES128_GCM)});
  auto up = transport::pipe::New({transport::pipe::WithSizeLimit(512 * 1024)});
  auto down = transport::pipe::New({transport::pipe::WithSizeLimit(512 * 1024)});
  net::Destination target = UdpTarget();
  auto c = common::session::ContextWithOutbound(ctx::Background(), OutboundTo(target));
  std::vector<size_t> sizes = {1, 1400, 9000, 65456};
  corvane::Result<void> result = corvane::Ok();
  std::vector<size_t> got;
  std::vector<buf::UDPAddr> sources;
  auto process = boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        transport::Link link{up.first, down.second};
        result = co_await h->Process(c, link, dialer_);
        // As the outbound handler does: a failed flow interrupts its link, so the reader ends.
        if (!result) down.second->Interrupt();
      },
      boost::asio::use_future);
  auto send = boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        std::vector<std::pair<size_t, buf::UDPAddr>> plan;
        for (size_t n : sizes) plan.emplace_back(n, *target.UDPAddr());
        plan.emplace_back(65457, *target.UDPAddr());  // too large for one chunk: dropped
        plan.emplace_back(77, buf::UDPAddr(boost::asio::ip::make_address("127.0.0.1"), 9));  // not the target: dropped
        plan.emplace_back(5, *target.UDPAddr());
        boost::asio::steady_timer pause(io_);
        for (auto& [n, to] : plan) {
          buf::BufferPtr b = buf::New();
          auto room = b->Extend(static_cast<int32_t>(std::min<size_t>(n, 65536)));
          std::fill(room.begin(), room.end(), std::byte{0x5a});
          (void)co_await up.second->WritePacket(std::move(b), to);
          pause.expires_after(20ms);
          co_await pause.async_wait(boost::asio::use_awaitable);
        }
        // The request task waits for the next datagram when the request side ends.
        if (interrupt) {
          up.second->Interrupt();
        } else {
          (void)up.second->Close();
        }
      },
      boost::asio::use_future);
  auto receive = boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        while (true) {
          buf::PacketResult p = co_await down.first->ReadPacket();
          if (p.err) break;
          got.push_back(static_cast<size_t>(p.buffer->Len()));
          if (p.addr) sources.push_back(*p.addr);
        }
      },
      boost::asio::use_future);
  RunAll(process, send, receive);
  if (interrupt) {
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("connection ends"), std::string::npos) << result.error().text();
    EXPECT_NE(result.error().text().find(corvane::io::ErrClosedPipe().text()), std::string::npos)
        << result.error().text();
    return;
  }
  ASSERT_TRUE(result) << result.error().text();
  sizes.push_back(5);
  EXPECT_EQ(got, sizes);
  EXPECT_EQ(sources.size(), got.size());
  for (const auto& s : sources) EXPECT_EQ(s, *target.UDPAddr());
  auto lines = LogLines(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"command\": 2"), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(RequestEnds, TrellinClientUdp,
                         ::testing::Values(UdpEnd{"Closed", false}, UdpEnd{"Interrupted", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrellinClient, FailuresNameTheirCause) {
  // No server listening: five attempts, then the protocol's error.
  tcp::acceptor closed(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  uint16_t dead = closed.local_endpoint().port();
  closed.close();
  auto h = MakeHandler({Endpoint(dead, kUserA, 0, security::AES128_GCM)});
  Outcome o = TcpFlow(*h, 10);
  ASSERT_FALSE(o.result);
  EXPECT_NE(o.result.error().text().find("failed to find an available destination"), std::string::npos)
      << o.result.error().text();

  // A server that closes before its response header.
  tcp::acceptor silent(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        auto s = co_await silent.async_accept(boost::asio::use_awaitable);
        std::vector<char> b(64);
        co_await s.async_read_some(boost::asio::buffer(b), boost::asio::as_tuple(boost::asio::use_awaitable));
        co_await boost::asio::async_write(s, boost::asio::buffer("\x01\x02", 2),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      },
      boost::asio::detached);
  auto hs = MakeHandler({Endpoint(silent.local_endpoint().port(), kUserA, 0, security::AES128_GCM)});
  o = TcpFlow(*hs, 10);
  ASSERT_FALSE(o.result);
  EXPECT_NE(o.result.error().text().find("failed to read header"), std::string::npos) << o.result.error().text();

  // A server that reads the request and closes without a byte of its response header: the
  // response side, waiting for that header on a callback, sees the end.
  tcp::acceptor mute(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        auto s = co_await mute.async_accept(boost::asio::use_awaitable);
        std::vector<char> b(64);
        co_await s.async_read_some(boost::asio::buffer(b), boost::asio::as_tuple(boost::asio::use_awaitable));
        s.shutdown(tcp::socket::shutdown_send);
      },
      boost::asio::detached);
  auto hm = MakeHandler({Endpoint(mute.local_endpoint().port(), kUserA, 0, security::AES128_GCM)});
  o = TcpFlow(*hm, 10);
  ASSERT_FALSE(o.result);
  EXPECT_NE(o.result.error().text().find("failed to read header"), std::string::npos) << o.result.error().text();
  EXPECT_EQ(o.bytes, 0);

  // A server that goes away in the middle of a response chunk.
  auto cut = MakeHandler({Endpoint(Server({"--user", kUserA, "--cut"}), kUserA, 0, security::AES128_GCM)});
  o = TcpFlow(*cut, 1000);
  ASSERT_FALSE(o.result);
  EXPECT_NE(o.result.error().text().find("connection ends > unexpected EOF"), std::string::npos)
      << o.result.error().text();
  EXPECT_EQ(o.bytes, 0);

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

// A response reader waiting for the server holds no pooled buffer: one is taken when bytes
// arrive and given back once they are all handed out and the reader waits again.
TEST(TrellinReadAhead, HoldsABufferOnlyWhileBytesAreThere) {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto near = std::make_shared<tcp::socket>(io);
  near->connect(a.local_endpoint());
  tcp::socket far = a.accept();
  buf::StreamSocket<tcp::socket> conn(near);
  ReadAhead in(conn);
  const int64_t before = buf::LiveBuffers();
  std::vector<int64_t> held;  // live buffers beyond `before` while the reader waits
  std::string got;
  auto reader = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (size_t n : {5u, 3u}) {
          auto bytes = co_await in.Take(n, false, true);
          if (!bytes) co_return;
          got.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        }
      },
      boost::asio::use_future);
  auto writer = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer pause(io);
        for (const char* part : {"hello", "abc"}) {
          pause.expires_after(50ms);
          co_await pause.async_wait(boost::asio::use_awaitable);
          held.push_back(buf::LiveBuffers() - before);
          co_await boost::asio::async_write(far, boost::asio::buffer(part, std::strlen(part)),
                                            boost::asio::use_awaitable);
        }
      },
      boost::asio::use_future);
  while (reader.wait_for(0s) != std::future_status::ready || writer.wait_for(0s) != std::future_status::ready) {
    io.run_one_for(100ms);
  }
  reader.get();
  writer.get();
  EXPECT_EQ(got, "helloabc");
  EXPECT_EQ(held, (std::vector<int64_t>{0, 0}));  // waiting before the first and the second part
}

// Waiting for readability takes no buffer; the read after it finds the bytes without a second
// wait, and the read-ahead is not ready again until more arrive.
TEST(TrellinReadAhead, WaitReadableHoldsNothingAndReadsOnce) {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto near = std::make_shared<tcp::socket>(io);
  near->connect(a.local_endpoint());
  tcp::socket far = a.accept();
  buf::StreamSocket<tcp::socket> conn(near);
  ReadAhead in(conn);
  const int64_t before = buf::LiveBuffers();
  std::vector<int64_t> held;
  std::vector<bool> ready;
  std::string got;
  auto reader = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (size_t n : {5u, 3u}) {
          ready.push_back(in.Ready());
          if (!co_await in.WaitReadable()) co_return;
          held.push_back(buf::LiveBuffers() - before);
          ready.push_back(in.Ready());
          auto bytes = co_await in.Take(n, false, true);
          if (!bytes) co_return;
          got.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        }
        ready.push_back(in.Ready());
      },
      boost::asio::use_future);
  auto writer = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer pause(io);
        for (const char* part : {"hello", "abc"}) {
          pause.expires_after(30ms);
          co_await pause.async_wait(boost::asio::use_awaitable);
          co_await boost::asio::async_write(far, boost::asio::buffer(part, std::strlen(part)),
                                            boost::asio::use_awaitable);
        }
      },
      boost::asio::use_future);
  while (reader.wait_for(0s) != std::future_status::ready || writer.wait_for(0s) != std::future_status::ready) {
    io.run_one_for(100ms);
  }
  reader.get();
  writer.get();
  EXPECT_EQ(got, "helloabc");
  EXPECT_EQ(held, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(ready, (std::vector<bool>{false, true, false, true, false}));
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
