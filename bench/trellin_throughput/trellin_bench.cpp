// Trellin client throughput and idle memory against the direct outbound, in one run.
//
// The server side runs on its own thread and loop: a sink for the direct path, and a Trellin
// server of our own built from the client's codecs (it authenticates by trying the time window,
// decrypts the command section, answers with a response header and decodes every chunk), so
// the client, alone on the engine loop, is what is measured. Prints Gbit/s of each path, their
// ratio, the engine thread's CPU seconds per GB, and the heap each idle flow holds.
#include <malloc.h>
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/common/buf/asio_stream.h"
#include "engine/common/crypto/aes_cfb.h"
#include "engine/common/crypto/digest.h"
#include "engine/common/serial/typed_message.h"
#include "engine/common/session/session.h"
#include "engine/proxy/freedom/freedom.h"
#include "engine/proxy/trellin/account.pb.h"
#include "engine/proxy/trellin/body_io.h"
#include "engine/proxy/trellin/outbound/client.h"
#include "engine/proxy/trellin/request_header.h"
#include "engine/transport/internet/system_dialer.h"
#include "engine/transport/pipe/pipe.h"

namespace {

namespace asio = boost::asio;
namespace net = ondrix::common::net;
namespace buf = ondrix::common::buf;
namespace trellin = ondrix::proxy::trellin;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

class Dialer final : public ondrix::transport::internet::Dialer {
 public:
  std::optional<net::Address> Address() const override { return std::nullopt; }
  asio::awaitable<corvane::Result<ondrix::transport::internet::ConnectionPtr>> Dial(ondrix::ctx::Context c,
                                                                                 net::Destination d) override {
    co_return co_await system_.Dial(c, std::nullopt, d, nullptr);
  }
  asio::awaitable<corvane::Result<ondrix::transport::internet::PacketConnPtr>> DialUDP(ondrix::ctx::Context) override {
    co_return corvane::Fail("streams only");
  }

