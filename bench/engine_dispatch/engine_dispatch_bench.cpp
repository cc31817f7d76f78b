// The engine's dispatch path against the direct path, in one run, on loopback.
//
//   throughput  one bulk TCP flow: a client writes into a relay, the relay carries it to a sink.
//               The engine relay reads the client socket into the connection Dial returns (the
//               flow handler's part) and the dispatcher, the outbound manager and freedom carry
//               it to the sink; the direct relay is a plain Asio copy between the same sockets.
//   rate        serial connect, 100-byte exchange with an echo server, close; same two relays.
//   memory      heap per idle dispatched flow (link, pipes, dispatcher and freedom state; the
//               kernel sockets are not heap): N flows through Dial + freedom to a listener that
//               never accepts, measured with mallinfo2 once they are all connected; the direct
//               path's figure (an Asio socket per flow) beside it.
//
// usage: engine_dispatch_bench [MiB per throughput round, default 1024] [exchanges, default 2000]
//                              [idle flows, default 2000]
//                              [engine loops K, default the daemon's: ondrix.engine.loops, 0]
// BENCH_HOLD_IDLE=N holds the idle flows N seconds before closing them (heap profiles).
// The flow handler's side runs on the engine's stack loop, as in the daemon; the engine side on K
// engine loops (K = 0: on that same stack loop, the daemon's default).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/common/buf/asio_stream.h"
#include "engine/common/buf/copy.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/session/session.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/testing/engine_harness.h"

namespace {

namespace asio = boost::asio;
namespace buf = ondrix::common::buf;
namespace net = ondrix::common::net;
namespace session = ondrix::common::session;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ondrix::testing::Engine;
using ondrix::testing::EngineConfig;
using ondrix::testing::Outbound;

const tcp::endpoint kLoopback(asio::ip::address_v4::loopback(), 0);

ondrix::ctx::Context FlowContext() {
  auto c = session::ContextWithID(ondrix::ctx::Background(), session::NewID());
  auto inbound = std::make_shared<session::Inbound>();
  inbound->Tag = "corvane";
  auto content = std::make_shared<session::Content>();
  content->Network = "tcp";
  c = session::ContextWithInbound(c, inbound);
  return session::ContextWithContent(c, content);
}

// Servers on a loop of their own: a sink that discards, an echo that returns everything.
class Servers {
 public:
  Servers() : sink_(loop_.context(), kLoopback), echo_(loop_.context(), kLoopback) {
    asio::co_spawn(loop_.context(), Accept(sink_, true), asio::detached);
    asio::co_spawn(loop_.context(), Accept(echo_, false), asio::detached);
    loop_.Start();
  }
  ~Servers() { loop_.Stop(); }
  uint16_t sink() const { return sink_.local_endpoint().port(); }
  uint16_t echo() const { return echo_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept(tcp::acceptor& a, bool discard) {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(loop_.context(), Serve(std::move(s), discard), asio::detached);
    }
  }
  static asio::awaitable<void> Serve(tcp::socket s, bool discard) {
    std::vector<char> data(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (!discard && n > 0)
        co_await asio::async_write(s, asio::buffer(data.data(), n), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  }
  corvane::exec::Loop loop_{"servers"};
  tcp::acceptor sink_, echo_;
};

// A relay: accepts clients, carries each to `target` either through the engine or directly.
// The engine relay's flow handlers run on the engine's stack loop, as the daemon's do: with
// K = 0 a flow's both sides share that one thread, with K > 0 its engine side hops to an engine
// loop. The direct relay runs on a loop of its own.
class Relay {
 public:
  Relay(Engine* engine, uint16_t target)
      : engine_(engine),
        target_(target),
        ex_(engine ? engine->executor().get() : stack_.context().get_executor()),
        acceptor_(ex_, kLoopback) {
    asio::co_spawn(ex_, Accept(), [this](std::exception_ptr) { accepting_.set_value(); });
    if (!engine_) stack_.Start();
  }
  ~Relay() {
    if (engine_) {
      // The acceptor belongs to the engine's loop: closed there, and its accept ended.
      asio::post(ex_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
      });
      accepting_.get_future().wait();
    }
    stack_.Stop();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto client = std::make_shared<tcp::socket>(std::move(s));
      client->set_option(tcp::no_delay(true));
      if (engine_) {
        asio::co_spawn(ex_, ThroughEngine(client), asio::detached);
      } else {
        asio::co_spawn(ex_, Direct(client), asio::detached);
      }
    }
  }

  asio::awaitable<void> ThroughEngine(std::shared_ptr<tcp::socket> client) {
    auto dialed =
        ondrix::Dial(FlowContext(), engine_->instance(), net::TCPDestination(net::LocalHostIP(), net::Port(target_)));
    if (!dialed) co_return;
    auto conn = *dialed;
    auto stream = std::make_shared<buf::StreamSocket<tcp::socket>>(client);
    auto from_client = buf::NewReader(stream);
    auto to_client = buf::NewWriter(stream);
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::promise<void>>();
    // Responses back to the client beside the requests.
    asio::co_spawn(
        ex,
        [conn, to_client, client]() -> asio::awaitable<void> {
          (void)co_await buf::Copy(*conn, *to_client);
          boost::system::error_code ec;
          client->shutdown(tcp::socket::shutdown_send, ec);
        },
        asio::detached);
    (void)co_await buf::Copy(*from_client, *conn);
    (void)conn->Close();
  }

