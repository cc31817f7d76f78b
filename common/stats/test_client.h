// A blocking HTTP client for the statistics server's tests, with a receive time-out so that a
// test fails instead of hanging.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace corvane::stats::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  http::response<http::string_body> Send(http::request<http::string_body> req) {
    req.prepare_payload();
    http::write(socket_, req);
    return Read(req.method() == http::verb::head);
  }

  http::response<http::string_body> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  void WriteRaw(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Everything until the peer closes (or the time-out, which ends the read with what came).
  std::string ReadToEnd() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    boost::system::error_code ec;
    char chunk[4096];
    for (;;) {
      std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      out.append(chunk, n);
    }
    last_error_ = ec;
    return out;
  }
  // The error that ended ReadToEnd: end of file (or a reset) when the server closed.
  boost::system::error_code last_error() const { return last_error_; }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  boost::system::error_code last_error_;
};

inline http::request<http::string_body> Request(http::verb method, std::string target, std::string host) {
  http::request<http::string_body> req{method, target, 11};
  if (!host.empty()) req.set(http::field::host, host);
  return req;
}

inline bool ClosedByPeer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace corvane::stats::testing
