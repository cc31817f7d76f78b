// The TCP half of the bridge, driven through the real stack by a scripted application on a fake
// clock: the state table, refused data while Handle runs, both close orders, resets, writes in
// passes, and that a flow whose handler does not read never slows another flow.
#include "core/bridge_errors.h"
#include "core/bridge_test_peer.h"
#include "core/handler.h"
#include "core/lwip.h"
#include "core/stack/tcp/tcp.h"
#include "core/tcp_bridge.h"
#include "core/tcp_conn.h"
#include "core/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace corvane::core {
namespace {

using namespace corvane::core::testing;
namespace asio = boost::asio;
namespace wire = corvane::stack::wire;

using HandleFn = std::function<asio::awaitable<Result<void>>(std::shared_ptr<TCPConn>, TCPAddr)>;

class scriptedHandler final : public TCPConnHandler {
 public:
  explicit scriptedHandler(HandleFn fn) : fn_(std::move(fn)) {}
  asio::awaitable<Result<void>> Handle(std::shared_ptr<TCPConn> conn, TCPAddr target) override {
    {
      std::lock_guard lock(mu);
      conns.push_back(conn);
      targets.push_back(target);
    }
    co_return co_await fn_(conn, target);
  }
  std::shared_ptr<TCPConn> conn(std::size_t i = 0) {
    std::lock_guard lock(mu);
    return i < conns.size() ? conns[i] : nullptr;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<TCPConn>> conns;
  std::vector<TCPAddr> targets;

 private:
  HandleFn fn_;
};

// Collects what a handler's reader coroutine got, and how its reads ended.
struct readLog {
  std::mutex mu;
  std::string data;
  std::optional<Error> end;
  std::string text() {
    std::lock_guard lock(mu);
    return data;
  }
  bool ended() {
    std::lock_guard lock(mu);
    return end.has_value();
  }
};

asio::awaitable<void> readAll(std::shared_ptr<TCPConn> c, std::shared_ptr<readLog> log) {
  std::array<std::byte, 4096> buf;
  for (;;) {
    IoResult r = co_await c->Read(buf);
    std::lock_guard lock(log->mu);
    log->data += Text(std::span(buf).first(r.n));
    if (r.err) {
      log->end = *r.err;
      co_return;
    }
  }
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class TCPBridge : public ::testing::Test {
 protected:
  void use(HandleFn fn) {
    if (handler) retired.push_back(handler);
    handler = std::make_shared<scriptedHandler>(std::move(fn));
    RegisterTCPConnHandler(handler, net.executor());
  }

  tcpConn* record(std::size_t i = 0) { return static_cast<tcpConn*>(handler->conn(i).get()); }

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(net.executor().get(), std::move(a), asio::use_future).get();
  }

  void TearDown() override {
    (void)net.stack().Close();
    net.Advance(4500);
    // Records hold their handler and these handlers hold their records: break the cycle.
    retired.push_back(handler);
    for (auto& h : retired) {
      std::lock_guard lock(h->mu);
      h->conns.clear();
    }
  }

  TestStack& net = TestStack::Get();
  std::shared_ptr<scriptedHandler> handler;
  std::vector<std::shared_ptr<scriptedHandler>> retired;
  const Endpoint4 server{{203, 0, 113, 7}, 9};
};

TEST_F(TCPBridge, HandleGetsTheAskedDestinationAndBothEnds) {
  use([](auto, auto) -> asio::awaitable<Result<void>> { co_return Ok(); });
  TCPPeer app(net, {{10, 0, 0, 2}, 40001}, server);
  ASSERT_TRUE(app.Handshake());
  ASSERT_TRUE(Eventually([&] { return record() && record()->state() == tcpEstablished; }));
  EXPECT_TRUE(tcpConns().Contains(record()->key()));
  std::lock_guard lock(handler->mu);
  EXPECT_EQ(AddrText(handler->targets[0]), "203.0.113.7:9");
  EXPECT_EQ(AddrText(handler->conns[0]->LocalAddr()), "10.0.0.2:40001");
  EXPECT_EQ(AddrText(handler->conns[0]->RemoteAddr()), "203.0.113.7:9");
}

TEST_F(TCPBridge, DataInTheFinalAckWaitsForHandleAndArrivesInOrder) {
  std::atomic<bool> release{false};
  auto got = std::make_shared<readLog>();
  use([&](std::shared_ptr<TCPConn> c, TCPAddr) -> asio::awaitable<Result<void>> {
    while (!release) co_await sleepFor(std::chrono::milliseconds(1));
    asio::co_spawn(co_await asio::this_coro::executor, readAll(c, got), asio::detached);
    co_return Ok();
  });
  TCPPeer app(net, {{10, 0, 0, 2}, 40002}, server);
  ASSERT_TRUE(app.Handshake(ToBytes("hello")));
  ASSERT_TRUE(Eventually([&] { return record() != nullptr; }));
  net.Advance(500);  // the fast timer offers the refused data again: still refused
  EXPECT_EQ(record()->state(), tcpHandling);
  EXPECT_EQ(record()->queued(), 0u);
  release = true;
  ASSERT_TRUE(Eventually([&] { return got->text() == "hello"; }));
  app.Send(wire::TCP_ACK | wire::TCP_PSH, ToBytes(" world"));
  ASSERT_TRUE(Eventually([&] { return got->text() == "hello world"; }));
}

// A failing Handle resets the connection at the block's next callback: a poll within 4 seconds,
// or the application's FIN.
TEST_F(TCPBridge, HandleErrorResetsAtTheNextCallback) {
  for (bool byFin : {false, true}) {
    SCOPED_TRACE(byFin ? "FIN" : "poll");
    use([](auto, auto) -> asio::awaitable<Result<void>> { co_return Fail("no route"); });
    TCPPeer app(net, {{10, 0, 0, 2}, static_cast<std::uint16_t>(byFin ? 40004 : 40003)}, server);
    ASSERT_TRUE(app.Handshake());
    ASSERT_TRUE(Eventually([&] { return record() && record()->state() == tcpAbortPending; }));
    if (byFin) {
      app.Send(wire::TCP_FIN | wire::TCP_ACK);
    } else {
      net.Advance(4500);
    }
    EXPECT_TRUE(app.Await(wire::TCP_RST));
    EXPECT_EQ(record()->state(), tcpReleased);
    EXPECT_FALSE(tcpConns().Contains(record()->key()));
  }
}

TEST_F(TCPBridge, ApplicationFinThenCloseWrite) {
  auto got = std::make_shared<readLog>();
  use([&](std::shared_ptr<TCPConn> c, TCPAddr) -> asio::awaitable<Result<void>> {
    asio::co_spawn(co_await asio::this_coro::executor, readAll(c, got), asio::detached);
    co_return Ok();
  });
  TCPPeer app(net, {{10, 0, 0, 2}, 40005}, server);
  ASSERT_TRUE(app.Handshake());
  ASSERT_TRUE(Eventually([&] { return record() && record()->state() == tcpEstablished; }));
  app.Send(wire::TCP_ACK | wire::TCP_PSH, ToBytes("last words"));
  app.Send(wire::TCP_FIN | wire::TCP_ACK);
  ASSERT_TRUE(Eventually([&] { return got->ended(); }));
  EXPECT_EQ(got->text(), "last words");
  EXPECT_TRUE(got->end->is(ErrEOF()));
  EXPECT_EQ(record()->state(), tcpRecvShut);

  // Writing still works after the application's FIN, and a Read keeps reporting end of stream.
  auto conn = handler->conn();
  IoResult w = run(conn->Write(ToBytes("reply")));
  EXPECT_TRUE(w);
  EXPECT_EQ(w.n, 5u);
  std::array<std::byte, 16> buf;
  IoResult r = run(conn->Read(buf));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->is(ErrEOF()));

