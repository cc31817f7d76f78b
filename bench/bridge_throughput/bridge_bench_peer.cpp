// bridge_bench_peer: the stack and the bridge behind a real TUN device, with coroutine flow
// handlers, as the far end of the bridge benchmark. It offers the same services, on the same
// ports and with the same start-up and statistics lines, as the stack's raw benchmark peer
// (e2e/tcp_kernel/tcp_peer_app), so one client script measures both in the same run:
//   7   echo          10  discard (reads to the FIN, then closes)
//   11  idle: parks one Read and nothing else (memory per idle flow with a waiting reader)
//   12  held: Handle returns and nothing reads (memory of the bridge's record alone)
//   19  source: reads "N\n", sends N bytes of the shared pattern, then closes first
//   any other port: echo
// Prints "ready" on standard error once packets flow; SIGUSR1 prints
// "stats active=.. heap=.. flows=..".
// Thread layouts: by default the daemon's own: the packet pump (cmd::pumpPackets) is a coroutine
// on the stack loop, and the handlers' coroutines run on that same loop, so a callback's wake-up
// runs right after the burst on the same thread. With --split the handlers run on a second loop
// of their own (every wake crosses threads), the layout of a flow whose handler side sits on an
// engine loop.
#include "cmd/corvane/startup.h"
#include "common/exec/exec.h"
#include "core/lwip.h"
#include "core/stack/tcp/tcp.h"
#include "core/tcp_conn.h"
#include "tun/tun.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>
#include <poll.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace corvane;
using namespace corvane::core;

namespace {

constexpr std::size_t kPatternPeriod = 65521;
std::vector<std::byte> g_pattern;  // two periods, so any phase has a whole period after it
std::atomic<long> g_flows{0};
volatile sig_atomic_t g_dump = 0;
volatile sig_atomic_t g_stop = 0;

void makePattern() {
  g_pattern.resize(2 * kPatternPeriod);
  std::uint32_t x = 1;
  for (std::size_t i = 0; i < kPatternPeriod; ++i) {
    x = x * 1103515245u + 12345u;
    g_pattern[i] = g_pattern[i + kPatternPeriod] = std::byte((x >> 16) & 0xFF);
  }
}

struct flowCount {
  flowCount() { ++g_flows; }
  ~flowCount() { --g_flows; }
};

asio::awaitable<void> echo(std::shared_ptr<TCPConn> c) {
  flowCount fc;
  std::array<std::byte, 65536> buf;
  for (;;) {
    IoResult r = co_await c->Read(buf);
    if (r.n > 0 && (co_await c->Write(std::span(buf).first(r.n))).err) break;
    if (r.err) break;
  }
  (void)co_await c->Close();
}

asio::awaitable<void> discard(std::shared_ptr<TCPConn> c) {
  flowCount fc;
  std::array<std::byte, 65536> buf;
  while (!(co_await c->Read(buf)).err) {
  }
  (void)co_await c->Close();
}

asio::awaitable<void> idle(std::shared_ptr<TCPConn> c) {
  flowCount fc;
  std::array<std::byte, 1> one;
  while (!(co_await c->Read(one)).err) {
  }
  (void)co_await c->Close();
}

asio::awaitable<void> source(std::shared_ptr<TCPConn> c) {
  flowCount fc;
  std::string request;
  std::array<std::byte, 64> buf;
  while (request.find('\n') == std::string::npos && request.size() < 32) {
    IoResult r = co_await c->Read(buf);
    request.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  std::size_t left = std::strtoull(request.c_str(), nullptr, 10);
  std::size_t phase = 0;
  while (left > 0) {
    const std::size_t n = std::min(left, kPatternPeriod);
    if ((co_await c->Write(std::span(g_pattern).subspan(phase, n))).err) break;
    left -= n;
    phase = (phase + n) % kPatternPeriod;
  }
  (void)co_await c->Close();
}

class benchHandler final : public TCPConnHandler {
 public:
  asio::awaitable<Result<void>> Handle(std::shared_ptr<TCPConn> c, TCPAddr target) override {
    auto ex = co_await asio::this_coro::executor;
    switch (target.port()) {
      case 10: asio::co_spawn(ex, discard(std::move(c)), asio::detached); break;
      case 11: asio::co_spawn(ex, idle(std::move(c)), asio::detached); break;
      case 12: break;  // the bridge's table keeps the flow
      case 19: asio::co_spawn(ex, source(std::move(c)), asio::detached); break;
      default: asio::co_spawn(ex, echo(std::move(c)), asio::detached); break;
    }
    co_return Ok();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string dev = "tun0";
  bool split = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dev" && i + 1 < argc) dev = argv[++i];
    if (a == "--split") split = true;
  }
  makePattern();
  // The client script addresses and routes the device; this address only satisfies the opener.
  auto opened = tun::OpenTunDevice(dev, "10.0.0.3", "10.0.0.3", "255.255.255.255", {});
  if (!opened) {
    std::fprintf(stderr, "open tun: %s\n", opened.error().text().c_str());
    return 1;
  }
  std::unique_ptr<tun::TunDevice> tunDev = std::move(*opened);
  signal(SIGUSR1, [](int) { g_dump = 1; });
  signal(SIGTERM, [](int) { g_stop = 1; });
  signal(SIGINT, [](int) { g_stop = 1; });

  InitBridge();
  auto stack = NewLWIPStack();
  if (!stack) {
    std::fprintf(stderr, "%s\n", stack.error().text().c_str());
    return 2;
  }
  // Never destroyed: the pump's thread runs the stack loop until the process exits.
  auto* stackLoop = new exec::Loop("stack");
  (*stack)->RunTimersOn(stackLoop->executor());
  std::unique_ptr<exec::Loop> handlers;
  if (split) {
    handlers = std::make_unique<exec::Loop>("handlers");
    handlers->Start();
  }
  RegisterTCPConnHandler(std::make_shared<benchHandler>(), handlers ? handlers->executor() : stackLoop->executor());
  RegisterOutputFn([&](std::span<const std::byte> pkt) { return tunDev->Write(pkt); });
  auto dumpStats = [] {
    if (!g_dump) return;
    g_dump = 0;
    std::fprintf(stderr, "stats active=%ld heap=%zu flows=%ld pcb=%zu\n", g_flows.load(), mallinfo2().uordblks,
                 g_flows.load(), stack::tcp_pcb_size());
  };
  // The daemon's pump, as the daemon runs it: its thread becomes the stack loop's.
  cmd::stackWriter writer(**stack);
  filter::DropCounter drops;
  std::thread([&] {
    auto pumped = cmd::pumpPackets(*stackLoop, *tunDev, writer, drops);
    std::fprintf(stderr, "pump ended: %s\n", pumped ? "end of stream" : pumped.error().text().c_str());
    g_stop = 1;
  }).detach();
  std::fprintf(stderr, "ready\n");
  while (!g_stop) {
    dumpStats();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::_Exit(0);
}
