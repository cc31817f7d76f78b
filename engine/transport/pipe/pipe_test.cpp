#include "engine/transport/pipe/pipe.h"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/common/buf/asio_stream.h"
#include "engine/common/buf/copy.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/buf/test_util.h"
#include "engine/common/ctx/spawn.h"
#include "engine/common/signal/activity_timer.h"

namespace ondrix::transport::pipe {
namespace {

using namespace std::chrono_literals;
using buf::BufferPtr;
using buf::MultiBuffer;
using buf::testing::RunSync;

MultiBuffer Text(std::string_view s) {
  MultiBuffer mb;
  buf::MergeBytes(mb, std::as_bytes(std::span(s)));
  return mb;
}

BufferPtr Packet(std::string_view s) {
  BufferPtr b = buf::New();
  b->WriteString(s);
  return b;
}

// Checks that every buffer and pipe a test created is gone when it ends.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buffers_ = buf::LiveBuffers();
    pipes_ = LivePipes();
  }
  void TearDown() override {
    EXPECT_EQ(buf::LiveBuffers(), buffers_) << "buffers leaked";
    EXPECT_EQ(LivePipes(), pipes_) << "pipes leaked";
  }
  std::int64_t buffers_ = 0, pipes_ = 0;
};

// One io_context driven step by step: a coroutine that is still waiting after the context ran
// out of ready work is blocked.
struct Loop {
  asio::io_context io;
  void Settle() {
    io.restart();
    io.poll();
  }
  template <class F>
  void Start(F f) {
    asio::co_spawn(io, std::move(f), asio::detached);
  }
};

TEST_F(PipeTest, SizeLimitZeroBlocksOnceDataWaitsOrDropsWithDiscard) {
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discard" : "block");
    Loop loop;
    auto [r, w] = discard ? New({WithSizeLimit(0), DiscardOverflow()}) : New({WithSizeLimit(0)});
    bool first = false, second = false;
    loop.Start([&, w = w]() -> asio::awaitable<void> {
      first = (co_await w->WriteMultiBuffer(Text("a"))).has_value();   // empty pipe: accepted
      second = (co_await w->WriteMultiBuffer(Text("b"))).has_value();  // holds 1 byte > limit 0
    });
    loop.Settle();
    EXPECT_TRUE(first);
    EXPECT_EQ(second, discard);  // dropped at once, or still waiting

    buf::ReadResult got = RunSync(r->ReadMultiBuffer());
    EXPECT_EQ(buf::String(got.mb), "a");
    loop.Settle();  // the reader made room: a waiting writer goes on
    EXPECT_TRUE(second);
    ASSERT_TRUE(w->Close());
    loop.Settle();
    buf::ReadResult rest = RunSync(r->ReadMultiBuffer());
    EXPECT_EQ(buf::String(rest.mb), discard ? "" : "b");
  }
}

TEST_F(PipeTest, ClosedPipeDrainsThenEndsWhileInterruptDropsEverything) {
  {
    auto [r, w] = New();
    ASSERT_TRUE(RunSync(w->WriteMultiBuffer(Text("ab"))));
    ASSERT_TRUE(RunSync(w->WriteMultiBuffer(Text("cd"))));  // merged behind the first
    ASSERT_TRUE(w->Close());
    ASSERT_TRUE(w->Close());  // twice does nothing
    auto late = RunSync(w->WriteMultiBuffer(Text("late")));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(ErrClosedPipe()));
    buf::ReadResult got = RunSync(r->ReadMultiBuffer());
    EXPECT_EQ(buf::String(got.mb), "abcd");
    EXPECT_FALSE(got.err);
    buf::ReadResult end = RunSync(r->ReadMultiBuffer());
    ASSERT_TRUE(end.err);
    EXPECT_TRUE(end.err->is(buf::ErrEOF()));
  }
  {
    auto [r, w] = New();
    auto before = buf::LiveBuffers();
    ASSERT_TRUE(RunSync(w->WriteMultiBuffer(Text("waiting"))));
    EXPECT_EQ(buf::LiveBuffers(), before + 1);
    r->Interrupt();                         // from the reading side: the whole pipe
    EXPECT_EQ(buf::LiveBuffers(), before);  // waiting data released at once
    buf::ReadResult got = RunSync(r->ReadMultiBuffer());
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(got.err->is(ErrClosedPipe()));
    auto wr = RunSync(w->WriteMultiBuffer(Text("x")));
    ASSERT_FALSE(wr);
    EXPECT_TRUE(wr.error().is(ErrClosedPipe()));
    ASSERT_TRUE(w->Close());  // closing an interrupted pipe keeps it interrupted
    EXPECT_TRUE(RunSync(r->ReadPacket()).err->is(ErrClosedPipe()));
  }
}