  ASSERT_TRUE(run(conn->CloseWrite()));
  EXPECT_EQ(record()->state(), tcpBothShut);
  EXPECT_EQ(app.Receive(5), "reply");
  EXPECT_TRUE(app.Await(wire::TCP_FIN));
  // The application acknowledges our FIN: the next callback closes the block.
  ASSERT_TRUE(Eventually([&] { return record()->state() == tcpReleased; }));
  EXPECT_FALSE(tcpConns().Contains(record()->key()));
  IoResult late = run(conn->Write(ToBytes("x")));
  ASSERT_TRUE(late.err);
  EXPECT_TRUE(late.err->is(ErrClosedPipe()));
}

TEST_F(TCPBridge, CloseWriteThenApplicationFin) {
  use([&](std::shared_ptr<TCPConn>, TCPAddr) -> asio::awaitable<Result<void>> { co_return Ok(); });
  TCPPeer app(net, {{10, 0, 0, 2}, 40006}, server);
  ASSERT_TRUE(app.Handshake());
  ASSERT_TRUE(Eventually([&] { return record() && record()->state() == tcpEstablished; }));
  auto conn = handler->conn();
  ASSERT_TRUE(run(conn->Write(ToBytes("bye"))));
  ASSERT_TRUE(run(conn->CloseWrite()));
  EXPECT_EQ(record()->state(), tcpSendShut);
  EXPECT_EQ(app.Receive(3), "bye");
  EXPECT_TRUE(app.sawFin() || app.Await(wire::TCP_FIN));
  IoResult after = run(conn->Write(ToBytes("more")));
  ASSERT_TRUE(after.err);
  EXPECT_TRUE(after.err->is(ErrClosedPipe()));
  // The FIN callback sets both-shut and closes the block in the same callback.
  app.Send(wire::TCP_FIN | wire::TCP_ACK);
  ASSERT_TRUE(Eventually([&] { return record()->state() == tcpReleased; }));
  EXPECT_FALSE(tcpConns().Contains(record()->key()));
  EXPECT_FALSE(app.sawReset());
}

TEST_F(TCPBridge, ResetWhileHandleRunsLeavesTheBlockAlone) {
  std::atomic<bool> release{false};
  use([&](std::shared_ptr<TCPConn>, TCPAddr) -> asio::awaitable<Result<void>> {
    while (!release) co_await sleepFor(std::chrono::milliseconds(1));
    co_return Ok();
  });
  TCPPeer app(net, {{10, 0, 0, 2}, 40007}, server);
  ASSERT_TRUE(app.Handshake());
  ASSERT_TRUE(Eventually([&] { return record() != nullptr; }));
  app.Send(wire::TCP_RST | wire::TCP_ACK);
  ASSERT_TRUE(Eventually([&] { return record()->state() == tcpFailed; }));
  EXPECT_FALSE(tcpConns().Contains(record()->key()));
  release = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(record()->state(), tcpFailed);
  auto conn = handler->conn();
  std::array<std::byte, 8> buf;
  IoResult r = run(conn->Read(buf));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->is(ErrClosedPipe()));
  conn->Abort();  // after failure: nothing to do, nothing touched
  EXPECT_EQ(record()->state(), tcpFailed);
}

