// Trellin client throughput and idle memory against the direct outbound, in one run.
//
// The server side runs in a process of its own (its CPU and heap apart from the client's): a
// sink and a source for the direct path, and Trellin servers of our own built from the client's
// codecs (they authenticate by trying the time window, decrypt the command section and answer
// with a response header), which drop the body, decode every chunk, or send a body of the size
// asked for (sealed on worker threads), so the client, alone on the engine loop, is what is
// measured. Prints Gbit/s of each path upload and download, their ratio to the direct path in
// rounds that rotate which path goes first, the engine thread's and the server's CPU seconds per
// GB, the cipher's own seconds per GB on the engine thread with the ratio that leaves at most,
// and the heap each idle flow holds. Arguments: megabytes per flow, idle flows, rounds, and
// "hold" to exit while the Trellin flows are idle (for a heap profiler); BENCH_PATHS picks paths.

#include <arpa/inet.h>
#include <limits.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/common/buf/asio_stream.h"
#include "engine/common/buf/writer.h"
#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/aes_cfb.h"
#include "engine/common/crypto/digest.h"
#include "engine/common/serial/typed_message.h"
#include "engine/common/session/session.h"
#include "engine/proxy/freedom/freedom.h"
#include "engine/proxy/trellin/account.pb.h"
#include "engine/proxy/trellin/body_io.h"
#include "engine/proxy/trellin/chunk.h"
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

enum class Serve { Sink, Source, Decode, Discard, TrellinSource };

// Reads the 8-byte count a download flow starts with.
int64_t CountOf(std::span<const uint8_t> b) {
  uint64_t n = 0;
  for (size_t i = 0; i < 8 && i < b.size(); ++i) n = n << 8 | b[i];
  return static_cast<int64_t>(n);
}

// Sends the count of bytes the client asks for, then closes.
asio::awaitable<void> Source(tcp::socket s) {
  uint8_t count[8];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(count), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  static const std::vector<char> data(1 << 20, 'b');
  for (int64_t left = CountOf(count); left > 0;) {
    size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(data.size())));
    auto [e, w] = co_await asio::async_write(s, asio::buffer(data.data(), k), asio::as_tuple(asio::use_awaitable));
    if (e) co_return;
    left -= static_cast<int64_t>(w);
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  co_await Sink(std::move(s));
}

// Writes all of `chunks` to the blocking socket fd in gathered writes; false once it fails.
bool WriteAll(int fd, std::vector<iovec> chunks) {
  size_t first = 0;
  while (first < chunks.size()) {
    ssize_t n = ::writev(fd, chunks.data() + first, static_cast<int>(std::min<size_t>(chunks.size() - first, IOV_MAX)));
    if (n <= 0) return false;
    for (auto left = static_cast<size_t>(n); left > 0;) {
      const size_t k = std::min(left, chunks[first].iov_len);
      chunks[first].iov_base = static_cast<uint8_t*>(chunks[first].iov_base) + k;
      chunks[first].iov_len -= k;
      left -= k;
      if (chunks[first].iov_len == 0) ++first;
    }
  }
  return true;
}