TEST_F(PipeTest, CloseWakesAWaitingReader) {
  Loop loop;
  auto [r, w] = New();
  std::optional<buf::ReadResult> got;
  loop.Start([&, r = r]() -> asio::awaitable<void> { got = co_await r->ReadMultiBuffer(); });
  loop.Settle();
  EXPECT_FALSE(got);
  ASSERT_TRUE(w->Close());
  loop.Settle();
  ASSERT_TRUE(got && got->err);
  EXPECT_TRUE(got->err->is(buf::ErrEOF()));
}

TEST_F(PipeTest, TimeoutReadReturnsErrorOrTheDataThatCameFirst) {
  asio::io_context io;
  auto [r, w] = New();
  std::optional<buf::ReadResult> empty, data;
  auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  asio::co_spawn(
      io,
      [&, r = r, w = w]() -> asio::awaitable<void> {
        empty = co_await r->ReadMultiBufferTimeout(30ms);
        waited = std::chrono::steady_clock::now() - t0;
        // Data written before the time-out is returned instead of the error.
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer later(ex, 10ms);
        later.async_wait([w = w, ex](auto) {
          asio::co_spawn(
              ex, [w]() -> asio::awaitable<void> { (void)co_await w->WriteMultiBuffer(Text("in time")); },
              asio::detached);
        });
        data = co_await r->ReadMultiBufferTimeout(10s);
      },
      asio::detached);
  io.run_for(20s);
  ASSERT_TRUE(empty && empty->err);
  EXPECT_TRUE(empty->err->is(buf::ErrReadTimeout()));
  EXPECT_EQ(empty->err->text(), "IO timeout");
  EXPECT_GE(waited, 30ms);
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->err);
  EXPECT_EQ(buf::String(data->mb), "in time");
}

TEST_F(PipeTest, ThirtyThirdPacketBlocksOrIsDropped) {
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discard" : "block");
    Loop loop;
    auto [r, w] = discard ? New({DiscardOverflow()}) : New();
    int written = 0;
    loop.Start([&, w = w]() -> asio::awaitable<void> {
      for (int i = 0; i < 33; ++i) {
        if (!co_await w->WritePacket(Packet("p" + std::to_string(i)), buf::UDPAddr())) co_return;
        ++written;
      }
    });
    loop.Settle();
    EXPECT_EQ(written, discard ? 33 : 32);
    buf::PacketResult first = RunSync(r->ReadPacket());
    ASSERT_TRUE(first.buffer);
    EXPECT_EQ(first.buffer->String(), "p0");
    ASSERT_TRUE(first.addr);
    loop.Settle();
    EXPECT_EQ(written, 33);
    ASSERT_TRUE(w->Close());
    int drained = 1;
    std::string last;
    for (;;) {
      buf::PacketResult p = RunSync(r->ReadPacket());
      if (p.err) {
        EXPECT_TRUE(p.err->is(buf::ErrEOF()));
        break;
      }
      last = p.buffer->String();
      ++drained;
    }
    EXPECT_EQ(drained, discard ? 32 : 33);
    EXPECT_EQ(last, discard ? "p31" : "p32");
  }
}