TEST_F(TCPBridge, LargeWriteCompletesInPassesAsAcknowledgementsArrive) {
  use([](auto, auto) -> asio::awaitable<Result<void>> { co_return Ok(); });
  TCPPeer app(net, {{10, 0, 0, 2}, 40008}, server);
  ASSERT_TRUE(app.Handshake());
  ASSERT_TRUE(Eventually([&] { return record() && record()->state() == tcpEstablished; }));
  std::string payload(100000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
  auto conn = handler->conn();
  auto bytes = ToBytes(payload);
  auto pending = asio::co_spawn(net.executor().get(), conn->Write(bytes), asio::use_future);
  // Zero bytes return at once, even while another write holds the turn.
  EXPECT_EQ(run(conn->Write({})).n, 0u);
  // Nothing is acknowledged yet: the writer stops at the 32768-byte send buffer.
  std::string got;
  while (auto seg = app.Next(std::chrono::milliseconds(100))) got += Text(seg->payload);
  EXPECT_LE(got.size(), 32768u);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  app.Send(wire::TCP_ACK);  // acknowledges everything so far: the writer's next pass
  got += app.Receive(payload.size() - got.size(), std::chrono::seconds(5));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  IoResult w = pending.get();
  EXPECT_TRUE(w);
  EXPECT_EQ(w.n, payload.size());
  EXPECT_EQ(got, payload);
}

// Bursts bigger than the reader's buffer queue up behind it and are read in order, also across a
// segment split between two reads; over many bursts, more than a window in all, each read must
// have opened the window by what it took.
TEST_F(TCPBridge, BurstsQueueBehindASmallReaderAndArriveInOrder) {
  auto got = std::make_shared<readLog>();
  use([&](std::shared_ptr<TCPConn> c, TCPAddr) -> asio::awaitable<Result<void>> {
    asio::co_spawn(co_await asio::this_coro::executor, readAll(c, got), asio::detached);
    co_return Ok();
  });
  TCPPeer app(net, {{10, 0, 0, 2}, 40020}, server);
  ASSERT_TRUE(app.Handshake());
  ASSERT_TRUE(Eventually([&] { return record() && record()->state() == tcpEstablished; }));
  std::string want;
  for (int round = 0; round < 10; ++round) {
    std::string burst;
    for (int i = 0; i < 8; ++i) {
      std::string seg(1400, 'x');
      for (std::size_t j = 0; j < seg.size(); ++j) seg[j] = static_cast<char>('A' + (round * 11 + i * 7 + j) % 26);
      burst += seg;
    }
    {
      // One stack entry for the whole burst, so the reader cannot run in between.
      LwipLock l;
      for (std::size_t off = 0; off < burst.size(); off += 1400)
        app.Send(wire::TCP_ACK | wire::TCP_PSH, ToBytes(burst.substr(off, 1400)));
      EXPECT_EQ(record()->queued(), burst.size());
    }
    want += burst;
    ASSERT_TRUE(Eventually([&] { return got->text().size() == want.size(); }));
  }
  EXPECT_EQ(got->text(), want);
  EXPECT_EQ(record()->queued(), 0u);
}

// Two readers on one flow share what arrives: no byte is lost or read twice.
TEST_F(TCPBridge, ConcurrentReadersLoseNoBytes) {
  auto first = std::make_shared<readLog>(), second = std::make_shared<readLog>();
  use([&](std::shared_ptr<TCPConn> c, TCPAddr) -> asio::awaitable<Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, readAll(c, first), asio::detached);
    asio::co_spawn(ex, readAll(c, second), asio::detached);
    co_return Ok();
  });
  TCPPeer app(net, {{10, 0, 0, 2}, 40023}, server);
  ASSERT_TRUE(app.Handshake());
  ASSERT_TRUE(Eventually([&] { return record() && record()->state() == tcpEstablished; }));
  std::size_t sent = 0;
  for (int i = 0; i < 60; ++i) {
    app.Send(wire::TCP_ACK | wire::TCP_PSH, ToBytes(std::string(1000, static_cast<char>('a' + i % 26))));
    sent += 1000;
    if (i % 8 == 7) {
      ASSERT_TRUE(Eventually([&] { return first->text().size() + second->text().size() == sent; }));
    }
  }
  ASSERT_TRUE(Eventually([&] { return first->text().size() + second->text().size() == sent; }));
  EXPECT_EQ(record()->queued(), 0u);
}

