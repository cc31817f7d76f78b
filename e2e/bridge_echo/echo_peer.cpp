// A minimal daemon for the bridge's kernel-peer tests: a TUN device served by the userspace stack
// and the bridge, with coroutine echo handlers for every TCP and UDP flow. The packet pump is one
// thread reading the TUN device; the handlers run on one loop of their own.
//
//   bridge_echo_peer TUN-NAME TUN-ADDRESS
// Runs until SIGTERM or SIGINT; prints "ready" on standard output once packets flow.
#include "core/lwip.h"
#include "core/tcp_conn.h"
#include "core/udp_conn.h"
#include "tun/tun.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <poll.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace corvane;
using namespace corvane::core;

namespace {

asio::awaitable<void> echo(std::shared_ptr<TCPConn> conn) {
  std::array<std::byte, 16384> buf;
  for (;;) {
    IoResult r = co_await conn->Read(buf);
    if (r.n > 0) {
      IoResult w = co_await conn->Write(std::span(buf).first(r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  (void)co_await conn->Close();
}

class echoTCP final : public TCPConnHandler {
 public:
  asio::awaitable<Result<void>> Handle(std::shared_ptr<TCPConn> conn, TCPAddr) override {
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(conn)), asio::detached);
    co_return Ok();
  }
};

// Answers every datagram from the address it was sent to.
class echoUDP final : public UDPConnHandler {
 public:
  asio::awaitable<Result<void>> Connect(std::shared_ptr<UDPConn>, UDPAddr) override { co_return Ok(); }
  Result<void> ReceiveTo(const std::shared_ptr<UDPConn>& conn, std::span<const std::byte> data,
                         const UDPAddr& dest) override {
    auto r = conn->WriteFrom(data, dest);
    if (!r) return Fail(r.error());
    return Ok();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bridge_echo_peer TUN-NAME TUN-ADDRESS\n";
    return 2;
  }
  auto dev = tun::OpenTunDevice(argv[1], argv[2], argv[2], "255.255.255.0", {});
  if (!dev) {
    std::cerr << "open tun: " << dev.error().text() << "\n";
    return 1;
  }
  std::unique_ptr<tun::TunDevice> tunDev = std::move(*dev);

  InitBridge();
  auto stack = NewLWIPStack();
  if (!stack) {
    std::cerr << stack.error().text() << "\n";
    return 2;
  }
  // The handlers' coroutines on one loop of their own; the pump below is a separate thread, so
  // every wake crosses threads (the hardest case for the bridge's locking).
  exec::Loop handlers("handlers");
  asio::io_context& io = handlers.context();
  RegisterTCPConnHandler(std::make_shared<echoTCP>(), handlers.executor());
  RegisterUDPConnHandler(std::make_shared<echoUDP>(), handlers.executor());
  RegisterOutputFn([&](std::span<const std::byte> pkt) { return tunDev->Write(pkt); });

  std::atomic<bool> stop{false};
  std::thread pump([&] {
    std::vector<std::byte> buf(65536);
    while (!stop) {
      pollfd pfd{tunDev->Fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      auto n = tunDev->Read(buf);
      if (!n) continue;
      auto in = (*stack)->Input(std::span(buf).first(*n));
      if (!in) std::cerr << "input: " << in.error().text() << "\n";
    }
  });

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    stop = true;
    handlers.Stop();
  });
  std::cout << "ready" << std::endl;
  handlers.Run();
  pump.join();
  // Flows still open end with the process, as in the daemon.
  std::fflush(stdout);
  std::_Exit(0);
}
