// The UDP handler against a real engine and a real owner: a python3 child holds the UDP socket
// the flow comes from, the owner lookup is the real one, started on the blocking pool behind a
// gate the test opens, the engine's freedom outbound reaches an echo server on loopback, and the
// application's side is a recording stand-in for the stack. With no rule on programs, Connect
// does not wait for the lookup and the first datagram goes out at once, while the fake-DNS answer
// and the echo wait for the owner's name; a rule on programs makes Connect wait for the lookup,
// and the echo comes back only when the rule matched the owner.
#include "proxy/ondrix/udp_handler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/app/router/config.pb.h"
#include "engine/proxy/blackhole/config.pb.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/testing/engine_harness.h"

namespace corvane::proxy::ondrix {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits (at most 5 s) for `done`.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A python3 child that binds a UDP socket on loopback, says its port and holds it until its
// standard input ends.
class SocketOwner {
 public:
  SocketOwner() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("python3", "python3", "-c",
             "import socket,sys\n"
             "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
             "s.bind(('127.0.0.1',0))\n"
             "print(s.getsockname()[1],flush=True)\n"
             "sys.stdin.read()\n",
             nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    if (f && std::fscanf(f, "%hu", &port_) != 1) port_ = 0;
    if (f) std::fclose(f);
  }
  ~SocketOwner() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

// A UDP echo server on loopback, answering on its own thread until it goes.
class EchoServer {
 public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    timeval tv{0, 50'000};
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char data[2048];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(fd_, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) continue;
        ++received_;
        (void)sendto(fd_, data, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int received() const { return received_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// Standard error into a private file while alive (the access line is written there).
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = mkstemp(path_);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    unlink(path_);
  }
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits (at most 5 s) for a line containing `text`.
  bool WaitFor(std::string_view text) const {
    return Eventually([&] { return Text().find(text) != std::string::npos; });
  }

 private:
  char path_[40] = "/tmp/corvane_udp_handler_test_XXXXXX";
  int saved_ = -1;
};

// The application's side of one flow: records what the handler sends back.
class RecordingConn final : public core::UDPConn {
 public:
  explicit RecordingConn(core::UDPAddr local) : local_(local) {}
  Result<void> Close() override { return Ok(); }
  core::UDPAddr LocalAddr() const override { return local_; }
  Result<std::size_t> WriteFrom(std::span<const std::byte> data, const core::UDPAddr&) override {
    std::lock_guard lock(mu_);
    got_.emplace_back(data.begin(), data.end());
    return data.size();
  }
  std::vector<std::vector<std::byte>> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  const core::UDPAddr local_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::byte>> got_;
};

// An A query for www.web.test with the given id.
std::vector<std::byte> Query(std::uint16_t id) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 1, 0, 0, 1, 0, 0,
                                 0, 0, 0, 0};
  for (std::string_view label : {"www", "web", "test"}) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  std::vector<std::byte> out(q.size());
  std::memcpy(out.data(), q.data(), q.size());
  return out;
}

// Holds the owner lookup until the test opens it (at most 1 s), and tells whether it was let
// through by the test or by the time-out.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool looked = false;
  bool opened_first = false;

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 1s, [&] { return open; });
    opened_first = open;
    looked = true;
    cv.notify_all();
  }
  // Waits (at most 5 s) for the lookup to have passed; gives whether the test had opened it.
  bool OpenedFirst() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return looked; });
    return looked && opened_first;
  }
};