// A Write waiting for room ends at Abort or CloseWrite: it reports what was queued and the error,
// and nothing more of its data is sent once it returned.
TEST_F(TCPBridge, WaitingWriteEndsAtAbortOrCloseWrite) {
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "abort" : "close write");
    use([](auto, auto) -> asio::awaitable<Result<void>> { co_return Ok(); });
    TCPPeer app(net, {{10, 0, 0, 2}, static_cast<std::uint16_t>(abort ? 40021 : 40022)}, server);
    ASSERT_TRUE(app.Handshake());
    ASSERT_TRUE(Eventually([&] { return record() && record()->state() == tcpEstablished; }));
    auto conn = handler->conn();
    auto payload = std::make_unique<std::vector<std::byte>>(ToBytes(std::string(100000, 'w')));
    auto pending = asio::co_spawn(net.executor().get(), conn->Write(*payload), asio::use_future);
    std::size_t seen = 0;
    while (auto seg = app.Next(std::chrono::milliseconds(100))) seen += seg->payload.size();
    ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    if (abort) {
      conn->Abort();
    } else {
      ASSERT_TRUE(run(conn->CloseWrite()));
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    IoResult w = pending.get();
    ASSERT_TRUE(w.err);
    EXPECT_EQ(w.err->text(), ErrClosedPipe().text());
    EXPECT_GE(w.n, seen);
    EXPECT_LE(w.n, stack::TCP_SND_BUF);
    payload.reset();  // a callback that still wrote from it would read freed memory
    // What was queued before the error still goes out (then the FIN), or the reset comes; nothing
    // beyond the count the writer reported.
    std::size_t total = seen;
    app.Send(wire::TCP_ACK);
    total += app.Receive(200000, std::chrono::milliseconds(500)).size();
    if (abort) {
      EXPECT_TRUE(app.sawReset());
    } else {
      EXPECT_TRUE(app.sawFin());
      EXPECT_EQ(total, w.n);
    }
    net.Advance(4500);
  }
}