// Cancelling the flow's context ends a reader and a writer that are waiting on the pipe.
TEST_F(PipeTest, ContextCancellationEndsWaits) {
  asio::io_context io;
  auto [r, w] = New({WithSizeLimit(0)});
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  ASSERT_TRUE(RunSync(w->WriteMultiBuffer(Text("full"))));
  std::atomic<int> ended = 0;
  auto blocked_writer = [w = w]() -> asio::awaitable<void> { (void)co_await w->WriteMultiBuffer(Text("more")); };
  auto [r2, w2] = New();
  auto blocked_reader = [r2 = r2]() -> asio::awaitable<void> { (void)co_await r2->ReadMultiBuffer(); };
  ctx::Spawn(c, asio::make_strand(io), blocked_writer(), [&](std::exception_ptr) { ++ended; });
  ctx::Spawn(c, asio::make_strand(io), blocked_reader(), [&](std::exception_ptr) { ++ended; });
  std::thread runner([&] { io.run_for(10s); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended.load(), 0);
  cancel();
  runner.join();
  EXPECT_EQ(ended.load(), 2);
  r->Interrupt();
}

// A packet reader that is waiting when the pipe closes gets the closed-pipe error; one that comes
// to an already closed, empty pipe gets end of file.
TEST_F(PipeTest, ReadPacketWaitingWhenThePipeClosesGetsClosedPipe) {
  Loop loop;
  auto [r, w] = New();
  std::optional<buf::PacketResult> got;
  loop.Start([&, r = r]() -> asio::awaitable<void> { got = co_await r->ReadPacket(); });
  loop.Settle();
  ASSERT_FALSE(got);
  ASSERT_TRUE(w->Close());
  loop.Settle();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->err);
  EXPECT_TRUE(got->err->is(ErrClosedPipe())) << got->err->text();
  auto later = RunSync(r->ReadPacket());
  ASSERT_TRUE(later.err);
  EXPECT_TRUE(later.err->is(buf::ErrEOF()));
}

// Dropping an end closes it: a reader whose writer is gone drains what is waiting and then gets
// end of file; a writer whose reader is gone gets the closed-pipe error.
TEST_F(PipeTest, DroppingAnEndClosesIt) {
  {
    Loop loop;
    auto [r, w] = New();
    ASSERT_TRUE(RunSync(w->WriteMultiBuffer(Text("last words"))));
    std::vector<buf::ReadResult> got;
    loop.Start([&, r = r]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) got.push_back(co_await r->ReadMultiBuffer());
    });
    loop.Settle();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(buf::String(got[0].mb), "last words");
    w.reset();  // never closed, only dropped
    loop.Settle();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[1].err);
    EXPECT_TRUE(got[1].err->is(buf::ErrEOF()));
  }
  {
    Loop loop;
    auto [r, w] = New({WithSizeLimit(0)});
    ASSERT_TRUE(RunSync(w->WriteMultiBuffer(Text("full"))));
    std::optional<Result<void>> blocked;
    loop.Start([&, w = w]() -> asio::awaitable<void> { blocked = co_await w->WriteMultiBuffer(Text("more")); });
    loop.Settle();
    ASSERT_FALSE(blocked);
    r.reset();
    loop.Settle();
    ASSERT_TRUE(blocked);
    ASSERT_FALSE(*blocked);
    EXPECT_TRUE(blocked->error().is(ErrClosedPipe()));
  }
}

// The UDP hand-off from inside a stack callback: queued, refused when full, or dropped when the
// pipe discards overflow; never a wait.
TEST_F(PipeTest, TryWritePacketNeverSuspends) {
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discard" : "refuse");
    auto [r, w] = discard ? New({DiscardOverflow()}) : New();
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(w->TryWritePacket(Packet("p" + std::to_string(i)), std::nullopt));
    auto full = w->TryWritePacket(Packet("p32"), std::nullopt);
    if (discard) {
      EXPECT_TRUE(full);
    } else {
      ASSERT_FALSE(full);
      EXPECT_TRUE(full.error().is(ErrPipeFull()));
    }
    buf::PacketResult first = RunSync(r->ReadPacket());
    EXPECT_EQ(first.buffer->String(), "p0");
    ASSERT_TRUE(w->TryWritePacket(Packet("again"), buf::UDPAddr(asio::ip::make_address("192.0.2.1"), 53)));
    ASSERT_TRUE(w->Close());
    auto closed = w->TryWritePacket(Packet("late"), std::nullopt);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().is(ErrClosedPipe()));
    r->Interrupt();
  }
}