TEST(UdpHandler, NoRuleOnProgramsLetsTheFlowGoOnWhileItsOwnerIsLookedUp) {
  const struct {
    const char* what;
    const char* rule_program;  // routed to "direct" before the default "block"; null: no rule
    bool echoed;
  } cases[] = {{"no rule names a program", nullptr, true},
               {"a rule routes the owner", "python3", true},
               {"a rule routes another program", "no-such-program", false}};
  for (const auto& c : cases) {
    SocketOwner owner;
    ASSERT_NE(owner.port(), 0) << c.what;
    EchoServer echo;
    ASSERT_NE(echo.port(), 0) << c.what;
    const auto direct = ::ondrix::testing::Outbound("direct", ::ondrix::core::proxy::freedom::Config{});
    auto config = c.rule_program ? ::ondrix::testing::EngineConfig(
                                       {::ondrix::testing::Outbound("block", ::ondrix::core::proxy::blackhole::Config{}),
                                        direct})
                                 : ::ondrix::testing::EngineConfig({direct});
    if (c.rule_program) {
      ::ondrix::core::app::router::Config router;
      auto* rule = router.add_rule();
      rule->set_tag("direct");
      rule->add_application(c.rule_program);
      *config.add_app() = ::ondrix::common::serial::ToTypedMessage(router);
    }
    ::ondrix::testing::Engine engine(config);
    ASSERT_TRUE(engine.ok()) << engine.error();
    auto fake = dns::fakedns::NewSimpleFakeDns("172.30.0.0", "172.30.255.255", "");
    ASSERT_TRUE(fake) << fake.error().text();

    auto gate = std::make_shared<Gate>();
    auto lookup = [gate](std::string_view network, const asio::ip::address& ip, std::uint16_t port,
                         const asio::ip::address& rip, std::uint16_t rport) {
      gate->Pass();
      return FirstOwnerOf(network, ip, port, rip, rport);
    };
    auto handler = std::make_shared<udpHandler>(std::shared_ptr<::ondrix::Instance>(std::shared_ptr<void>(),
                                                                                      &engine.instance()),
                                                SniffingConfig{}, 60s, *fake, lookup);
    const auto loopback = asio::ip::make_address("127.0.0.1");
    auto conn = std::make_shared<RecordingConn>(core::UDPAddr(loopback, owner.port()));
    const core::UDPAddr server(asio::ip::make_address("10.9.0.53"), 53);
    const auto query = Query(0x4242);
    const std::string ping = std::string("ping ") + c.what;
    const auto* ping_bytes = reinterpret_cast<const std::byte*>(ping.data());

    // As the bridge does it: Connect, then the datagrams that arrived meanwhile.
    StderrCapture log;
    Result<void> connected = engine.Run(handler->Connect(conn, server));
    ASSERT_TRUE(connected) << c.what << ": " << connected.error().text();
    Result<void> received = engine.Run([&]() -> asio::awaitable<Result<void>> {
      if (auto r = handler->ReceiveTo(conn, query, server); !r) co_return r;
      co_return handler->ReceiveTo(conn, std::span(ping_bytes, ping.size()), core::UDPAddr(loopback, echo.port()));
    }());
    ASSERT_TRUE(received) << c.what << ": " << received.error().text();
    if (!c.rule_program) {
      // The lookup still waits: the datagram went out through the engine all the same, while
      // the answer and the echo are held for the owner's name.
      EXPECT_TRUE(Eventually([&] { return echo.received() == 1; })) << c.what;
      EXPECT_TRUE(conn->Got().empty()) << c.what << ": sent before the owner was named";
    }
    gate->Open();
    EXPECT_EQ(gate->OpenedFirst(), c.rule_program == nullptr) << c.what;

    const std::size_t expected = c.echoed ? 2 : 1;
    // The echo is looked for as long as an echoed flow could take; a blocked one never comes.
    if (c.echoed) {
      EXPECT_TRUE(Eventually([&] { return conn->Got().size() >= expected; })) << c.what;
    } else {
      std::this_thread::sleep_for(500ms);
    }
    const auto got = conn->Got();
    ASSERT_EQ(got.size(), expected) << c.what;
    EXPECT_EQ(echo.received(), c.echoed ? 1 : 0) << c.what;
    // The answer first, an A record of the fake range for the query's id.
    const auto& answer = got.front();
    ASSERT_GE(answer.size(), query.size() + 16) << c.what;
    EXPECT_EQ(std::to_integer<int>(answer[0]), 0x42) << c.what;
    EXPECT_EQ(std::to_integer<int>(answer[1]), 0x42) << c.what;
    EXPECT_TRUE(std::to_integer<int>(answer[2]) & 0x80) << c.what << ": not a response";
    EXPECT_EQ(std::to_integer<int>(answer[answer.size() - 4]), 172) << c.what;
    EXPECT_EQ(std::to_integer<int>(answer[answer.size() - 3]), 30) << c.what;
    if (c.echoed) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[1].data()), got[1].size()), ping) << c.what;
    }

    // Named all the same: the access line names the program that holds the socket.
    const std::string line = "[udp] [python3] udp:10.9.0.53:53";
    EXPECT_TRUE(log.WaitFor(line)) << c.what << ": " << log.Text();
    engine.Run([&]() -> asio::awaitable<bool> {
      handler->Close(conn);
      co_return true;
    }());
    EXPECT_EQ(handler->Active(), 0u) << c.what;
    // The flow's reading task lets go of the connection when it ends.
    EXPECT_TRUE(Eventually([&] { return conn.use_count() == 1; })) << c.what;
  }
}

}  // namespace
}  // namespace corvane::proxy::ondrix