TEST_F(TCPBridge, HandlerAbortResetsTheApplication) {
  use([](auto, auto) -> asio::awaitable<Result<void>> { co_return Ok(); });
  TCPPeer app(net, {{10, 0, 0, 2}, 40009}, server);
  ASSERT_TRUE(app.Handshake());
  ASSERT_TRUE(Eventually([&] { return record() && record()->state() == tcpEstablished; }));
  handler->conn()->Abort();
  app.Send(wire::TCP_ACK | wire::TCP_PSH, ToBytes("data is refused, not aborted"));
  EXPECT_EQ(record()->state(), tcpAbortPending);
  net.Advance(4500);
  EXPECT_TRUE(app.Await(wire::TCP_RST));
  EXPECT_EQ(record()->state(), tcpReleased);
}

// The handler of one flow stops reading; the application keeps sending. That flow's queue stays
// within the advertised window and its window closes, while another flow moves a lot of data.
TEST_F(TCPBridge, AFlowThatStopsReadingDoesNotSlowAnother) {
  auto busy = std::make_shared<readLog>();
  use([&](std::shared_ptr<TCPConn> c, TCPAddr) -> asio::awaitable<Result<void>> {
    if (c->LocalAddr().port() == 40011)
      asio::co_spawn(co_await asio::this_coro::executor, readAll(c, busy), asio::detached);
    co_return Ok();
  });
  TCPPeer stalled(net, {{10, 0, 0, 2}, 40010}, server);
  ASSERT_TRUE(stalled.Handshake());
  ASSERT_TRUE(Eventually([&] { return record(0) && record(0)->state() == tcpEstablished; }));
  TCPPeer active(net, {{10, 0, 0, 3}, 40011}, server);
  ASSERT_TRUE(active.Handshake());
  ASSERT_TRUE(Eventually([&] { return record(1) && record(1)->state() == tcpEstablished; }));

  const std::string chunk(1400, 'x');
  for (int i = 0; i < 30; ++i) stalled.Send(wire::TCP_ACK | wire::TCP_PSH, ToBytes(chunk));
  std::size_t sent = 0;
  for (int i = 0; i < 300; ++i) {
    active.Send(wire::TCP_ACK | wire::TCP_PSH, ToBytes(chunk));
    sent += chunk.size();
    // Pace like a real sender: stay inside the window the stack announces.
    if (i % 10 == 9) {
      ASSERT_TRUE(Eventually([&] { return busy->text().size() == sent; }));
    }
  }
  ASSERT_TRUE(Eventually([&] { return busy->text().size() == sent; }));
  EXPECT_LE(record(0)->queued(), tcpConn::kRecvWindow);
  EXPECT_GE(record(0)->queued(), 32768u - 1400u);
  net.Advance(250);
  std::optional<TCPSegment> last;
  while (auto seg = stalled.Next(std::chrono::milliseconds(50))) last = seg;
  ASSERT_TRUE(last);
  EXPECT_LT(last->h.window, 1400);
}