// The stream read and write that never wait: each is done at once or leaves everything as it was.
// A write beyond the limit is refused (or dropped with DiscardOverflow), and a waiting reader wakes.
TEST_F(PipeTest, TryReadAndTryWriteNeverSuspend) {
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discard" : "refuse");
    Loop loop;
    auto [r, w] = discard ? New({WithSizeLimit(0), DiscardOverflow()}) : New({WithSizeLimit(0)});
    buf::ReadResult none;
    EXPECT_FALSE(r->TryReadMultiBuffer(none));  // nothing waits
    EXPECT_TRUE(buf::IsEmpty(none.mb));
    EXPECT_FALSE(none.err);

    std::string woken;
    loop.Start([&, r = r]() -> asio::awaitable<void> { woken = buf::String((co_await r->ReadMultiBuffer()).mb); });
    loop.Settle();
    MultiBuffer first = Text("first");
    auto put = w->TryWriteMultiBuffer(first);
    ASSERT_TRUE(put && *put);
    EXPECT_TRUE(first.empty());
    loop.Settle();
    EXPECT_EQ(woken, "first");  // the parked reader took it

    MultiBuffer a = Text("a"), b = Text("b");
    ASSERT_TRUE(w->TryWriteMultiBuffer(a).value());  // an empty pipe takes any amount
    auto over = w->TryWriteMultiBuffer(b);           // 1 byte waits, limit 0
    if (discard) {
      ASSERT_TRUE(over && *over);
      EXPECT_TRUE(b.empty());
    } else {
      EXPECT_FALSE(over);
      EXPECT_EQ(buf::String(b), "b");  // left to the caller
      buf::ReleaseMulti(b);
    }
    buf::ReadResult got;
    ASSERT_TRUE(r->TryReadMultiBuffer(got));
    EXPECT_EQ(buf::String(got.mb), "a");
    EXPECT_FALSE(got.err);
    buf::ReleaseMulti(got.mb);

    MultiBuffer tail = Text("tail");
    ASSERT_TRUE(w->TryWriteMultiBuffer(tail).value());
    ASSERT_TRUE(w->Close());
    MultiBuffer late = Text("late");
    auto closed = w->TryWriteMultiBuffer(late);
    ASSERT_TRUE(closed);
    ASSERT_FALSE(*closed);
    EXPECT_TRUE(closed->error().is(ErrClosedPipe()));
    buf::ReadResult drained, end;
    ASSERT_TRUE(r->TryReadMultiBuffer(drained));  // what waited, then the end
    EXPECT_EQ(buf::String(drained.mb), "tail");
    buf::ReleaseMulti(drained.mb);
    ASSERT_TRUE(r->TryReadMultiBuffer(end));
    ASSERT_TRUE(end.err);
    EXPECT_TRUE(end.err->is(buf::ErrEOF()));
    r->Interrupt();
    buf::ReadResult gone;
    ASSERT_TRUE(r->TryReadMultiBuffer(gone));
    ASSERT_TRUE(gone.err);
    EXPECT_TRUE(gone.err->is(ErrClosedPipe()));
  }
}