 private:
  ondrix::transport::internet::DefaultSystemDialer system_;
};

asio::awaitable<void> Sink(tcp::socket s) {
  std::vector<char> b(1 << 18);
  while (true) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

struct SocketStream {
  explicit SocketStream(tcp::socket s) : sock(std::make_shared<tcp::socket>(std::move(s))), io(sock) {}
  std::shared_ptr<tcp::socket> sock;
  buf::StreamSocket<tcp::socket> io;
};

// The server end of one Trellin connection, decoding and discarding the body.
asio::awaitable<void> TrellinServe(tcp::socket s, trellin::ID user) {
  auto st = std::make_shared<SocketStream>(std::move(s));
  uint8_t auth[16];
  auto [ec, n] = co_await asio::async_read(*st->sock, asio::buffer(auth), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  int64_t now = std::time(nullptr), ts = 0;
  for (int64_t t = now - 120; t <= now + 120 && ts == 0; ++t) {
    uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(static_cast<uint64_t>(t) >> (56 - 8 * i));
    auto mac = ondrix::common::crypto::HmacMd5(user.uuid.bytes, be);
    if (std::equal(mac.begin(), mac.end(), auth)) ts = t;
  }
  if (ts == 0) co_return;
  ondrix::common::crypto::AesCfbStream cfb(user.cmdKey, trellin::HeaderIV(ts), ondrix::common::crypto::AesCfbStream::Direction::Decrypt);
  auto read = [&](size_t k) -> asio::awaitable<std::vector<uint8_t>> {
    std::vector<uint8_t> b(k);
    co_await asio::async_read(*st->sock, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    cfb.Process(b);
    co_return b;
  };
  auto head = co_await read(38);
  std::array<uint8_t, 33> keys{};
  std::copy(head.begin() + 17, head.begin() + 33, keys.begin());       // request key
  std::copy(head.begin() + 1, head.begin() + 17, keys.begin() + 16);   // request IV
  keys[32] = head[33];
  trellin::ClientSession session = trellin::ClientSessionFrom(keys);
  uint8_t option = head[34];
  auto security = static_cast<trellin::SecurityType>(head[35] & 0x0f);
  size_t padding = head[35] >> 4;
  auto port_type = co_await read(3);
  size_t addr = port_type[2] == 1 ? 4 : port_type[2] == 3 ? 16 : (co_await read(1))[0];
  co_await read(addr + padding + 4);

  std::vector<uint8_t> response = {session.responseHeader, 0, 0, 0};
  ondrix::common::crypto::AesCfbStream out(session.responseBodyKey, session.responseBodyIV,
                                           ondrix::common::crypto::AesCfbStream::Direction::Encrypt);
  out.Process(response);
  co_await asio::async_write(*st->sock, asio::buffer(response), asio::as_tuple(asio::use_awaitable));

  auto body = trellin::NewBodyReader(security, option, trellin::TransferType::Stream, session.requestBodyKey,
                                     session.requestBodyIV, nullptr);
  auto in = std::make_shared<trellin::ReadAhead>(st->io);
  trellin::ChunkReader reader(std::move(*body), in);
  while (true) {
    buf::ReadResult r = co_await reader.ReadMultiBuffer();
    buf::ReleaseMulti(r.mb);
    if (r.err) break;
  }
}

asio::awaitable<void> Accept(tcp::acceptor& a, bool trellin_server, trellin::ID user) {
  while (true) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (trellin_server) {
      asio::co_spawn(a.get_executor(), TrellinServe(std::move(s), user), asio::detached);
    } else {
      asio::co_spawn(a.get_executor(), Sink(std::move(s)), asio::detached);
    }
  }
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::shared_ptr<ondrix::common::session::Outbound> OutboundTo(const net::Destination& d) {
  auto ob = std::make_shared<ondrix::common::session::Outbound>();
  ob->Target = d;
  return ob;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
};

// One flow that sends `total` bytes and then closes.
asio::awaitable<Run> Flow(ondrix::proxy::Outbound& out, Dialer& dialer, net::Destination target, int64_t total) {
  auto [up_r, up_w] = ondrix::transport::pipe::New({ondrix::transport::pipe::WithSizeLimit(512 * 1024)});
  auto [down_r, down_w] = ondrix::transport::pipe::New({ondrix::transport::pipe::WithSizeLimit(512 * 1024)});
  auto c = ondrix::common::session::ContextWithOutbound(ondrix::ctx::Background(), OutboundTo(target));
  auto start = std::chrono::steady_clock::now();
  double cpu0 = ThreadCpuSeconds();
  auto process = [&, up_r = up_r, down_w = down_w]() -> asio::awaitable<void> {
    auto r = co_await out.Process(c, ondrix::transport::Link{up_r, down_w}, dialer);
    if (!r) std::fprintf(stderr, "flow failed: %s\n", r.error().text().c_str());
  };
  auto upload = [&, up_w = up_w]() -> asio::awaitable<void> {
    for (int64_t sent = 0; sent < total;) {
      buf::MultiBuffer mb;
      for (int i = 0; i < 4 && sent < total; ++i) {
        buf::BufferPtr b = buf::New();
        int32_t n = static_cast<int32_t>(std::min<int64_t>(buf::kReadSize, total - sent));
        auto room = b->Extend(n);
        std::fill(room.begin(), room.end(), std::byte{0x61});
        mb.push_back(std::move(b));
        sent += n;
      }
      if (!co_await up_w->WriteMultiBuffer(std::move(mb))) break;
    }
    (void)up_w->Close();
  };
  auto drain = [&, down_r = down_r]() -> asio::awaitable<void> {
    while (true) {
      buf::ReadResult r = co_await down_r->ReadMultiBuffer();
      buf::ReleaseMulti(r.mb);
      if (r.err) break;
    }
  };
  co_await (process() && upload() && drain());
  co_return Run{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), ThreadCpuSeconds() - cpu0};
}

struct Idle {
  double heap = 0;     // heap growth per flow (pooled arrays reused from idle storage do not show)
  double buffers = 0;  // pooled 64 KiB buffers held per flow
};

// What `count` flows hold once connected and idle.
asio::awaitable<Idle> IdleBytesPerFlow(ondrix::proxy::Outbound& out, Dialer& dialer, net::Destination target, int count) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<ondrix::transport::pipe::Writer>> uplinks;
  malloc_trim(0);
  size_t before = mallinfo2().uordblks;
  int64_t live_before = buf::LiveBuffers();
  for (int i = 0; i < count; ++i) {
    auto [up_r, up_w] = ondrix::transport::pipe::New();
    auto [down_r, down_w] = ondrix::transport::pipe::New();
    auto c = ondrix::common::session::ContextWithOutbound(ondrix::ctx::Background(), OutboundTo(target));
    asio::co_spawn(ex, [&out, &dialer, c, up_r = up_r, down_w = down_w, down_r = down_r]() -> asio::awaitable<void> {
      (void)co_await out.Process(c, ondrix::transport::Link{up_r, down_w}, dialer);
    }, asio::detached);
    uplinks.push_back(up_w);
  }
  asio::steady_timer settle(ex, 2s);
  co_await settle.async_wait(asio::use_awaitable);
  size_t after = mallinfo2().uordblks;
  int64_t live_after = buf::LiveBuffers();
  for (auto& w : uplinks) (void)w->Close();
  asio::steady_timer close(ex, 1s);
  co_await close.async_wait(asio::use_awaitable);
  co_return Idle{(static_cast<double>(after) - static_cast<double>(before)) / count,
                 static_cast<double>(live_after - live_before) / count};
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 2000;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 500;
  const int64_t total = megabytes * 1000 * 1000;

  ::ondrix::core::proxy::trellin::Account account;
  account.set_id(kUser);
  account.mutable_security_settings()->set_type(trellin::security::AES128_GCM);
  trellin::ID user = (*trellin::AsAccount(account))->Primary();

  asio::io_context server_io;
  auto any = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  tcp::acceptor sink(server_io, any), server(server_io, any);
  asio::co_spawn(server_io, Accept(sink, false, user), asio::detached);
  asio::co_spawn(server_io, Accept(server, true, user), asio::detached);
  auto guard = asio::make_work_guard(server_io);
  std::atomic<double> server_cpu{0};
  std::atomic<bool> sample{false};
  std::thread server_thread([&] {
    // The loop samples its own CPU time when asked, so the bench can show it is not the limit.
    asio::steady_timer tick(server_io);
    std::function<void()> arm = [&] {
      tick.expires_after(50ms);
      tick.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        if (sample.exchange(false)) server_cpu = ThreadCpuSeconds();
        arm();
      });
    };
    arm();
    server_io.run();
  });
  auto server_seconds = [&] {
    sample = true;
    while (sample) std::this_thread::sleep_for(10ms);
    return server_cpu.load();
  };

