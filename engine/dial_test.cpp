/*
 * Exercises Dial and DialUDP against small dispatchers built from pipes. Each Dispatch makes a
 * request pipe and a response pipe and hands out the response reader with the request writer; the
 * far ends are served by a coroutine on the pool, kept, or dropped. Test bodies that await the
 * connection go through RunOnPool, which blocks the test thread until they finish. The pool must
 * therefore stay open until the last such body, and is joined only afterwards, before final state
 * is checked. The registered UDP dialer is shared between tests, so the test that sets it also
 * clears it.
 */
#include "engine/dial.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>

#include "engine/common/buf/multi_buffer.h"
#include "engine/common/session/session.h"
#include "engine/features/routing/dispatcher.h"
#include "engine/transport/pipe/pipe.h"

namespace ondrix {
namespace {

namespace asio = boost::asio;
namespace buf = common::buf;
namespace net = common::net;
namespace pipe = transport::pipe;

// Echoes every request back on the response side; ends the response once the request ends.
class EchoDispatcher final : public features::routing::Dispatcher {
 public:
  explicit EchoDispatcher(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  // The pipe ends are crossed: the link gets the response reader and the request writer, while
  // Echo keeps the opposite two. The seen fields are plain members because they are written here,
  // before the link is returned, and the test reads them after Dial has returned.
  corvane::Result<transport::Link> Dispatch(ctx::Context c, net::Destination dest) override {
    seen_id = common::session::IDFromContext(c);
    seen_dest = dest.String();
    auto [req_r, req_w] = pipe::New();
    auto [resp_r, resp_w] = pipe::New();
    asio::co_spawn(ex_, Echo(req_r, resp_w), asio::detached);
    return transport::Link{resp_r, req_w};
  }
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }

  // Written by Echo on a pool thread and read by the test thread. It turns true only when the
  // request side ends with EOF; a different read error or a failed write leaves it false.
  std::atomic<bool> request_ended{false};
  uint32_t seen_id = 0;
  std::string seen_dest;

 private:
  // Both pipe ends are taken by value, so the coroutine frame keeps them alive after Dispatch
  // returns. The dispatcher itself is not kept alive that way and must outlast the coroutine,
  // which writes request_ended.
  asio::awaitable<void> Echo(std::shared_ptr<pipe::Reader> r, std::shared_ptr<pipe::Writer> w) {
    for (;;) {
      buf::ReadResult rr = co_await r->ReadMultiBuffer();
      // Data is forwarded before the error is looked at, because one read result can carry both;
      // testing the error first would drop the last bytes.
      if (!rr.mb.empty() && !co_await w->WriteMultiBuffer(std::move(rr.mb))) break;
      if (rr.err) {
        request_ended = rr.err->is(buf::ErrEOF());
        break;
      }
    }
    (void)w->Close();
  }
  asio::any_io_executor ex_;
};

// Sends two datagrams back and ends the response.
class DatagramDispatcher final : public features::routing::Dispatcher {
 public:
  explicit DatagramDispatcher(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  corvane::Result<transport::Link> Dispatch(ctx::Context, net::Destination) override {
    auto [req_r, req_w] = pipe::New();
    auto [resp_r, resp_w] = pipe::New();
    // Holds the request reader past the end of this call; the local handle goes away when Dispatch
    // returns, and Send is given only the response writer.
    keep_ = req_r;
    asio::co_spawn(ex_, Send(resp_w), asio::detached);
    return transport::Link{resp_r, req_w};
  }
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }

 private:
  // Each datagram starts from an empty MultiBuffer and is written on its own, so the 14 bytes of
  // the first and the 6 of the second cannot end up sharing a buffer.
  static asio::awaitable<void> Send(std::shared_ptr<pipe::Writer> w) {
    for (std::string_view d : {"first datagram", "second"}) {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, std::as_bytes(std::span(d)));
      (void)co_await w->WriteMultiBuffer(std::move(mb));
    }
    (void)w->Close();
  }
  asio::any_io_executor ex_;
  std::shared_ptr<pipe::Reader> keep_;
};

// Runs `body` on a two-thread pool (the far end of the pipes runs there too) and waits for it.
template <class F>
void RunOnPool(asio::thread_pool& pool, F body) {
  // The wait is also what keeps memory valid: a coroutine lambda's captures live in the `body`
  // object, not in its frame, and the completion handler refers to `finished`. Returning early
  // would leave both dangling.
  std::promise<void> finished;
  asio::co_spawn(pool, body(), [&](std::exception_ptr e) {
    // An escaped exception fails the test but still reaches set_value, so the waiting thread is
    // released instead of hanging.
    EXPECT_FALSE(e);
    finished.set_value();
  });
  finished.get_future().wait();
}

// Only a view: the characters must outlive each await that uses it, as the string literals and
// `big` do here.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

// A default Config yields an instance that can be created, yet Dial on it reports the absent
// dispatcher as an error result. The double dereference goes through the Result and then the
// pointer it holds.
TEST(Dial, FailsWithoutDispatcher) {
  auto inst = New(Config());
  ASSERT_TRUE(inst);
  auto conn = Dial(ctx::Background(), **inst, net::TCPDestination(net::LocalHostIP(), net::Port(80)));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "ondrix: routing.Dispatcher is not registered in Ondrix core");
}