// After its context is cancelled (here by an idle time-out), a coroutine's every wait returns the
// cancellation as an error value: the first, and each later one, without waiting and without
// throwing; so the cleanup after its waits runs.
TEST_F(PipeTest, EveryWaitAfterCancellationReturnsTheErrorAndCleanupRuns) {
  corvane::exec::Loop loop("flow");
  loop.Start();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto [r, w] = New({WithSizeLimit(0)});
  ASSERT_TRUE(RunSync(w->WriteMultiBuffer(Text("full"))));
  auto [r2, w2] = New();
  std::promise<void> cleanedUp;
  std::vector<std::string> errors;
  auto timer = common::signal::CancelAfterInactivity(c, loop.executor(), cancel, 30ms);
  auto flow = [&, r2 = r2, w = w]() -> asio::awaitable<void> {
    buf::ReadResult first = co_await r2->ReadMultiBuffer();  // ended by the idle time-out
    if (first.err) errors.push_back(first.err->text());
    buf::PacketResult second = co_await r2->ReadPacket();
    if (second.err) errors.push_back(second.err->text());
    Result<void> third = co_await w->WriteMultiBuffer(Text("more"));
    if (!third) errors.push_back(third.error().text());
    cleanedUp.set_value();
  };
  std::atomic<bool> threw = false;
  ctx::Spawn(c, loop.executor(), flow(), [&](std::exception_ptr e) { threw = e != nullptr; });
  auto done = cleanedUp.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  loop.Stop();
  EXPECT_FALSE(threw);
  EXPECT_EQ(errors, (std::vector<std::string>(3, "context canceled")));
  r->Interrupt();
}

TEST_F(PipeTest, OptionsFromContext) {
  struct Case {
    std::optional<std::int32_t> policy;
    Settings want;
  } cases[] = {{-1, {-1, false}},
               {0, {0, false}},
               {4096, {4096, false}},
               {std::nullopt, {features::policy::DefaultBufferSize(), false}}};
  for (const auto& c : cases) {
    ctx::Context cx;
    if (c.policy) cx = ContextWithBufferPolicy(cx, features::policy::Buffer{*c.policy});
    Settings s;
    s.limit = 12345;
    OptionsFromContext(cx).Apply(s);
    EXPECT_EQ(s.limit, c.want.limit);
  }
  Settings s;
  for (const auto& o : {WithSizeLimit(10), DiscardOverflow(), WithoutSizeLimit()}) o.Apply(s);
  EXPECT_EQ(s.limit, -1);  // the later option wins
  EXPECT_TRUE(s.discardOverflow);
}

// Two pipes between coroutines on different threads: every byte arrives in order, under a size
// limit that keeps the writer waiting, while the request pipe is copied into the response pipe.
TEST_F(PipeTest, CopyThroughPipesAcrossThreads) {
  asio::thread_pool pool(4);
  auto [reqR, reqW] = New({WithSizeLimit(16 * 1024)});
  auto [respR, respW] = New({WithSizeLimit(16 * 1024)});
  constexpr int kChunks = 500;
  std::atomic<bool> wrote = false, copied = false;
  std::atomic<std::int64_t> received = 0;
  std::atomic<bool> in_order = true;

  asio::co_spawn(
      asio::make_strand(pool),
      [&, w = reqW]() -> asio::awaitable<void> {
        for (int i = 0; i < kChunks; ++i) {
          MultiBuffer mb;
          BufferPtr b = buf::New();
          std::byte fill{static_cast<unsigned char>(i)};
          auto region = b->Extend(1000 + i);
          std::fill(region.begin(), region.end(), fill);
          mb.push_back(std::move(b));
          if (!co_await w->WriteMultiBuffer(std::move(mb))) co_return;
        }
        (void)w->Close();
        wrote = true;
      },
      asio::detached);
  asio::co_spawn(
      asio::make_strand(pool),
      [&, r = reqR, w = respW]() -> asio::awaitable<void> {
        auto res = co_await buf::Copy(*r, *w);
        copied = res.has_value();
        (void)w->Close();
      },
      asio::detached);
  std::promise<void> finished;
  asio::co_spawn(
      asio::make_strand(pool),
      [&, r = respR]() -> asio::awaitable<void> {
        int chunk = 0, left = 1000;
        for (;;) {
          buf::ReadResult got = co_await r->ReadMultiBuffer();
          for (auto& b : got.mb) {
            for (std::byte x : b->Bytes()) {
              if (x != std::byte{static_cast<unsigned char>(chunk)}) in_order = false;
              if (--left == 0) {
                ++chunk;
                left = 1000 + chunk;
              }
            }
            received += b->Len();
          }
          if (got.err) break;
        }
        finished.set_value();
      },
      asio::detached);
  finished.get_future().wait();
  pool.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(copied);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received.load(), std::int64_t{kChunks} * 1000 + std::int64_t{kChunks} * (kChunks - 1) / 2);
}

