// Engine data path benchmarks.
//
//   BM_PipeThroughput   64 KiB buffers through one pipe between coroutines on two threads (GB/s)
//   BM_TcpRelay         loopback TCP relayed socket-to-socket directly, and through a pipe pair
//                       with the engine's Copy on both sides, in the same run; `ratio` is the
//                       piped rate over the direct rate
// Every benchmark reports heap allocations per MiB moved (operator new is counted process-wide).
#include <atomic>
#include <chrono>
#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/common/buf/asio_stream.h"
#include "engine/common/buf/copy.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/transport/pipe/pipe.h"

#include "bench/engine_pipe/alloc_counter.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace buf = ondrix::common::buf;
namespace pipe = ondrix::transport::pipe;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMiB = 1 << 20;

// Moves `bytes` through one pipe: a writer coroutine on one thread, a reader on another.
double PipeTransfer(std::int64_t bytes) {
  asio::io_context writer_io, reader_io;
  auto [r, w] = pipe::New({pipe::WithSizeLimit(512 * 1024)});
  std::promise<void> done;
  auto t0 = Clock::now();
  asio::co_spawn(writer_io, [w = w, bytes]() -> asio::awaitable<void> {
    for (std::int64_t sent = 0; sent < bytes; sent += buf::Size) {
      buf::MultiBuffer mb;
      buf::BufferPtr b = buf::New();
      b->Extend(buf::Size);
      mb.push_back(std::move(b));
      if (!co_await w->WriteMultiBuffer(std::move(mb))) co_return;
    }
    (void)w->Close();
  }, asio::detached);
  asio::co_spawn(reader_io, [r = r, &done]() -> asio::awaitable<void> {
    for (;;) {
      buf::ReadResult got = co_await r->ReadMultiBuffer();
      benchmark::DoNotOptimize(got.mb.data());
      if (got.err) break;
    }
    done.set_value();
  }, asio::detached);
  std::thread a([&] { writer_io.run(); });
  std::thread b([&] { reader_io.run(); });
  done.get_future().wait();
  auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
  a.join();
  b.join();
  return secs;
}

void BM_PipeThroughput(benchmark::State& state) {
  const std::int64_t bytes = 1024 * kMiB;
  PipeTransfer(64 * kMiB);  // warm the pools
  double secs = 0;
  std::int64_t moved = 0, allocs = 0;
  for (auto _ : state) {
    auto a0 = AllocCount();
    double s = PipeTransfer(bytes);
    allocs += AllocCount() - a0;
    secs += s;
    moved += bytes;
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(moved);
  state.counters["GB/s"] = static_cast<double>(moved) / secs / 1e9;
  state.counters["allocs/MiB"] = static_cast<double>(allocs) / static_cast<double>(moved / kMiB);
}
BENCHMARK(BM_PipeThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// Source -> [relay] -> sink over loopback TCP. The relay is either a plain read/write loop or the
// engine's path: Copy(socket -> pipe) on one coroutine and Copy(pipe -> socket) on another.
struct Relay {
  asio::thread_pool pool{4};
  tcp::socket src_out{pool}, relay_in{pool}, relay_out{pool}, sink_in{pool};

  Relay() {
    Connect(src_out, relay_in);
    Connect(relay_out, sink_in);
  }
  ~Relay() { pool.join(); }

  void Connect(tcp::socket& client, tcp::socket& server) {
    tcp::acceptor acc(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acc.local_endpoint());
    acc.accept(server);
  }

  // Runs one transfer of `bytes`, returns its duration in seconds.
  double Run(std::int64_t bytes, bool piped) {
    std::promise<void> done;
    auto t0 = Clock::now();
    asio::co_spawn(asio::make_strand(pool), [this, bytes]() -> asio::awaitable<void> {
      static std::array<char, 65536> block{};
      for (std::int64_t sent = 0; sent < bytes; sent += block.size()) {
        co_await asio::async_write(src_out, asio::buffer(block), asio::use_awaitable);
      }
      src_out.shutdown(tcp::socket::shutdown_send);
    }, asio::detached);
    asio::co_spawn(asio::make_strand(pool), [this, &done]() -> asio::awaitable<void> {
      static std::array<char, 65536> sink{};
      boost::system::error_code ec;
      for (;;) {
        co_await sink_in.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      done.set_value();
    }, asio::detached);
    if (piped) {
      auto [r, w] = pipe::New({pipe::WithSizeLimit(512 * 1024)});
      asio::co_spawn(asio::make_strand(pool), [this, w = w]() -> asio::awaitable<void> {
        // The relay's sockets outlive the copy: borrowed, not shared.
        auto in = std::make_shared<buf::StreamSocket<tcp::socket>>(std::shared_ptr<tcp::socket>(std::shared_ptr<void>(), &relay_in));
        auto reader = buf::NewReader(in);
        (void)co_await buf::Copy(*reader, *w);
        (void)w->Close();
      }, asio::detached);
      asio::co_spawn(asio::make_strand(pool), [this, r = r]() -> asio::awaitable<void> {
        auto out = std::make_shared<buf::StreamSocket<tcp::socket>>(std::shared_ptr<tcp::socket>(std::shared_ptr<void>(), &relay_out));
        auto writer = buf::NewWriter(out);
        (void)co_await buf::Copy(*r, *writer);
        relay_out.shutdown(tcp::socket::shutdown_send);
      }, asio::detached);
    } else {
      asio::co_spawn(asio::make_strand(pool), [this]() -> asio::awaitable<void> {
        static std::array<char, 65536> data{};
        boost::system::error_code ec;
        for (;;) {
          std::size_t n = co_await relay_in.async_read_some(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          co_await asio::async_write(relay_out, asio::buffer(data.data(), n), asio::use_awaitable);
        }
        relay_out.shutdown(tcp::socket::shutdown_send);
      }, asio::detached);
    }
    done.get_future().wait();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

void BM_TcpRelay(benchmark::State& state) {
  const std::int64_t bytes = 512 * kMiB;
  double direct = 0, piped = 0;
  std::int64_t moved = 0, allocs_direct = 0, allocs_piped = 0;
  {
    Relay warm;
    warm.Run(32 * kMiB, true);
  }
  for (auto _ : state) {
    // A fresh connection pair per variant and round, alternating, so neither gets a warmer
    // socket buffer.
    {
      Relay rel;
      auto a0 = AllocCount();
      direct += rel.Run(bytes, false);
      allocs_direct += AllocCount() - a0;
    }
    {
      Relay rel;
      auto a0 = AllocCount();
      double s = rel.Run(bytes, true);
      allocs_piped += AllocCount() - a0;
      piped += s;
      state.SetIterationTime(s);
    }
    moved += bytes;
  }
  state.SetBytesProcessed(moved);
  state.counters["direct_GB/s"] = static_cast<double>(moved) / direct / 1e9;
  state.counters["piped_GB/s"] = static_cast<double>(moved) / piped / 1e9;
  state.counters["ratio"] = direct / piped;
  state.counters["direct_allocs/MiB"] = static_cast<double>(allocs_direct) / static_cast<double>(moved / kMiB);
  state.counters["piped_allocs/MiB"] = static_cast<double>(allocs_piped) / static_cast<double>(moved / kMiB);
}
BENCHMARK(BM_TcpRelay)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