  ::ondrix::core::proxy::trellin::outbound::Config config;
  auto* ep = config.add_receiver();
  *ep->mutable_address() = net::NewIPOrDomain(net::LocalHostIP());
  ep->set_port(server.local_endpoint().port());
  *ep->add_user()->mutable_account() = ondrix::common::serial::ToTypedMessage(account);
  auto client = *trellin::New(ondrix::ctx::Background(), config);
  ondrix::proxy::freedom::Handler direct{ondrix::proxy::freedom::Config{}};
  direct.Init(nullptr, nullptr);
  Dialer dialer;
  const net::Destination to_sink = net::TCPDestination(net::LocalHostIP(), net::Port(sink.local_endpoint().port()));

  asio::io_context io;
  auto body = [&]() -> asio::awaitable<void> {
    co_await Flow(direct, dialer, to_sink, total / 10);  // warm the pools and the page cache
    Run free = co_await Flow(direct, dialer, to_sink, total);
    double s0 = server_seconds();
    Run tr = co_await Flow(*client, dialer, to_sink, total);
    double server_busy = (server_seconds() - s0) / tr.seconds;
    double gb = static_cast<double>(total) / 1e9;
    std::printf("one TCP flow, %lld MB upload\n", static_cast<long long>(megabytes));
    std::printf("  freedom : %6.2f Gbit/s  engine CPU %.3f s/GB\n", gb * 8 / free.seconds, free.cpu / gb);
    std::printf("  trellin : %6.2f Gbit/s  engine CPU %.3f s/GB (AES-128-GCM)\n", gb * 8 / tr.seconds, tr.cpu / gb);
    std::printf("  trellin test server's loop busy %.0f%% of the run\n", server_busy * 100);
    std::printf("  ratio trellin/freedom: %.2f (throughput), %.2f (CPU per GB)\n", free.seconds / tr.seconds, tr.cpu / free.cpu);
    Idle mf = co_await IdleBytesPerFlow(direct, dialer, to_sink, idle);
    Idle mt = co_await IdleBytesPerFlow(*client, dialer, to_sink, idle);
    std::printf("idle flows (%d each): heap freedom %.0f B/flow, trellin %.0f B/flow; pooled buffers freedom %.2f, "
                "trellin %.2f per flow\n",
                idle, mf.heap, mt.heap, mf.buffers, mt.buffers);
  };
  auto fut = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  fut.get();
  guard.reset();
  server_io.stop();
  server_thread.join();
}
