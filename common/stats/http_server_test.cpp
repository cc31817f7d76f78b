#include "common/stats/http_server.h"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/stats/test_client.h"

namespace corvane::stats {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::Client;
using testing::Request;

// A server with short limits and a trivial page, on its own one-thread io_context.
class ServerTest : public ::testing::Test {
 protected:
  void Listen(ServerLimits limits) {
    auto s = StatsServer::Listen(
        io_.get_executor(), {asio::ip::address_v4::loopback(), 0},
        [](std::string_view path) {
          return Page{200, "text/plain", std::string(path), false};
        },
        limits);
    ASSERT_TRUE(s);
    server_ = *s;
    server_->Start();
    port_ = server_->LocalEndpoint().port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerTest() override {
    if (server_) server_->Close();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<StatsServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string host_;
};

TEST_F(ServerTest, SlowClientsAreCutOffWithoutHoldingUpOthers) {
  Listen({.idle = 300ms});
  // One client dribbles a request head, another connects and says nothing, a third stops
  // reading after its request.
  Client dribbler(port_), silent(port_);
  dribbler.WriteRaw("GET /a HTTP/1.1\r\nHo");
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    Client c(port_);
    EXPECT_EQ(c.Send(Request(http::verb::get, "/served", host_)).body(), "/served");
  }
  EXPECT_EQ(dribbler.ReadToEnd(), "");
  EXPECT_TRUE(testing::ClosedByPeer(dribbler.last_error())) << dribbler.last_error().message();
  EXPECT_EQ(silent.ReadToEnd(), "");
  EXPECT_TRUE(testing::ClosedByPeer(silent.last_error())) << silent.last_error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A reader that pauses in the middle of a large page holds only its own connection, and only
// until the idle limit.
TEST_F(ServerTest, PausedReaderOfALargePageIsDroppedAtTheIdleLimit) {
  auto s = StatsServer::Listen(
      io_.get_executor(), {asio::ip::address_v4::loopback(), 0},
      [](std::string_view path) {
        return Page{200, "text/plain", path == "/big" ? std::string(32 << 20, 'x') : "small", false};
      },
      {.idle = 300ms});
  ASSERT_TRUE(s);
  server_ = *s;
  server_->Start();
  port_ = server_->LocalEndpoint().port();
  host_ = "127.0.0.1:" + std::to_string(port_);
  thread_ = std::thread([this] { io_.run(); });

  // The kernel buffers hold a few MiB of the 32 MiB; the server then waits on the rest.
  Client paused(port_);
  paused.WriteRaw("GET /big HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  Client other(port_);
  EXPECT_EQ(other.Send(Request(http::verb::get, "/small", host_)).body(), "small");
  std::this_thread::sleep_for(600ms);  // past the limit, without reading
  std::string got = paused.ReadToEnd();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 "));
  EXPECT_LT(got.size(), std::size_t{32} << 20);  // cut off, not delivered whole
  EXPECT_TRUE(testing::ClosedByPeer(paused.last_error())) << paused.last_error().message();
}

TEST_F(ServerTest, KeepAliveConnectionEndsAfterTheIdleLimit) {
  Listen({.idle = 200ms});
  Client c(port_);
  EXPECT_EQ(c.Send(Request(http::verb::get, "/one", host_)).body(), "/one");
  EXPECT_EQ(c.Send(Request(http::verb::get, "/two", host_)).body(), "/two");
  EXPECT_EQ(c.ReadToEnd(), "");
  EXPECT_TRUE(testing::ClosedByPeer(c.last_error())) << c.last_error().message();
}

TEST_F(ServerTest, ConnectionLimitIsAParameter) {
  Listen({.connections = 2});
  Client a(port_), b(port_);
  EXPECT_EQ(a.Send(Request(http::verb::get, "/a", host_)).body(), "/a");
  EXPECT_EQ(b.Send(Request(http::verb::get, "/b", host_)).body(), "/b");
  Client c(port_, 5s);
  c.WriteRaw("GET /c HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  EXPECT_EQ(c.ReadToEnd(), "");
  EXPECT_EQ(a.Send(Request(http::verb::get, "/a2", host_)).body(), "/a2");  // the open ones go on
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Listen({});
  Client c(port_);
  c.WriteRaw("GET /1 HTTP/1.1\r\nHost: " + host_ + "\r\n\r\nGET /2 HTTP/1.1\r\nHost: " + host_ +
             "\r\n\r\nGET /3 HTTP/1.0\r\nHost: " + host_ + "\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "/1");
  EXPECT_EQ(c.Read().body(), "/2");
  auto last = c.Read();
  EXPECT_EQ(last.body(), "/3");
  EXPECT_FALSE(last.keep_alive());  // HTTP/1.0 without keep-alive ends the connection
}

TEST(ServerListen, ReportsWhyItCannotBind) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  auto s = StatsServer::Listen(io.get_executor(), taken.local_endpoint(), [](std::string_view) { return Page{}; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Address already in use");
}

}  // namespace
}  // namespace corvane::stats
