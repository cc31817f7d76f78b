// The bridge's TCPConn seen by the engine: it is the engine's ByteReader and ByteWriter, so the
// engine's own Copy relays a TUN flow exactly as it relays a kernel socket, the application's FIN
// is the engine's end of file, and a flow context's cancellation ends the bridge's waits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

#include "core/bridge_test_peer.h"
#include "core/handler.h"
#include "core/tcp_bridge.h"
#include "core/tcp_conn.h"
#include "engine/common/buf/copy.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/ctx/spawn.h"
#include "engine/transport/pipe/pipe.h"

namespace ondrix {
namespace {

namespace asio = boost::asio;
namespace buf = common::buf;
namespace core = corvane::core;
namespace wire = corvane::stack::wire;
using core::testing::Endpoint4;
using core::testing::Eventually;
using core::testing::TCPPeer;
using core::testing::TestStack;
using core::testing::ToBytes;

class capturingHandler final : public core::TCPConnHandler {
 public:
  asio::awaitable<corvane::Result<void>> Handle(std::shared_ptr<core::TCPConn> conn, core::TCPAddr) override {
    std::lock_guard lock(mu);
    conns.push_back(std::move(conn));
    co_return corvane::Ok();
  }
  std::shared_ptr<core::TCPConn> conn(std::size_t i = 0) {
    std::lock_guard lock(mu);
    return i < conns.size() ? conns[i] : nullptr;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<core::TCPConn>> conns;
};

// Application bytes in through the engine's Copy into a pipe, and out of the pipe back to the
// application through the engine's Copy again; each side ends cleanly at the end of its stream.
asio::awaitable<bool> relayThroughPipe(std::shared_ptr<core::TCPConn> conn) {
  auto [r, w] = transport::pipe::New();
  auto in = buf::NewReader(conn);
  auto out = buf::NewWriter(conn);
  auto up = co_await buf::Copy(*in, *w);  // to the application's FIN: no error
  (void)w->Close();
  auto down = co_await buf::Copy(*r, *out);  // to the pipe's end of file: no error
  (void)co_await conn->CloseWrite();
  co_return up.has_value() && down.has_value();
}

class BridgeRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = std::make_shared<capturingHandler>();
    core::RegisterTCPConnHandler(handler, net.executor());
  }
  void TearDown() override {
    (void)net.stack().Close();
    net.Advance(4500);
    std::lock_guard lock(handler->mu);
    handler->conns.clear();
  }
  TestStack& net = TestStack::Get();
  std::shared_ptr<capturingHandler> handler;
  const Endpoint4 server{{203, 0, 113, 9}, 7};
};

TEST_F(BridgeRelay, TheEnginesCopyRelaysATunFlow) {
  TCPPeer app(net, {{10, 0, 0, 3}, 41001}, server);
  ASSERT_TRUE(app.Handshake());
  ASSERT_TRUE(Eventually([&] { return handler->conn() != nullptr; }));
  auto relayed = asio::co_spawn(net.executor().get(), relayThroughPipe(handler->conn()), asio::use_future);
  app.Send(wire::TCP_ACK | wire::TCP_PSH, ToBytes("through the engine"));
  app.Send(wire::TCP_FIN | wire::TCP_ACK);
  EXPECT_EQ(app.Receive(18), "through the engine");
  ASSERT_EQ(relayed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(relayed.get());
  EXPECT_TRUE(app.Await(wire::TCP_FIN));
}

// A Read parked in the bridge ends with the cancellation once the flow's context is cancelled, and
// every later Read returns it at once.
TEST_F(BridgeRelay, CancellingTheFlowContextEndsTheBridgesWaits) {
  TCPPeer app(net, {{10, 0, 0, 3}, 41002}, server);
  ASSERT_TRUE(app.Handshake());
  ASSERT_TRUE(Eventually([&] { return handler->conn() != nullptr; }));
  auto conn = handler->conn();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::promise<std::vector<std::string>> results;
  auto reader = [](std::shared_ptr<core::TCPConn> conn,
                   std::promise<std::vector<std::string>>& out) -> asio::awaitable<void> {
    std::vector<std::string> errs;
    std::array<std::byte, 64> b;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await conn->Read(b);
      errs.push_back(r.err ? r.err->text() : "data");
    }
    auto w = co_await conn->Write(ToBytes("x"));
    errs.push_back(w.err ? w.err->text() : "written");
    out.set_value(errs);
  };
  ctx::Spawn(c, net.executor(), reader(conn, results), [](std::exception_ptr) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  auto f = results.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"context canceled", "context canceled", "context canceled"}));
}

}  // namespace
}  // namespace ondrix