TEST_F(TCPBridge, CloseReadDropsQueuedBytesAndReadsFail) {
  use([](auto, auto) -> asio::awaitable<Result<void>> { co_return Ok(); });
  TCPPeer app(net, {{10, 0, 0, 2}, 40012}, server);
  ASSERT_TRUE(app.Handshake());
  ASSERT_TRUE(Eventually([&] { return record() && record()->state() == tcpEstablished; }));
  app.Send(wire::TCP_ACK | wire::TCP_PSH, ToBytes("unread"));
  ASSERT_TRUE(Eventually([&] { return record()->queued() == 6; }));
  auto conn = handler->conn();
  ASSERT_TRUE(run(conn->CloseRead()));
  EXPECT_EQ(record()->queued(), 0u);
  std::array<std::byte, 8> buf;
  IoResult r = run(conn->Read(buf));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->is(ErrClosedPipe()));
  // Close after CloseRead: both halves at most once, every call the same result.
  EXPECT_TRUE(run(conn->Close()));
  EXPECT_TRUE(run(conn->Close()));
  EXPECT_EQ(record()->state(), tcpSendShut);
}

// The callback form of the readable wait: parked while the application is quiet, posted exactly
// once by whatever makes a Read stop waiting, and posted at once when asked for while readable.
TEST_F(TCPBridge, ReadableNoticeFiresOnceOnDataFinResetOrClose) {
  enum class cause { data, fin, reset, abort, close };
  const struct {
    cause by;
    const char* name;
  } cases[] = {{cause::data, "data"},
               {cause::fin, "FIN"},
               {cause::reset, "reset"},
               {cause::abort, "Abort"},
               {cause::close, "Close"}};
  std::uint16_t port = 40100;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    use([](auto, auto) -> asio::awaitable<Result<void>> { co_return Ok(); });
    TCPPeer app(net, {{10, 0, 0, 2}, port++}, server);
    ASSERT_TRUE(app.Handshake());
    ASSERT_TRUE(Eventually([&] { return record() && record()->state() == tcpEstablished; }));
    auto conn = handler->conn();
    auto fired = std::make_shared<std::atomic<int>>(0);
    conn->NotifyReadable(net.executor().get(), [fired] { ++*fired; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(*fired, 0) << "fired while the application was quiet";

    switch (tc.by) {
      case cause::data: app.Send(wire::TCP_ACK | wire::TCP_PSH, ToBytes("ping")); break;
      case cause::fin: app.Send(wire::TCP_FIN | wire::TCP_ACK); break;
      case cause::reset: app.Send(wire::TCP_RST | wire::TCP_ACK); break;
      case cause::abort: conn->Abort(); break;
      case cause::close: ASSERT_TRUE(run(conn->Close())); break;
    }
    ASSERT_TRUE(Eventually([&] { return *fired == 1; }));
    // Once: what follows wakes the readers again but finds no notice parked.
    if (tc.by == cause::data) {
      app.Send(wire::TCP_ACK | wire::TCP_PSH, ToBytes("pong"));
      ASSERT_TRUE(Eventually([&] { return record()->queued() == 8; }));
    }
    conn->Abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(*fired, 1);

    // Asked for while a Read would not wait: posted without a wake.
    conn->NotifyReadable(net.executor().get(), [fired] { ++*fired; });
    EXPECT_TRUE(Eventually([&] { return *fired == 2; }));
  }
}

// A notice still parked when the stack drops the flow fires then, once; the flow record it was
// parked in may go away afterwards without calling it again.
TEST_F(TCPBridge, ReadableNoticeParkedAtReleaseFiresOnceAndHoldsNothing) {
  use([](auto, auto) -> asio::awaitable<Result<void>> { co_return Ok(); });
  TCPPeer app(net, {{10, 0, 0, 2}, 40110}, server);
  ASSERT_TRUE(app.Handshake());
  ASSERT_TRUE(Eventually([&] { return record() && record()->state() == tcpEstablished; }));
  std::weak_ptr<TCPConn> weak = handler->conn();
  auto fired = std::make_shared<std::atomic<int>>(0);
  handler->conn()->NotifyReadable(net.executor().get(), [fired] { ++*fired; });
  ASSERT_TRUE(net.stack().Close());
  net.Advance(4500);
  ASSERT_TRUE(Eventually([&] { return *fired == 1; }));
  {
    std::lock_guard lock(handler->mu);
    handler->conns.clear();
  }
  // Only the test held the record: the parked notice kept nothing alive.
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(*fired, 1);
}

// A handler that closes at once while the applications never send their FIN: every block ends
// by the FIN-WAIT-2 time-out instead of waiting for ever.
TEST_F(TCPBridge, FlowsClosedBothWaysEndByTheFinWait2Timeout) {
  use([](std::shared_ptr<TCPConn> c, TCPAddr) -> asio::awaitable<Result<void>> { co_return co_await c->Close(); });
  constexpr int kFlows = 10000;
  auto blocks = [] {
    LwipLock l;
    return stack::tcp_get_stats(bridgeStack().tcp()).active;
  };
  std::vector<TCPPeer> apps;
  apps.reserve(kFlows);
  for (int i = 0; i < kFlows; ++i) {
    apps.emplace_back(net,
                      Endpoint4{{10, 1, static_cast<std::uint8_t>(i / 200), static_cast<std::uint8_t>(1 + i % 200)},
                                static_cast<std::uint16_t>(20000 + i)},
                      server);
    ASSERT_TRUE(apps.back().Handshake()) << i;
  }
  for (auto& app : apps) ASSERT_TRUE(app.sawFin() || app.Await(wire::TCP_FIN));  // and acknowledged
  EXPECT_EQ(blocks(), static_cast<std::uint32_t>(kFlows));
  net.Advance(19000);
  EXPECT_EQ(blocks(), static_cast<std::uint32_t>(kFlows)) << "not before the time-out";
  net.Advance(2000);
  EXPECT_EQ(blocks(), 0u);
  EXPECT_TRUE(Eventually([&] { return tcpConns().Size() == 0; }));
  for (auto& app : apps) EXPECT_FALSE(app.sawReset());
}

TEST_F(TCPBridge, StackCloseAbortsEveryFlow) {
  use([](auto, auto) -> asio::awaitable<Result<void>> { co_return Ok(); });
  TCPPeer a(net, {{10, 0, 0, 2}, 40013}, server);
  TCPPeer b(net, {{10, 0, 0, 2}, 40014}, server);
  ASSERT_TRUE(a.Handshake());
  ASSERT_TRUE(b.Handshake());
  ASSERT_TRUE(Eventually([&] { return record(1) && record(1)->state() == tcpEstablished; }));
  ASSERT_TRUE(net.stack().Close());
  net.Advance(4500);
  EXPECT_TRUE(a.Await(wire::TCP_RST));
  EXPECT_TRUE(b.Await(wire::TCP_RST));
  EXPECT_EQ(tcpConns().Size(), 0u);
  // The stack stays usable.
  TCPPeer c(net, {{10, 0, 0, 2}, 40015}, server);
  EXPECT_TRUE(c.Handshake());
  EXPECT_TRUE(Eventually([&] { return record(2) && record(2)->state() == tcpEstablished; }));
}

}  // namespace
}  // namespace corvane::core

