// Cost of the engine's entry point on the data path.
//
//   BM_DirectPipe    64 KiB pooled buffers, filled from the same source bytes, written straight
//                    into a request pipe and drained by a coroutine on another thread: the floor.
//   BM_DialedStream  the same bytes written as plain 64 KiB byte spans through the connection
//                    Dial returns (copied into pooled buffers on the way), same drain.
// Run both in one invocation; the figure is DialedStream's rate over DirectPipe's.
#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/common/buf/multi_buffer.h"
#include "engine/dial.h"
#include "engine/features/routing/dispatcher.h"
#include "engine/transport/pipe/pipe.h"

namespace {

namespace asio = boost::asio;
namespace buf = ondrix::common::buf;
namespace pipe = ondrix::transport::pipe;
namespace net = ondrix::common::net;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kChunksPerIteration = 256;  // 16 MiB

// Drains every request into nothing; the response side stays open until the flow closes.
asio::awaitable<void> Drain(std::shared_ptr<pipe::Reader> r, std::promise<void>* done) {
  for (;;) {
    buf::ReadResult rr = co_await r->ReadMultiBuffer();
    buf::ReleaseMulti(rr.mb);
    if (rr.err) break;
  }
  done->set_value();
}

class DrainDispatcher final : public ondrix::features::routing::Dispatcher {
 public:
  DrainDispatcher(asio::any_io_executor ex, std::promise<void>* done) : ex_(std::move(ex)), done_(done) {}
  corvane::Result<ondrix::transport::Link> Dispatch(ondrix::ctx::Context, net::Destination) override {
    auto [req_r, req_w] = pipe::New({pipe::WithSizeLimit(512 * 1024)});
    auto [resp_r, resp_w] = pipe::New();
    resp_w_ = resp_w;
    asio::co_spawn(ex_, Drain(req_r, done_), asio::detached);
    return ondrix::transport::Link{resp_r, req_w};
  }
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }

 private:
  asio::any_io_executor ex_;
  std::promise<void>* done_;
  std::shared_ptr<pipe::Writer> resp_w_;
};

template <class F>
void RunOn(asio::thread_pool& pool, F body) {
  std::promise<void> finished;
  asio::co_spawn(pool, body(), [&](std::exception_ptr) { finished.set_value(); });
  finished.get_future().wait();
}

void BM_DirectPipe(benchmark::State& state) {
  asio::thread_pool pool(2);
  std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
  for (auto _ : state) {
    std::promise<void> drained;
    auto [r, w] = pipe::New({pipe::WithSizeLimit(512 * 1024)});
    asio::co_spawn(pool, Drain(r, &drained), asio::detached);
    RunOn(pool, [&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < kChunksPerIteration; ++i) {
        buf::MultiBuffer mb;
        buf::BufferPtr b = buf::New();
        b->Write(chunk);
        mb.push_back(std::move(b));
        (void)co_await w->WriteMultiBuffer(std::move(mb));
      }
      (void)w->Close();
    });
    drained.get_future().wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk * kChunksPerIteration));
}

void BM_DialedStream(benchmark::State& state) {
  asio::thread_pool pool(2);
  std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
  for (auto _ : state) {
    std::promise<void> drained;
    ondrix::Instance inst;
    (void)inst.AddFeature(std::make_shared<DrainDispatcher>(pool.get_executor(), &drained));
    auto conn = ondrix::Dial(ondrix::ctx::Background(), inst, net::TCPDestination(net::LocalHostIP(), net::Port(80)));
    if (!conn) {
      state.SkipWithError("dial failed");
      return;
    }
    RunOn(pool, [&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < kChunksPerIteration; ++i) (void)co_await (*conn)->Write(chunk);
    });
    (void)(*conn)->Close();
    drained.get_future().wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk * kChunksPerIteration));
}

BENCHMARK(BM_DirectPipe)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DialedStream)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