TEST(Dial, StreamRoundTripAndClose) {
  asio::thread_pool pool(2);
  Instance inst;
  auto dispatcher = std::make_shared<EchoDispatcher>(pool.get_executor());
  ASSERT_TRUE(inst.AddFeature(dispatcher));
  // Taken before dialing, so that buffers still held by the flow at the end would show up as a
  // difference.
  int64_t buffers_before = buf::LiveBuffers();

  ctx::Context c = common::session::ContextWithID(ctx::Background(), 99);
  auto dialed = Dial(c, inst, net::TCPDestination(net::DomainAddress("example.com"), net::Port(443)));
  ASSERT_TRUE(dialed) << dialed.error().text();
  std::shared_ptr<StreamConn> conn = *dialed;
  EXPECT_EQ(dispatcher->seen_id, 99u);
  EXPECT_EQ(dispatcher->seen_dest, "tcp:example.com:443");

  std::string big(200000, '\0');
  // Bytes step by 7 modulo 256, e.g. index 37 gives 259, stored as 3. As 7 is odd, the pattern
  // repeats only after 256 bytes, so data shifted by anything but a multiple of 256 compares
  // unequal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  int on_close_calls = 0;
  // Returns a failure on purpose: the text lets the test recognise that Close passes on this
  // callback's own result, and the counter shows that it ran once.
  conn->SetOnClose([&]() -> corvane::Result<void> {
    ++on_close_calls;
    return corvane::Fail("on-close result");
  });

  RunOnPool(pool, [&]() -> asio::awaitable<void> {
    auto w = co_await conn->Write(Bytes("hello"));
    EXPECT_EQ(w.n, 5u);
    EXPECT_FALSE(w.err);
    std::array<std::byte, 16> small{};
    auto r = co_await conn->Read(small);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.data()), r.n), "hello");

    // The whole write is awaited before the first read, so the test relies on the pipes and the
    // echo taking in 200000 bytes while nobody drains the response.
    w = co_await conn->Write(Bytes(big));
    EXPECT_EQ(w.n, big.size());
    std::string got;
    std::vector<std::byte> chunk(70000);
    // With a 70000-byte chunk at least three reads are needed, and each may return less. Leaving
    // on an error keeps a shortened echo from looping forever; the comparison below then fails.
    while (got.size() < big.size()) {
      auto rr = co_await conn->Read(chunk);
      got.append(reinterpret_cast<const char*>(chunk.data()), rr.n);
      if (rr.err) break;
    }
    EXPECT_TRUE(got == big) << "echoed " << got.size() << " bytes";
  });

  auto closed = conn->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "on-close result");
  EXPECT_TRUE(conn->Close());  // a second close does nothing
  EXPECT_EQ(on_close_calls, 1);

  // The pool is still running, so both write paths can be tried on the closed connection: Write
  // reports the closed pipe in its err field, WriteMultiBuffer through a failed Result.
  RunOnPool(pool, [&]() -> asio::awaitable<void> {
    auto w = co_await conn->Write(Bytes("late"));
    EXPECT_TRUE(w.err && w.err->is(pipe::ErrClosedPipe()));
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, Bytes("late"));
    auto wm = co_await conn->WriteMultiBuffer(std::move(mb));
    EXPECT_FALSE(wm);
  });
  // Waits for Echo to finish as well, so request_ended has its final value and the coroutine's
  // buffers are gone before the checks below. No further body can be run on this pool.
  pool.join();
  EXPECT_TRUE(dispatcher->request_ended);  // closing the connection ended the request stream
  conn.reset();
  EXPECT_EQ(buf::LiveBuffers(), buffers_before);
  EXPECT_EQ(conn, nullptr);
}