namespace corvane::core {
namespace {

// Relay code written for Asio streams runs over a flow unchanged.
TEST_F(TCPBridge, AsioStreamOperationsWorkOverAFlow) {
  use([](auto, auto) -> asio::awaitable<Result<void>> { co_return Ok(); });
  TCPPeer app(net, {{10, 0, 0, 2}, 40016}, server);
  ASSERT_TRUE(app.Handshake());
  ASSERT_TRUE(Eventually([&] { return record() && record()->state() == tcpEstablished; }));
  TCPStream stream(handler->conn(), net.executor());
  app.Send(wire::TCP_ACK | wire::TCP_PSH, ToBytes("hel"));
  app.Send(wire::TCP_ACK | wire::TCP_PSH, ToBytes("lo!"));
  auto got = run([&]() -> asio::awaitable<std::string> {
    std::array<char, 6> buf;
    std::size_t n = co_await asio::async_read(stream, asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_write(stream, asio::buffer(std::string_view("reply")), asio::use_awaitable);
    co_return std::string(buf.data(), n);
  }());
  EXPECT_EQ(got, "hello!");
  EXPECT_EQ(app.Receive(5), "reply");
  app.Send(wire::TCP_FIN | wire::TCP_ACK);
  auto ec = run([&]() -> asio::awaitable<boost::system::error_code> {
    std::array<char, 4> buf;
    auto [e, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    co_return e;
  }());
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace corvane::core