  asio::awaitable<void> Direct(std::shared_ptr<tcp::socket> client) {
    auto ex = co_await asio::this_coro::executor;
    auto server = std::make_shared<tcp::socket>(ex);
    auto [ec] = co_await server->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    server->set_option(tcp::no_delay(true));
    auto copy = [](std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) -> asio::awaitable<void> {
      std::vector<char> data(65536);
      for (;;) {
        auto [rec, n] = co_await from->async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        if (n > 0) {
          auto [wec, wn] =
              co_await asio::async_write(*to, asio::buffer(data.data(), n), asio::as_tuple(asio::use_awaitable));
          if (wec) break;
        }
        if (rec) break;
      }
      boost::system::error_code ignored;
      to->shutdown(tcp::socket::shutdown_send, ignored);
    };
    asio::co_spawn(ex, copy(server, client), asio::detached);
    co_await copy(client, server);
  }

  corvane::exec::Loop stack_{"relay"};
  Engine* engine_;
  uint16_t target_;
  asio::any_io_executor ex_;
  tcp::acceptor acceptor_;
  std::promise<void> accepting_;
};

double Throughput(uint16_t relay, size_t mib) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), relay));
  std::vector<char> chunk(1 << 20, 'x');
  auto start = Clock::now();
  for (size_t i = 0; i < mib; ++i) asio::write(s, asio::buffer(chunk));
  s.shutdown(tcp::socket::shutdown_send);
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);  // the relay ends the response once the request is through
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(mib) / secs;
}

double ExchangeRate(uint16_t relay, int n) {
  asio::io_context io;
  char out[100] = {}, in[100];
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), relay));
    s.set_option(tcp::no_delay(true));
    asio::write(s, asio::buffer(out));
    asio::read(s, asio::buffer(in));
    s.close();
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

size_t HeapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// Heap per idle flow through Dial + freedom, to a listener that never accepts (the kernel
// completes the handshakes into its backlog).
double EngineIdleFlowBytes(Engine& e, uint16_t port, int n, std::vector<std::shared_ptr<ondrix::StreamConn>>& keep) {
  size_t before = HeapInUse();
  e.Run([&]() -> asio::awaitable<int> {
    for (int i = 0; i < n; ++i) {
      auto c = ondrix::Dial(FlowContext(), e.instance(), net::TCPDestination(net::LocalHostIP(), net::Port(port)));
      if (c) keep.push_back(*c);
    }
    co_return 0;
  }());
  std::this_thread::sleep_for(std::chrono::seconds(2));  // every flow connected and idle
  return static_cast<double>(HeapInUse() - before) / n;
}

double DirectIdleFlowBytes(uint16_t port, int n) {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  size_t before = HeapInUse();
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), [](boost::system::error_code) {});
    sockets.push_back(std::move(s));
  }
  io.run();
  return static_cast<double>(HeapInUse() - before) / n;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int exchanges = argc > 2 ? std::atoi(argv[2]) : 2000;
  int idle = argc > 3 ? std::atoi(argv[3]) : 2000;
  std::size_t loops = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : ondrix::EngineLoopCount();

  Servers servers;
  Engine engine(EngineConfig({Outbound("direct", ::ondrix::core::proxy::freedom::Config{})}), loops);
  if (!engine.ok()) {
    std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
    return 1;
  }
  ondrix::common::errors::SetLogSink(nullptr);

  double t_direct = 0, t_engine = 0, r_direct = 0, r_engine = 0;
  if (mib > 0) {
    Relay direct(nullptr, servers.sink()), through(&engine, servers.sink());
    for (int round = 0; round < 3; ++round) {
      t_direct += Throughput(direct.port(), mib);
      t_engine += Throughput(through.port(), mib);
    }
  }
  if (exchanges > 0) {
    Relay direct(nullptr, servers.echo()), through(&engine, servers.echo());
    // Alternating rounds, so that a change in the machine's load hits both paths alike.
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
      r_direct += ExchangeRate(direct.port(), exchanges / kRounds) / kRounds;
      r_engine += ExchangeRate(through.port(), exchanges / kRounds) / kRounds;
    }
  }
  std::printf("throughput  direct %.0f MiB/s  engine %.0f MiB/s  ratio %.2f  (target >= 0.9)\n", t_direct / 3,
              t_engine / 3, t_engine / t_direct);
  std::printf("exchanges   direct %.0f /s  engine %.0f /s  ratio %.2f  (target >= 0.7)\n", r_direct, r_engine,
              r_engine / r_direct);

  asio::io_context io;
  tcp::acceptor silent(io, kLoopback);
  silent.listen(4096);
  std::vector<std::shared_ptr<ondrix::StreamConn>> keep;
  double direct_bytes = DirectIdleFlowBytes(silent.local_endpoint().port(), idle / 2);
  tcp::acceptor silent2(io, kLoopback);
  silent2.listen(4096);
  double engine_bytes = EngineIdleFlowBytes(engine, silent2.local_endpoint().port(), idle, keep);
  std::printf("idle flow   direct %.0f B  engine %.0f B per flow (%zu flows; target <= 4096)\n", direct_bytes,
              engine_bytes, keep.size());
  // BENCH_HOLD_IDLE=N keeps the idle flows N seconds longer, for a heap profiler's snapshot.
  if (const char* hold = std::getenv("BENCH_HOLD_IDLE"))
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
  for (auto& c : keep) (void)c->Close();
  return 0;
}