// Sends a response body of `count` bytes (AES-128-GCM, masked sizes, padding) on the blocking
// socket fd, then the end chunk, with the chunks cut as the client's writer cuts a stream. The
// sizes, paddings and nonces are drawn in order by the writing thread as it frames each slot of
// a ring; workers with cipher contexts of their own seal the slots ahead of it (chunk i by
// worker i % kWorkers), so the server's cipher is not what limits the client's download, and a
// worker that is held up delays only its own chunks while the others fill the ring.
void SealedSource(int fd, trellin::ClientSession s, int64_t count) {
  constexpr size_t kPayload = trellin::kChunkSizeLimit - 1 - 16 - 2 - trellin::ShakeSizeParser::kMaxPaddingLen;
  constexpr int64_t kRing = 64, kWorkers = 3, kGather = 8;
  struct Slot {
    std::vector<uint8_t> wire = std::vector<uint8_t>(trellin::kChunkSizeLimit + 2);
    size_t payload = 0, size = 0;
    std::array<uint8_t, 12> nonce{};
    std::atomic<int64_t> framed{-1};  // the chunk framed in this slot, to be sealed
    std::atomic<int64_t> sealed{-1};  // the chunk sealed in it, to be written
  };
  const int64_t chunks = (count + static_cast<int64_t>(kPayload) - 1) / static_cast<int64_t>(kPayload);
  std::vector<Slot> ring(kRing);
  const std::vector<uint8_t> plain(kPayload, 0x62);
  trellin::ShakeSizeParser masks(s.responseBodyIV);
  trellin::ChunkNonceGenerator nonces(s.responseBodyIV);
  auto frame = [&](Slot& c, size_t payload) {
    c.payload = payload;
    const size_t p = masks.NextPaddingLen();  // drawn before the size mask, as the client reads
    c.size = 2 + payload + 16 + p;
    masks.Encode(static_cast<uint16_t>(payload + 16 + p), std::span<uint8_t, 2>(c.wire.data(), 2));
    auto n = nonces.Next();
    std::copy(n.begin(), n.end(), c.nonce.begin());
  };
  auto frame_chunk = [&](int64_t i) {
    Slot& c = ring[static_cast<size_t>(i % kRing)];
    const int64_t left = count - i * static_cast<int64_t>(kPayload);
    frame(c, static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kPayload))));
    c.framed.store(i, std::memory_order_release);
    c.framed.notify_all();
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int64_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      auto aead = ondrix::common::crypto::Aead::Aes128Gcm(s.responseBodyKey);
      for (int64_t i = w; i < chunks; i += kWorkers) {
        Slot& c = ring[static_cast<size_t>(i % kRing)];
        for (int64_t f = c.framed.load(std::memory_order_acquire); f != i; f = c.framed.load(std::memory_order_acquire)) {
          if (stop.load()) return;
          c.framed.wait(f);
        }
        aead->Seal(c.nonce, std::span(plain).first(c.payload), std::span(c.wire).subspan(2, c.payload + 16));
        c.sealed.store(i, std::memory_order_release);
        c.sealed.notify_all();
      }
    });
  }
  for (int64_t i = 0; i < std::min(chunks, kRing); ++i) frame_chunk(i);
  bool ok = true;
  for (int64_t next = 0; ok && next < chunks;) {
    std::vector<iovec> batch;
    int64_t end = next;
    // The next chunk waited for, then those after it that are sealed already.
    for (; end < chunks && end - next < kGather; ++end) {
      Slot& c = ring[static_cast<size_t>(end % kRing)];
      int64_t got = c.sealed.load(std::memory_order_acquire);
      if (got != end && end > next) break;
      for (; got != end; got = c.sealed.load(std::memory_order_acquire)) c.sealed.wait(got);
      batch.push_back(iovec{c.wire.data(), c.size});
    }
    ok = WriteAll(fd, batch);
    for (; next < end; ++next) {
      if (next + kRing < chunks) frame_chunk(next + kRing);
    }
  }
  // A failed write leaves workers waiting for slots never framed: they are woken to stop.
  stop.store(true);
  for (Slot& c : ring) {
    c.framed.store(-2);
    c.framed.notify_all();
  }
  for (auto& t : workers) t.join();
  if (ok) {
    Slot& end = ring[0];
    frame(end, 0);
    ondrix::common::crypto::Aead::Aes128Gcm(s.responseBodyKey)
        ->Seal(end.nonce, std::span<const uint8_t>(), std::span(end.wire).subspan(2, 16));
    std::vector<iovec> last = {iovec{end.wire.data(), end.size}};
    ok = WriteAll(fd, last);
  }
  ::shutdown(fd, SHUT_WR);
  for (char b[4096]; ok && ::read(fd, b, sizeof b) > 0;) {
  }
  ::close(fd);
}

