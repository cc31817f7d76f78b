// One TCP flow of 1 GiB to a loopback sink, three ways in one run:
//   freedom   the engine's direct outbound straight to the sink;
//   socks     the engine's SOCKS outbound through dante to the sink;
//   direct    a plain SOCKS 5 client (blocking socket, no engine) through the same dante.
// The figure that matters is socks / direct: what the engine costs over a SOCKS client of its
// own. Rounds alternate the paths and the best of each is kept (the machine is shared).
//   build/release/bench/socks_throughput/socks_bench [MiB] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/proxy/freedom/config.pb.h"
#include "engine/proxy/socks/config.pb.h"
#include "engine/proxy/socks/testing/real_servers.h"
#include "engine/common/session/session.h"
#include "engine/testing/engine_harness.h"

namespace {

namespace asio = boost::asio;
namespace net = ondrix::common::net;
namespace session = ondrix::common::session;
using Clock = std::chrono::steady_clock;

// Accepts connections and counts what arrives; each connection is read to its end.
class Sink {
 public:
  // The port is left at 0, so the kernel picks a free one at bind and getsockname reads it back.
  // One thread serves the connections one after another.
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      static char b[1 << 16];
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the listening socket down, and that ends the
        // thread.
        if (c < 0) return;
        ssize_t n;
        while ((n = ::recv(c, b, sizeof b, 0)) > 0) got_ += n;
        ::close(c);
        // Raised only after the last byte went into got_, so a caller back from WaitDone reads the
        // final total.
        done_ += 1;
      }
    });
  }
  // The shutdown must precede the join: it wakes the thread from a blocking accept that would
  // otherwise keep the join waiting.
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Call this only when no connection is still being read, or the sink thread adds old bytes to
  // the new count.
  void Reset() {
    got_ = 0;
    done_ = 0;
  }
  void WaitDone(int n) const {
    while (done_ < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int64_t got() const { return got_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::atomic<int64_t> got_{0};
  std::atomic<int> done_{0};
};

// One shared 64 KiB block. The engine paths and the plain client all send it, so the write size is
// the same for each.
std::span<const std::byte> Chunk() {
  static std::vector<std::byte> c(1 << 16, std::byte{'x'});
  return c;
}

// Returns Gbit/s for one flow, timed from before the dial until the sink has read the end of the
// stream. The target is the sink in either case; the outbound configured in e decides the path.
double ThroughEngine(ondrix::testing::Engine& e, Sink& sink, int64_t bytes) {
  sink.Reset();
  auto content = std::make_shared<session::Content>();
  content->Network = "tcp";
  auto inbound = std::make_shared<session::Inbound>();
  inbound->Tag = "corvane";
  auto c = session::ContextWithContent(
      session::ContextWithInbound(session::ContextWithID(ondrix::ctx::Background(), session::NewID()), inbound),
      content);
  auto start = Clock::now();
  e.Run([&]() -> asio::awaitable<int> {
    auto conn = ondrix::Dial(c, e.instance(), net::TCPDestination(net::LocalHostIP(), net::Port(sink.port())));
    if (!conn) co_return 1;
    // Counts in whole chunks; 1 MiB is exactly 16 of them, so a size in MiB needs no partial
    // chunk.
    for (int64_t sent = 0; sent < bytes; sent += Chunk().size()) {
      auto w = co_await (*conn)->Write(Chunk());
      if (w.err) break;
    }
    (void)(*conn)->Close();
    co_return 0;
  }());
  // A finished write does not mean the data has arrived, so the clock runs until the sink has seen
  // the connection end.
  sink.WaitDone(1);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Based on the bytes that arrived, not those asked for: 1 GiB in one second is 8.59 Gbit/s.
  return sink.got() * 8 / secs / 1e9;
}

// The clock covers connecting and the handshake, as it covers the dial in ThroughEngine. A failed
// connect gives 0, which cannot become the best round.
double DirectSocks(uint16_t socks_port, Sink& sink, int64_t bytes) {
  sink.Reset();
  auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(socks_port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  // The greeting offers one method, 0 for no authentication, and the answer to it is two bytes
  // long.
  unsigned char greet[] = {5, 1, 0}, reply[10];
  ::send(fd, greet, 3, 0);
  ::recv(fd, reply, 2, MSG_WAITALL);
  unsigned char req[] = {5,
                         1,
                         0,
                         1,
                         127,
                         0,
                         0,
                         1,
                         static_cast<unsigned char>(sink.port() >> 8),
                         static_cast<unsigned char>(sink.port() & 0xff)};
  ::send(fd, req, sizeof req, 0);
  ::recv(fd, reply, 10, MSG_WAITALL);
  for (int64_t sent = 0; sent < bytes;) {
    ssize_t n = ::send(fd, Chunk().data(), Chunk().size(), 0);
    if (n <= 0) break;
    // send may take only part of a chunk, so progress follows n. Starting again at the chunk's
    // first byte is fine because its bytes are all alike.
    sent += n;
  }
  ::close(fd);
  sink.WaitDone(1);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return sink.got() * 8 / secs / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int64_t bytes = mib << 20;
  ondrix::proxy::socks::testing::Dante dante;
  if (!dante.ready()) {
    std::fprintf(stderr, "dante did not start:\n%s\n", dante.Log().c_str());
    return 1;
  }
  // Locals are destroyed in reverse order, so both engines go before the sink, and the sink before
  // dante.
  Sink sink;
  ::ondrix::core::proxy::socks::ClientConfig socks;
  auto* s = socks.add_server();
  *s->mutable_address() = net::NewIPOrDomain(net::LocalHostIP());
  s->set_port(dante.port());
  ondrix::testing::Engine via_socks(ondrix::testing::EngineConfig({ondrix::testing::Outbound("socks", socks)}));
  ondrix::testing::Engine via_freedom(
      ondrix::testing::EngineConfig({ondrix::testing::Outbound("direct", ::ondrix::core::proxy::freedom::Config{})}));
  if (!via_socks.ok() || !via_freedom.ok()) return 1;
  double best_socks = 0, best_freedom = 0, best_direct = 0;
  for (int r = 0; r < rounds; ++r) {
    double f = ThroughEngine(via_freedom, sink, bytes);
    double x = ThroughEngine(via_socks, sink, bytes);
    double d = DirectSocks(dante.port(), sink, bytes);
    std::printf(
        "round %d: freedom %.2f Gbit/s, socks outbound via dante %.2f Gbit/s, direct SOCKS client via dante %.2f "
        "Gbit/s\n",
        r + 1, f, x, d);
    best_freedom = std::max(best_freedom, f);
    best_socks = std::max(best_socks, x);
    best_direct = std::max(best_direct, d);
  }
  std::printf("best: freedom %.2f, socks %.2f, direct socks %.2f Gbit/s\n", best_freedom, best_socks, best_direct);
  // Each best may come from a different round. With 9 and 12 Gbit/s this prints 0.75, which meets
  // the target.
  std::printf("socks / direct socks client = %.2f (target: the daemon costs <= 30%%, i.e. >= 0.70)\n",
              best_socks / best_direct);
  std::printf("socks / freedom = %.2f\n", best_socks / best_freedom);
  return 0;
}
