// Engine data path benchmarks.
//
//   BM_PipeThroughput   64 KiB buffers through one pipe between coroutines on two threads (GB/s)
//   BM_TcpRelay         loopback TCP relayed socket-to-socket directly, and through a pipe pair
//                       with the engine's Copy on both sides, in the same run; `ratio` is the
//                       piped rate over the direct rate
//   BM_PipeCounting     BM_PipeThroughput's transfer with chunks of the given size, plain and
//                       through the statistics' counting writer (InboundSizeWriter), alternating
//                       round by round; `cost_%` is the counted time over the plain time, minus 1
//   BM_TcpRelayCounted  BM_TcpRelay's piped relay, plain and with the counting writer in front of
//                       the pipe, alternating; `cost_%` as above
// Every benchmark reports heap allocations per MiB moved (operator new is counted process-wide).
#include <algorithm>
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
#include "common/stats/size_writer.h"

#include "common/testing/alloc_counter.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace buf = ondrix::common::buf;
namespace pipe = ondrix::transport::pipe;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMiB = 1 << 20;

// The writer in front of a pipe: the pipe's own, or the statistics' counting writer over it.
std::shared_ptr<buf::LinkWriter> FrontOf(const std::shared_ptr<pipe::Writer>& w, bool counted) {
  if (!counted) return w;
  auto session = std::make_shared<corvane::stats::Session>(std::vector<std::string>{"bench"}, "tcp", "", "", "");
  return std::make_shared<corvane::stats::InboundSizeWriter>(w, session);
}