// The server end of one Trellin connection: the request header is authenticated and decrypted;
// the body is decoded chunk by chunk (Decode), or read and dropped as it comes (Discard), so that
// the server's own decryption cannot be what limits the client; or (TrellinSource) the first
// payload is a count of bytes the server sends back in response chunks.
asio::awaitable<void> TrellinServe(tcp::socket s, trellin::ID user, Serve mode) {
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
  ondrix::common::crypto::AesCfbStream cfb(user.cmdKey, trellin::HeaderIV(ts),
                                           ondrix::common::crypto::AesCfbStream::Direction::Decrypt);
  auto read = [&](size_t k) -> asio::awaitable<std::vector<uint8_t>> {
    std::vector<uint8_t> b(k);
    co_await asio::async_read(*st->sock, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    cfb.Process(b);
    co_return b;
  };
  auto head = co_await read(38);
  std::array<uint8_t, 33> keys{};
  std::copy(head.begin() + 17, head.begin() + 33, keys.begin());      // request key
  std::copy(head.begin() + 1, head.begin() + 17, keys.begin() + 16);  // request IV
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

  if (mode == Serve::Discard) {
    // Only the masked sizes are followed (AES-128-GCM with masking and padding), so that the
    // end chunk is seen; the bodies are skipped unopened, read in large pieces.
    trellin::ShakeSizeParser sizes(session.requestBodyIV);
    std::vector<uint8_t> in(1 << 18);
    size_t have = 0, at = 0;
    while (true) {
      if (have - at < 2) {
        std::memmove(in.data(), in.data() + at, have - at);
        have -= at;
        at = 0;
        auto [e, k] = co_await st->sock->async_read_some(asio::buffer(in.data() + have, in.size() - have),
                                                         asio::as_tuple(asio::use_awaitable));
        if (e) co_return;
        have += k;
        continue;
      }
      const size_t pad = sizes.NextPaddingLen();
      const size_t size = sizes.Decode(std::span<const uint8_t, 2>(in.data() + at, 2));
      at += 2;
      if (size == pad + 16) co_return;  // the end chunk
      size_t skip = size;
      while (skip > 0) {
        if (at == have) {
          auto [e, k] = co_await st->sock->async_read_some(asio::buffer(in), asio::as_tuple(asio::use_awaitable));
          if (e) co_return;
          have = k;
          at = 0;
        }
        size_t n = std::min(skip, have - at);
        at += n;
        skip -= n;
      }
    }
  }
  auto body = trellin::NewBodyReader(security, option, trellin::TransferType::Stream, session.requestBodyKey,
                                     session.requestBodyIV, nullptr);
  auto in = std::make_shared<trellin::ReadAhead>(st->io);
  trellin::ChunkReader reader(std::move(*body), in);
  if (mode == Serve::TrellinSource) {
    std::vector<uint8_t> count;
    while (count.size() < 8) {
      buf::ReadResult r = co_await reader.ReadMultiBuffer();
      for (auto& b : r.mb) {
        auto bytes = std::as_const(*b).Bytes();
        count.insert(count.end(), reinterpret_cast<const uint8_t*>(bytes.data()),
                     reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size());
      }
      buf::ReleaseMulti(r.mb);
      if (r.err) co_return;
    }
    // The body from threads of its own on the socket made blocking (the client sends nothing
    // more until it closes).
    if (security != trellin::security::AES128_GCM || option != 0x0D) co_return;
    boost::system::error_code ignored;
    st->sock->native_non_blocking(false, ignored);
    const int fd = st->sock->release(ignored);
    std::thread(SealedSource, fd, session, CountOf(count)).detach();
    co_return;
  }
  while (true) {
    buf::ReadResult r = co_await reader.ReadMultiBuffer();
    buf::ReleaseMulti(r.mb);
    if (r.err) break;
  }
}

asio::awaitable<void> Accept(tcp::acceptor& a, Serve serve, trellin::ID user) {
  while (true) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (serve == Serve::Sink) {
      asio::co_spawn(a.get_executor(), Sink(std::move(s)), asio::detached);
    } else if (serve == Serve::Source) {
      asio::co_spawn(a.get_executor(), Source(std::move(s)), asio::detached);
    } else {
      asio::co_spawn(a.get_executor(), TrellinServe(std::move(s), user, serve), asio::detached);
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

// One flow that sends `total` bytes and then closes; or (`download`) that asks for `total` bytes
// with an 8-byte count and reads them to the end.
asio::awaitable<Run> Flow(ondrix::proxy::Outbound& out, Dialer& dialer, net::Destination target, int64_t total,
                          bool download) {
  auto up_pipe = ondrix::transport::pipe::New({ondrix::transport::pipe::WithSizeLimit(512 * 1024)});
  auto up_r = up_pipe.first;
  auto up_w = up_pipe.second;
  auto down_pipe = ondrix::transport::pipe::New({ondrix::transport::pipe::WithSizeLimit(512 * 1024)});
  auto down_r = down_pipe.first;
  auto down_w = down_pipe.second;
  auto c = ondrix::common::session::ContextWithOutbound(ondrix::ctx::Background(), OutboundTo(target));
  auto start = std::chrono::steady_clock::now();
  double cpu0 = ThreadCpuSeconds();
  auto process = [&, up_r = up_r, down_w = down_w]() -> asio::awaitable<void> {
    // A named link: GCC 12 destroys a braced aggregate temporary of a co_await expression twice.
    ondrix::transport::Link link{up_r, down_w};
    auto r = co_await out.Process(c, link, dialer);
    if (!r) std::fprintf(stderr, "flow failed: %s\n", r.error().text().c_str());
  };
  auto upload = [&, up_w = up_w]() -> asio::awaitable<void> {
    if (download) {
      buf::BufferPtr b = buf::New();
      for (int i = 0; i < 8; ++i)
        b->Extend(1)[0] = static_cast<std::byte>(static_cast<uint64_t>(total) >> (56 - 8 * i));
      buf::MultiBuffer mb;
      mb.push_back(std::move(b));
      (void)co_await up_w->WriteMultiBuffer(std::move(mb));
      co_return;  // open until the download ends: a closed uplink could end the flow first
    }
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
  auto drain = [&, down_r = down_r, up_w = up_w]() -> asio::awaitable<void> {
    while (true) {
      buf::ReadResult r = co_await down_r->ReadMultiBuffer();
      buf::ReleaseMulti(r.mb);
      if (r.err) break;
    }
    if (download) (void)up_w->Close();
  };
  co_await (process() && upload() && drain());
  co_return Run{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                ThreadCpuSeconds() - cpu0};
}

struct Idle {
  double heap = 0;     // heap growth per flow (pooled arrays reused from idle storage do not show)
  double buffers = 0;  // pooled 64 KiB buffers held per flow
};

// What `count` flows hold once connected and idle.
asio::awaitable<Idle> IdleBytesPerFlow(ondrix::proxy::Outbound& out, Dialer& dialer, net::Destination target, int count,
                                       bool exit_idle = false) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<ondrix::transport::pipe::Writer>> uplinks;
  {
    // The buffer pool filled to its bound of idle buffers first: buffers a flow takes for a
    // moment (its header write) then come from and go back to it, instead of growing the heap
    // by arrays the pool keeps.
    std::vector<buf::BufferPtr> fill;
    for (int i = 0; i < 512; ++i) fill.push_back(buf::New());
  }
  malloc_trim(0);
  size_t before = mallinfo2().uordblks;
  int64_t live_before = buf::LiveBuffers();
  for (int i = 0; i < count; ++i) {
    auto up_pipe = ondrix::transport::pipe::New();
    auto up_r = up_pipe.first;
    auto up_w = up_pipe.second;
    auto down_pipe = ondrix::transport::pipe::New();
    auto down_r = down_pipe.first;
    auto down_w = down_pipe.second;
    auto c = ondrix::common::session::ContextWithOutbound(ondrix::ctx::Background(), OutboundTo(target));
    asio::co_spawn(
        ex,
        [&out, &dialer, c, up_r = up_r, down_w = down_w, down_r = down_r]() -> asio::awaitable<void> {
          ondrix::transport::Link link{up_r, down_w};
          (void)co_await out.Process(c, link, dialer);
        },
        asio::detached);
    uplinks.push_back(up_w);
  }
  asio::steady_timer settle(ex, 2s);
  co_await settle.async_wait(asio::use_awaitable);
  size_t after = mallinfo2().uordblks;
  int64_t live_after = buf::LiveBuffers();
  if (exit_idle) {
    std::printf("idle heap %.0f B/flow; exiting with the flows open\n",
                (static_cast<double>(after) - static_cast<double>(before)) / count);
    std::exit(0);
  }
  for (auto& w : uplinks) (void)w->Close();
  asio::steady_timer close(ex, 1s);
  co_await close.async_wait(asio::use_awaitable);
  co_return Idle{(static_cast<double>(after) - static_cast<double>(before)) / count,
                 static_cast<double>(live_after - live_before) / count};
}

// A listening socket on loopback, made before the server process forks off.
int Listen(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The servers run in a process of their own, so that neither their CPU time nor their heap is
// counted as the client's.
[[noreturn]] void ServeForever(const std::vector<std::pair<int, Serve>>& listeners, trellin::ID user) {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (auto [fd, serve] : listeners) {
    acceptors.push_back(std::make_unique<tcp::acceptor>(io, tcp::v4(), fd));
    asio::co_spawn(io, Accept(*acceptors.back(), serve, user), asio::detached);
  }
  io.run();
  std::_Exit(0);
}

// User and system CPU seconds of a process so far.
double ProcessCpuSeconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char line[1024] = {};
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = 0;
  const char* p = std::strrchr(line, ')');  // fields after the command name
  unsigned long utime = 0, stime = 0;
  if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Seconds per GB the loop's thread spends in the cipher alone: AES-128-GCM sealing (or opening)
// `total` bytes in chunks of the stream's largest payload, in place in one buffer. What a flow
// through the outbound costs beyond the direct path's cannot be below this.
double CipherSecondsPerGB(int64_t total, bool open) {
  constexpr size_t kPayload = 65453;
  std::vector<uint8_t> key(16, 7), chunk(kPayload + ondrix::common::crypto::Aead::kOverhead, 0x61);
  std::array<uint8_t, 16> iv{};
  trellin::AeadAuthenticator seal(trellin::AeadAuthenticator::Cipher::Aes128Gcm, key, iv);
  trellin::AeadAuthenticator opener(trellin::AeadAuthenticator::Cipher::Aes128Gcm, key, iv);
  const std::span<uint8_t> all(chunk);
  const std::span<uint8_t> plain = all.first(kPayload);
  const int64_t count = std::max<int64_t>(1, total / static_cast<int64_t>(kPayload));
  double spent = 0;
  for (int64_t i = 0; i < count; ++i) {
    double t0 = ThreadCpuSeconds();
    seal.Seal(plain, all);
    if (open) {
      t0 = ThreadCpuSeconds();
      if (!opener.Open(all, plain)) std::abort();
    }
    spent += ThreadCpuSeconds() - t0;
  }
  return spent / (static_cast<double>(count) * kPayload / 1e9);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 1000;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  // "hold": exit while the Trellin flows are idle, so that a heap profiler lists what they hold
  // as still allocated at exit.
  const bool hold = argc > 4 && std::string(argv[4]) == "hold";
  const int64_t total = megabytes * 1000 * 1000;
  // BENCH_PATHS: the tags of the paths to run (as printed, comma-separated), for a profiler
  // that should see one path alone; each group's direct path runs whatever is chosen.
  const std::string only = std::getenv("BENCH_PATHS") != nullptr ? std::getenv("BENCH_PATHS") : "";

  ::ondrix::core::proxy::trellin::Account account;
  account.set_id(kUser);
  account.mutable_security_settings()->set_type(trellin::security::AES128_GCM);
  trellin::ID user = (*trellin::AsAccount(account))->Primary();

  const Serve kinds[] = {Serve::Sink, Serve::Decode, Serve::Discard, Serve::Source, Serve::TrellinSource};
  std::vector<std::pair<int, Serve>> listeners;
  std::map<Serve, uint16_t> port;
  for (Serve k : kinds) listeners.emplace_back(Listen(port[k]), k);
  pid_t server_pid = fork();
  if (server_pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ServeForever(listeners, user);
  }
  for (auto [fd, serve] : listeners) ::close(fd);

  auto client_to = [&](uint16_t p) {
    ::ondrix::core::proxy::trellin::outbound::Config config;
    auto* ep = config.add_receiver();
    *ep->mutable_address() = net::NewIPOrDomain(net::LocalHostIP());
    ep->set_port(p);
    *ep->add_user()->mutable_account() = ondrix::common::serial::ToTypedMessage(account);
    return *trellin::New(ondrix::ctx::Background(), config);
  };
  auto decoded = client_to(port[Serve::Decode]);
  auto discarded = client_to(port[Serve::Discard]);
  auto sourced = client_to(port[Serve::TrellinSource]);
  ondrix::proxy::freedom::Handler direct{ondrix::proxy::freedom::Config{}};
  direct.Init(nullptr, nullptr);
  Dialer dialer;
  const net::Destination to_sink = net::TCPDestination(net::LocalHostIP(), net::Port(port[Serve::Sink]));
  const net::Destination to_source = net::TCPDestination(net::LocalHostIP(), net::Port(port[Serve::Source]));

  struct Path {
    const char* name;
    const char* tag;
    ondrix::proxy::Outbound* out;
    net::Destination target;
    std::vector<double> rate, cpu, server, ratio;
  };
  // Each group's first path is the direct one its ratios are taken against.
  struct Group {
    const char* name;
    bool download;
    std::vector<Path> paths;
  };
  std::vector<Group> groups = {
      {"upload",
       false,
       {{"freedom", "freedom", &direct, to_sink, {}, {}, {}, {}},
        {"trellin, server drops the body", "drop", discarded.get(), to_sink, {}, {}, {}, {}},
        {"trellin, server decrypts the body", "decrypt", decoded.get(), to_sink, {}, {}, {}, {}}}},
      {"download",
       true,
       {{"freedom", "freedom", &direct, to_source, {}, {}, {}, {}},
        {"trellin, server encrypts the body", "trellin", sourced.get(), to_source, {}, {}, {}, {}}}},
  };

  if (!only.empty()) {
    for (auto& g : groups) {
      std::erase_if(g.paths, [&](const Path& p) {
        return &p != g.paths.data() && ("," + only + ",").find(std::string(",") + p.tag + ",") == std::string::npos;
      });
    }
  }

  asio::io_context io;
  auto body = [&]() -> asio::awaitable<void> {
    for (auto& g : groups) {
      for (auto& path : g.paths) co_await Flow(*path.out, dialer, path.target, total / 10, g.download);  // warm up
    }
    const double gb = static_cast<double>(total) / 1e9;
    std::printf("one TCP flow, %lld MB each way, %d rounds, the order of the paths rotating\n",
                static_cast<long long>(megabytes), rounds);
    for (int round = 0; round < rounds; ++round) {
      for (auto& g : groups) {
        std::vector<double> seconds(g.paths.size());
        for (size_t k = 0; k < g.paths.size(); ++k) {
          Path& path = g.paths[(k + static_cast<size_t>(round)) % g.paths.size()];
          double s0 = ProcessCpuSeconds(server_pid);
          Run r = co_await Flow(*path.out, dialer, path.target, total, g.download);
          path.server.push_back((ProcessCpuSeconds(server_pid) - s0) / gb);
          path.rate.push_back(gb * 8 / r.seconds);
          path.cpu.push_back(r.cpu / gb);
          seconds[static_cast<size_t>(&path - g.paths.data())] = r.seconds;
        }
        std::printf("  round %d %s:", round + 1, g.name);
        for (size_t k = 0; k < g.paths.size(); ++k) {
          g.paths[k].ratio.push_back(seconds[0] / seconds[k]);
          std::printf(" %s %.2f Gbit/s (%.3f s/GB)%s", g.paths[k].tag, g.paths[k].rate.back(), g.paths[k].cpu.back(),
                      k + 1 < g.paths.size() ? "," : "\n");
        }
      }
    }
    std::printf(
        "medians (engine loop CPU and server process CPU per GB; ratio of throughput to freedom's in the same "
        "round):\n");
    for (auto& g : groups) {
      for (auto& path : g.paths) {
        std::printf("  %-8s %-34s %6.2f Gbit/s  engine %.3f s/GB  server %.3f s/GB  ratio %.2f\n", g.name, path.name,
                    Median(path.rate), Median(path.cpu), Median(path.server), Median(path.ratio));
      }
    }
    const double seal = CipherSecondsPerGB(total, false), open = CipherSecondsPerGB(total, true);
    std::printf("  cipher alone (AES-128-GCM, 65453-byte chunks, this thread): seal %.3f s/GB, open %.3f s/GB\n", seal,
                open);
    // A flow through the outbound does all the direct path does plus the cipher on the same
    // loop, so its ratio cannot pass direct / (direct + cipher), the direct path taken at its
    // median seconds per GB.
    for (auto& g : groups) {
      const double direct = 8 / Median(g.paths[0].rate);
      const double cipher = g.download ? open : seal;
      std::printf("  %-8s ceiling on one loop: %.2f (direct %.3f s/GB elapsed, cipher %.3f s/GB)\n", g.name,
                  direct / (direct + cipher), direct, cipher);
    }
    Idle mf = co_await IdleBytesPerFlow(direct, dialer, to_sink, idle);
    Idle mt = co_await IdleBytesPerFlow(*decoded, dialer, to_sink, idle, hold);
    std::printf(
        "idle flows (%d each): heap freedom %.0f B/flow, trellin %.0f B/flow (trellin adds %.0f B); pooled buffers "
        "freedom %.2f, trellin %.2f per flow\n",
        idle, mf.heap, mt.heap, mt.heap - mf.heap, mf.buffers, mt.buffers);
  };
  auto fut = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  fut.get();
  kill(server_pid, SIGKILL);
  waitpid(server_pid, nullptr, 0);
}
