// Flows across loops, the way the daemon runs them: the handler side of every flow on the stack
// loop, its engine side (dispatch, an outbound with a kernel socket) on one of four engine loops
// picked by the instance and carried in the flow's context, pipes as the hand-off between them,
// and a loopback TCP echo server as the far end. Meant to run under ThreadSanitizer as well.
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/exec/exec.h"
#include "engine/common/buf/asio_stream.h"
#include "engine/common/buf/copy.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/ctx/spawn.h"
#include "engine/common/session/session.h"
#include "engine/common/task/task.h"
#include "engine/dial.h"
#include "engine/features/routing/dispatcher.h"
#include "engine/transport/pipe/pipe.h"

namespace ondrix {
namespace {

namespace asio = boost::asio;
namespace buf = common::buf;
namespace net = common::net;
namespace pipe = transport::pipe;
using tcp = asio::ip::tcp;
using corvane::exec::EngineLoops;
using corvane::exec::Loop;
using corvane::exec::SerialExecutor;

// Echoes every connection back, on a loop of its own.
class EchoServer {
 public:
  EchoServer() : loop_("echo"), acceptor_(loop_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(loop_.executor().get(), Accept(), asio::detached);
    loop_.Start();
  }
  ~EchoServer() { loop_.Stop(); }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(loop_.executor().get(), Echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> Echo(tcp::socket s) {
    std::array<char, 16384> data;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto [wec, w] =
            co_await asio::async_write(s, asio::buffer(data.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (ec) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

  Loop loop_;
  tcp::acceptor acceptor_;
};

// The engine side of each flow: on the executor the flow's context carries, a kernel socket to
// the echo server, and the two copies between it and the flow's pipes under one task runner.
class LoopDispatcher final : public features::routing::Dispatcher {
 public:
  explicit LoopDispatcher(tcp::endpoint far) : far_(far) {}

  corvane::Result<transport::Link> Dispatch(ctx::Context c, net::Destination) override {
    auto ex = ctx::ExecutorFromContext(c);
    if (!ex) return corvane::Fail("no engine executor in the flow's context");
    auto [req_r, req_w] = pipe::New({pipe::WithSizeLimit(64 * 1024)});
    auto [resp_r, resp_w] = pipe::New({pipe::WithSizeLimit(64 * 1024)});
    ctx::Spawn(c, *ex, Outbound(c, req_r, resp_w), [this](std::exception_ptr e) {
      if (e) ++failed;
    });
    return transport::Link{resp_r, req_w};
  }
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }

  std::atomic<int> done{0}, failed{0};
  std::mutex mu;
  std::set<std::thread::id> threads;  // where outbounds ran

 private:
  asio::awaitable<void> Outbound(ctx::Context c, std::shared_ptr<pipe::Reader> req,
                                 std::shared_ptr<pipe::Writer> resp) {
    {
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
    }
    auto sock = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    auto [ec] = co_await sock->async_connect(far_, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ++failed;
      co_return;
    }
    auto stream = std::make_shared<buf::StreamSocket<tcp::socket>>(sock);
    common::task::Task up = [req, stream, sock]() -> asio::awaitable<corvane::Result<void>> {
      auto w = buf::NewWriter(stream);
      auto r = co_await buf::Copy(*req, *w);
      boost::system::error_code ignored;
      sock->shutdown(tcp::socket::shutdown_send, ignored);
      co_return r;
    };
    common::task::Task down = [resp, stream]() -> asio::awaitable<corvane::Result<void>> {
      auto r = buf::NewReader(stream);
      auto copied = co_await buf::Copy(*r, *resp);
      (void)resp->Close();
      co_return copied;
    };
    // Built outside the co_await: GCC 12 cannot keep an initializer list in a coroutine frame.
    std::vector<common::task::Task> tasks;
    tasks.push_back(std::move(up));
    tasks.push_back(std::move(down));
    auto ran = co_await common::task::Run(c, std::move(tasks));
    if (ran) {
      ++done;
    } else {
      ++failed;
    }
  }

  tcp::endpoint far_;
};

std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 251);
  return s;
}

// Parameters, not lambda captures: a coroutine outlives the lambda object that made it.
asio::awaitable<void> WriteAll(std::shared_ptr<StreamConn> conn, std::shared_ptr<const std::string> sent) {
  for (std::size_t off = 0; off < sent->size(); off += 8192) {
    auto part = std::string_view(*sent).substr(off, 8192);
    if ((co_await conn->Write(std::as_bytes(std::span(part)))).err) co_return;
  }
}

// The handler side of one flow, on the stack loop: writes its pattern while it reads the echo
// back, then closes.
asio::awaitable<bool> Flow(Instance& inst, int id, std::size_t size) {
  ctx::Context c = common::session::ContextWithID(ctx::Background(), static_cast<uint32_t>(id + 1));
  auto dialed = Dial(c, inst, net::TCPDestination(net::DomainAddress("echo.test"), net::Port(7)));
  if (!dialed) co_return false;
  std::shared_ptr<StreamConn> conn = *dialed;
  auto sent = std::make_shared<const std::string>(Pattern(size, id));
  asio::co_spawn(co_await asio::this_coro::executor, WriteAll(conn, sent), asio::detached);
  std::string got;
  std::vector<std::byte> chunk(32768);
  while (got.size() < sent->size()) {
    auto r = co_await conn->Read(chunk);
    got.append(reinterpret_cast<const char*>(chunk.data()), r.n);
    if (r.err) break;
  }
  (void)conn->Close();
  co_return got == *sent;
}

TEST(FlowLoops, FlowsSpreadOverFourEngineLoopsAndRelayEveryByte) {
  constexpr int kFlows = 32;
  constexpr std::size_t kBytes = 96 * 1024;
  EchoServer server;
  Loop stack("stack");
  auto loops = std::make_shared<EngineLoops>(4, stack.executor());
  Instance inst;
  inst.SetEngineLoops(loops);
  auto dispatcher = std::make_shared<LoopDispatcher>(server.endpoint());
  ASSERT_TRUE(inst.AddFeature(dispatcher));
  ASSERT_TRUE(inst.Start());

  std::atomic<int> ok{0}, finished{0};
  std::promise<void> all;
  for (int i = 0; i < kFlows; ++i) {
    asio::co_spawn(stack.executor().get(), Flow(inst, i, kBytes), [&](std::exception_ptr e, bool good) {
      if (!e && good) ++ok;
      if (++finished == kFlows) all.set_value();
    });
  }
  stack.Start();
  auto f = all.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(ok.load(), kFlows);
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       dispatcher->done + dispatcher->failed < kFlows && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(dispatcher->done.load() + dispatcher->failed.load(), kFlows);
  {
    std::lock_guard lk(dispatcher->mu);
    EXPECT_EQ(dispatcher->threads.size(), 4u);  // every engine loop carried flows
  }
  stack.Stop();
  loops->Stop();
}

// With K = 0 the engine side of every flow runs on the stack loop itself.
TEST(FlowLoops, ZeroEngineLoopsRunTheEngineSideOnTheStackLoop) {
  EchoServer server;
  Loop stack("stack");
  Instance inst;
  inst.SetEngineLoops(std::make_shared<EngineLoops>(0, stack.executor()));
  auto dispatcher = std::make_shared<LoopDispatcher>(server.endpoint());
  ASSERT_TRUE(inst.AddFeature(dispatcher));
  std::promise<bool> result;
  std::promise<std::thread::id> stackThread;
  asio::post(stack.executor().get(), [&] { stackThread.set_value(std::this_thread::get_id()); });
  asio::co_spawn(stack.executor().get(), Flow(inst, 0, 10000),
                 [&](std::exception_ptr e, bool good) { result.set_value(!e && good); });
  stack.Start();
  auto r = result.get_future();
  ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(r.get());
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       dispatcher->done + dispatcher->failed < 1 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(dispatcher->done.load(), 1);
  stack.Stop();
  std::lock_guard lk(dispatcher->mu);
  ASSERT_EQ(dispatcher->threads.size(), 1u);
  EXPECT_EQ(*dispatcher->threads.begin(), stackThread.get_future().get());
}

}  // namespace
}  // namespace ondrix