// Moves `bytes` through one pipe in chunks of `chunk` bytes: a writer coroutine on one thread, a
// reader on another.
double PipeTransfer(std::int64_t bytes, std::int32_t chunk = buf::Size, bool counted = false) {
  asio::io_context writer_io, reader_io;
  auto [r, pw] = pipe::New({pipe::WithSizeLimit(512 * 1024)});
  std::shared_ptr<buf::LinkWriter> w = FrontOf(pw, counted);
  std::promise<void> done;
  auto t0 = Clock::now();
  asio::co_spawn(
      writer_io,
      [w, pw = pw, bytes, chunk]() -> asio::awaitable<void> {
        for (std::int64_t sent = 0; sent < bytes; sent += chunk) {
          buf::MultiBuffer mb;
          buf::BufferPtr b = buf::New();
          b->Extend(chunk);
          mb.push_back(std::move(b));
          if (!co_await w->WriteMultiBuffer(std::move(mb))) co_return;
        }
        (void)pw->Close();
      },
      asio::detached);
  asio::co_spawn(
      reader_io,
      [r = r, &done]() -> asio::awaitable<void> {
        for (;;) {
          buf::ReadResult got = co_await r->ReadMultiBuffer();
          benchmark::DoNotOptimize(got.mb.data());
          if (got.err) break;
        }
        done.set_value();
      },
      asio::detached);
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
    auto a0 = corvane::testkit::ProcessAllocationCount();
    double s = PipeTransfer(bytes);
    allocs += corvane::testkit::ProcessAllocationCount() - a0;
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
  std::shared_ptr<buf::LinkWriter> front;  // the pipe's writer, or the counting writer over it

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
  double Run(std::int64_t bytes, bool piped, bool counted = false) {
    std::promise<void> done;
    auto t0 = Clock::now();
    asio::co_spawn(
        asio::make_strand(pool),
        [this, bytes]() -> asio::awaitable<void> {
          static std::array<char, 65536> block{};
          for (std::int64_t sent = 0; sent < bytes; sent += block.size()) {
            co_await asio::async_write(src_out, asio::buffer(block), asio::use_awaitable);
          }
          src_out.shutdown(tcp::socket::shutdown_send);
        },
        asio::detached);
    asio::co_spawn(
        asio::make_strand(pool),
        [this, &done]() -> asio::awaitable<void> {
          static std::array<char, 65536> sink{};
          boost::system::error_code ec;
          for (;;) {
            co_await sink_in.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
          }
          done.set_value();
        },
        asio::detached);
    if (piped) {
      auto [r, w] = pipe::New({pipe::WithSizeLimit(512 * 1024)});
      front = FrontOf(w, counted);
      asio::co_spawn(
          asio::make_strand(pool),
          [this, w = w]() -> asio::awaitable<void> {
            // The relay's sockets outlive the copy: borrowed, not shared.
            auto in = std::make_shared<buf::StreamSocket<tcp::socket>>(
                std::shared_ptr<tcp::socket>(std::shared_ptr<void>(), &relay_in));
            auto reader = buf::NewReader(in);
            (void)co_await buf::Copy(*reader, *front);
            (void)w->Close();
          },
          asio::detached);
      asio::co_spawn(
          asio::make_strand(pool),
          [this, r = r]() -> asio::awaitable<void> {
            auto out = std::make_shared<buf::StreamSocket<tcp::socket>>(
                std::shared_ptr<tcp::socket>(std::shared_ptr<void>(), &relay_out));
            auto writer = buf::NewWriter(out);
            (void)co_await buf::Copy(*r, *writer);
            relay_out.shutdown(tcp::socket::shutdown_send);
          },
          asio::detached);
    } else {
      asio::co_spawn(
          asio::make_strand(pool),
          [this]() -> asio::awaitable<void> {
            static std::array<char, 65536> data{};
            boost::system::error_code ec;
            for (;;) {
              std::size_t n =
                  co_await relay_in.async_read_some(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
              if (ec) break;
              co_await asio::async_write(relay_out, asio::buffer(data.data(), n), asio::use_awaitable);
            }
            relay_out.shutdown(tcp::socket::shutdown_send);
          },
          asio::detached);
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
      auto a0 = corvane::testkit::ProcessAllocationCount();
      direct += rel.Run(bytes, false);
      allocs_direct += corvane::testkit::ProcessAllocationCount() - a0;
    }
    {
      Relay rel;
      auto a0 = corvane::testkit::ProcessAllocationCount();
      double s = rel.Run(bytes, true);
      allocs_piped += corvane::testkit::ProcessAllocationCount() - a0;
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

// Rounds of `transfer(false)` and `transfer(true)` (seconds for `bytes`) alternate so that neither
// gets the warmer machine. cost_% comes from the totals, cost_median_% from the median of the
// per-round ratios, which a noisy neighbour in one round does not move.
template <class Transfer>
void AlternateCounting(benchmark::State& state, std::int64_t bytes, Transfer transfer) {
  double plain = 0, counted = 0;
  std::int64_t moved = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    double p = transfer(false);
    double s = transfer(true);
    plain += p;
    counted += s;
    ratios.push_back(s / p);
    state.SetIterationTime(s);
    moved += bytes;
  }
  std::sort(ratios.begin(), ratios.end());
  state.SetBytesProcessed(moved);
  state.counters["plain_GB/s"] = static_cast<double>(moved) / plain / 1e9;
  state.counters["counted_GB/s"] = static_cast<double>(moved) / counted / 1e9;
  state.counters["cost_%"] = (counted / plain - 1) * 100;
  state.counters["cost_median_%"] = ratios.empty() ? 0 : (ratios[ratios.size() / 2] - 1) * 100;
}

// One writer's cost per chunk on one thread, without a pipe or a wake in the way: a sink that
// only releases, and the same sink behind the counting writer.
class ReleasingSink : public buf::LinkWriter {
 public:
  asio::awaitable<corvane::Result<void>> WriteMultiBuffer(buf::MultiBuffer) override { co_return corvane::Ok(); }
  asio::awaitable<corvane::Result<void>> WritePacket(buf::BufferPtr, std::optional<buf::UDPAddr>) override {
    co_return corvane::Ok();
  }
};

// Blocks of writes to the bare sink and through the counting writer alternate in one loop, so
// both see the same warm caches and pool; the figure is the difference per chunk.
void BM_CountingWriterPerChunk(benchmark::State& state) {
  constexpr int kBlock = 4096;
  auto sink = std::make_shared<ReleasingSink>();
  auto session = std::make_shared<corvane::stats::Session>(std::vector<std::string>{"bench"}, "tcp", "", "", "");
  std::shared_ptr<buf::LinkWriter> counted = std::make_shared<corvane::stats::InboundSizeWriter>(sink, session);
  double plain_ns = 0, counted_ns = 0;
  std::int64_t blocks = 0;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto block = [](buf::LinkWriter& w) -> asio::awaitable<double> {
          auto t0 = Clock::now();
          for (int i = 0; i < kBlock; ++i) {
            buf::MultiBuffer mb;
            buf::BufferPtr b = buf::New();  // the sink gives it straight back to the pool
            b->Extend(1024);
            mb.push_back(std::move(b));
            (void)co_await w.WriteMultiBuffer(std::move(mb));
          }
          co_return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        };
        for (auto _ : state) {
          plain_ns += co_await block(*sink);
          counted_ns += co_await block(*counted);
          ++blocks;
        }
      },
      asio::detached);
  io.run();
  const double chunks = static_cast<double>(blocks) * kBlock;
  state.counters["plain_ns/chunk"] = plain_ns / chunks;
  state.counters["counted_ns/chunk"] = counted_ns / chunks;
  state.counters["added_ns/chunk"] = (counted_ns - plain_ns) / chunks;
}
BENCHMARK(BM_CountingWriterPerChunk);

// Plain and counted rounds alternate so that neither gets the warmer machine.
void BM_PipeCounting(benchmark::State& state) {
  const auto chunk = static_cast<std::int32_t>(state.range(0));
  const std::int64_t bytes = chunk >= 16384 ? 1024 * kMiB : 128 * kMiB;
  PipeTransfer(bytes / 8, chunk, true);
  AlternateCounting(state, bytes, [&](bool counted) { return PipeTransfer(bytes, chunk, counted); });
}
BENCHMARK(BM_PipeCounting)
    ->Arg(1024)
    ->Arg(16384)
    ->Arg(buf::Size)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

void BM_TcpRelayCounted(benchmark::State& state) {
  const std::int64_t bytes = 512 * kMiB;
  {
    Relay warm;
    warm.Run(32 * kMiB, true, true);
  }
  // A fresh connection pair per round and variant.
  AlternateCounting(state, bytes, [&](bool counted) { return Relay().Run(bytes, true, counted); });
}
BENCHMARK(BM_TcpRelayCounted)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(6);

}  // namespace

BENCHMARK_MAIN();
