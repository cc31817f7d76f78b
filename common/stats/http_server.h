// StatsServer: the statistics page's HTTP/1.1 server (Boost.Beast) on one single-threaded
// executor.
//
// Bounded so that no client can hurt the daemon: by default at most 64 open connections (more are
// closed at once), a request head of at most 8 KiB (431), a body of at most 64 KiB (413),
// malformed requests answered 400 and closed, and 10 s for each request to arrive and each
// response to leave. Requests whose Host is not the page's own loopback address get 403; any method is
// served (HEAD without the body). Never blocks the executor except to build a page.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result/result.h"

namespace corvane::stats {

struct ServerLimits {
  std::size_t connections = 64;
  std::size_t head = 8 * 1024;
  std::size_t body = 64 * 1024;
  std::chrono::steady_clock::duration idle = std::chrono::seconds(10);  // per request and per response
};

struct Page {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  bool cross_origin = false;  // shared with loopback origins (Access-Control-* headers)
};

// Answers a request path (query removed); runs on the server's executor.
using PageHandler = std::function<Page(std::string_view path)>;

class StatsServer : public std::enable_shared_from_this<StatsServer> {
 public:
  // Binds and listens on `at`; the error names the reason (port taken, no such address).
  static Result<std::shared_ptr<StatsServer>> Listen(boost::asio::any_io_executor ex,
                                                     const boost::asio::ip::tcp::endpoint& at, PageHandler pages,
                                                     ServerLimits limits = {});
  ~StatsServer();

  // Starts accepting on the executor.
  void Start();
  // Closes the listener and every open connection (on the executor; safe from any thread).
  void Close();
  boost::asio::ip::tcp::endpoint LocalEndpoint() const { return local_; }

  StatsServer(boost::asio::ip::tcp::acceptor acceptor, PageHandler pages, ServerLimits limits);

 private:
  struct Connection;
  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Serve(std::unique_ptr<Connection> conn);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  PageHandler pages_;
  ServerLimits limits_;
  std::unordered_set<Connection*> connections_;  // touched on the executor only
  bool closed_ = false;
};

}  // namespace corvane::stats