// Interrupting from a third thread while both sides are busy ends both without leaks or races.
TEST_F(PipeTest, InterruptDuringTransfer) {
  asio::thread_pool pool(3);
  auto [r, w] = New({WithSizeLimit(4096)});
  std::atomic<int> ended = 0;
  asio::co_spawn(
      asio::make_strand(pool),
      [&, w = w]() -> asio::awaitable<void> {
        while (co_await w->WriteMultiBuffer(Text(std::string(3000, 'x')))) {
        }
        ++ended;
      },
      asio::detached);
  asio::co_spawn(
      asio::make_strand(pool),
      [&, r = r]() -> asio::awaitable<void> {
        for (;;) {
          buf::ReadResult got = co_await r->ReadMultiBuffer();
          if (got.err) break;
        }
        ++ended;
      },
      asio::detached);
  std::this_thread::sleep_for(30ms);
  w->Interrupt();
  pool.join();
  EXPECT_EQ(ended.load(), 2);
}

// A real relay: loopback TCP into a pipe with Copy on one coroutine, and out of the pipe into a
// second TCP connection on another; the sink sees every byte in order, then end of stream.
TEST_F(PipeTest, RelaysTcpOverLoopbackThroughAPipe) {
  using tcp = asio::ip::tcp;
  asio::thread_pool pool(3);
  auto connect = [&](tcp::socket& client, tcp::socket& server) {
    tcp::acceptor acc(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acc.local_endpoint());
    acc.accept(server);
  };
  tcp::socket src(pool), relay_in(pool), relay_out(pool), sink(pool);
  connect(src, relay_in);
  connect(relay_out, sink);
  auto [r, w] = New({WithSizeLimit(64 * 1024)});

  std::string sent(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 % 251);
  std::atomic<bool> in_ok = false, out_ok = false;
  asio::co_spawn(
      asio::make_strand(pool),
      [&, w = w]() -> asio::awaitable<void> {
        // The relay's sockets outlive the copy: borrowed, not shared.
        auto in = std::make_shared<buf::StreamSocket<tcp::socket>>(
            std::shared_ptr<tcp::socket>(std::shared_ptr<void>(), &relay_in));
        auto reader = buf::NewReader(in);
        in_ok = (co_await buf::Copy(*reader, *w)).has_value();  // end of stream is no error
        (void)w->Close();
      },
      asio::detached);
  asio::co_spawn(
      asio::make_strand(pool),
      [&, r = r]() -> asio::awaitable<void> {
        auto out = std::make_shared<buf::StreamSocket<tcp::socket>>(
            std::shared_ptr<tcp::socket>(std::shared_ptr<void>(), &relay_out));
        auto writer = buf::NewWriter(out);
        out_ok = (co_await buf::Copy(*r, *writer)).has_value();
        relay_out.shutdown(tcp::socket::shutdown_send);
      },
      asio::detached);
  std::thread source([&] {
    asio::write(src, asio::buffer(sent));
    src.shutdown(tcp::socket::shutdown_send);
  });
  std::string got;
  boost::system::error_code ec;
  asio::read(sink, asio::dynamic_buffer(got), ec);
  source.join();
  pool.join();
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(in_ok);
  EXPECT_TRUE(out_ok);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

}  // namespace
}  // namespace ondrix::transport::pipe