TEST(Dial, DatagramReadsTakeOneBufferEach) {
  asio::thread_pool pool(2);
  Instance inst;
  ASSERT_TRUE(inst.AddFeature(std::make_shared<DatagramDispatcher>(pool.get_executor())));
  auto dialed = Dial(ctx::Background(), inst, net::UDPDestination(net::LocalHostIP(), net::Port(53)));
  ASSERT_TRUE(dialed);
  auto conn = *dialed;
  RunOnPool(pool, [&]() -> asio::awaitable<void> {
    std::vector<std::string> got;
    // Room for far more than both datagrams together (20 bytes), so a Read that went on filling
    // the span would return them merged; two separate entries show that it stops at a buffer's
    // end.
    std::vector<std::byte> space(1024);
    for (;;) {
      auto r = co_await conn->Read(space);
      // Bytes are collected before the error is examined, since a read may report both; an empty
      // final read adds no entry.
      if (r.n > 0) got.emplace_back(reinterpret_cast<const char*>(space.data()), r.n);
      if (r.err) {
        EXPECT_TRUE(r.err->is(buf::ErrEOF())) << r.err->text();
        break;
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first datagram", "second"}));
  });
  (void)conn->Close();
  pool.join();
}

// Records the context it was handed.
class ContextDispatcher final : public features::routing::Dispatcher {
 public:
  corvane::Result<transport::Link> Dispatch(ctx::Context c, net::Destination) override {
    // Overwritten by each call, so a test must inspect it before dialing again. The far pipe ends
    // are dropped on return, as only the context matters here.
    seen = c;
    auto [req_r, req_w] = pipe::New();
    auto [resp_r, resp_w] = pipe::New();
    return transport::Link{resp_r, req_w};
  }
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }
  ctx::Context seen;
};

// Dial picks the flow's engine executor from the instance's loops when the context has none, and
// keeps the one a context already carries.
TEST(Dial, CarriesTheFlowsEngineExecutorInItsContext) {
  corvane::exec::Loop stack("stack");
  Instance inst;
  auto loops = std::make_shared<corvane::exec::EngineLoops>(2, stack.executor());
  inst.SetEngineLoops(loops);
  auto dispatcher = std::make_shared<ContextDispatcher>();
  ASSERT_TRUE(inst.AddFeature(dispatcher));
  auto dest = net::TCPDestination(net::LocalHostIP(), net::Port(80));

  ASSERT_TRUE(Dial(ctx::Background(), inst, dest));
  auto first = ctx::ExecutorFromContext(dispatcher->seen);
  ASSERT_TRUE(first);
  // The chosen executor must come from the two engine loops and not be the stack loop's, which
  // makes the pinned case below distinguishable.
  EXPECT_FALSE(*first == stack.executor());

  ctx::Context pinned = ctx::ContextWithExecutor(ctx::Background(), stack.executor());
  ASSERT_TRUE(Dial(pinned, inst, dest));
  auto kept = ctx::ExecutorFromContext(dispatcher->seen);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept == stack.executor());
}

TEST(DialUDP, NeedsTheDispatcherAndTheUdpDialer) {
  Instance none;
  auto noDispatcher = DialUDP(ctx::Background(), none);
  ASSERT_FALSE(noDispatcher);
  EXPECT_EQ(noDispatcher.error().text(), "ondrix: routing.Dispatcher is not registered in Ondrix core");

  Instance inst;
  auto dispatcher = std::make_shared<ContextDispatcher>();
  ASSERT_TRUE(inst.AddFeature(dispatcher));
  // Clears the process-wide registration first, so the result does not depend on what was
  // registered earlier.
  RegisterUDPDialer(nullptr);
  auto noDialer = DialUDP(ctx::Background(), inst);
  ASSERT_FALSE(noDialer);
  EXPECT_EQ(noDialer.error().text(), "ondrix: UDP packet dispatcher is not registered in Ondrix core");

  // The registered dialer gets the instance's dispatcher and the flow's context.
  struct nullConn final : PacketConn {
    corvane::Result<std::size_t> WriteTo(std::span<const std::byte> p, const UDPAddr&) override { return p.size(); }
    // Ends at once with zero bytes and EOF, enough to satisfy the interface without a socket.
    asio::awaitable<ReadFromResult> ReadFrom(std::span<std::byte>) override {
      co_return ReadFromResult{0, {}, buf::ErrEOF()};
    }
    UDPAddr LocalAddr() const override { return {}; }
    corvane::Result<void> Close() override { return corvane::Ok(); }
  };
  std::shared_ptr<features::routing::Dispatcher> given;
  uint32_t givenID = 0;
  RegisterUDPDialer(
      [&](const ctx::Context& c,
          std::shared_ptr<features::routing::Dispatcher> d) -> corvane::Result<std::shared_ptr<PacketConn>> {
        given = std::move(d);
        givenID = common::session::IDFromContext(c);
        return std::shared_ptr<PacketConn>(std::make_shared<nullConn>());
      });
  auto conn = DialUDP(common::session::ContextWithID(ctx::Background(), 7), inst);
  ASSERT_TRUE(conn);
  EXPECT_EQ(given, dispatcher);
  EXPECT_EQ(givenID, 7u);
  // The registered lambda refers to `given` and `givenID` on this stack frame, so it must be
  // removed before they go out of scope.
  RegisterUDPDialer(nullptr);
}

}  // namespace
}  // namespace ondrix
