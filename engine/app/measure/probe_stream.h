// ProbeStream: an in-process stream connection seen as an Asio stream, so that Asio's TLS
// stream can run a client handshake over it.
//
// Every read and write is one coroutine of the connection on the stream's executor; the
// connection's errors become Asio error codes (end of stream is asio::error::eof). One read and
// one write may be pending at a time, as Asio's stream contract allows.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/error_code.hpp>

#include "common/io/io.h"
#include "engine/dial.h"

namespace ondrix::app::measure {

class ProbeStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = ProbeStream;

  ProbeStream(std::shared_ptr<StreamConn> conn, executor_type ex) : conn_(std::move(conn)), ex_(std::move(ex)) {}

  executor_type get_executor() const { return ex_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<StreamConn> conn, executor_type ex, boost::asio::mutable_buffer b) {
          boost::asio::co_spawn(
              ex, ReadSome(std::move(conn), b),
              [h = std::move(handler)](std::exception_ptr, Outcome r) mutable { std::move(h)(r.first, r.second); });
        },
        token, conn_, ex_,
        First(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<StreamConn> conn, executor_type ex, boost::asio::const_buffer b) {
          boost::asio::co_spawn(
              ex, WriteSome(std::move(conn), b),
              [h = std::move(handler)](std::exception_ptr, Outcome r) mutable { std::move(h)(r.first, r.second); });
        },
        token, conn_, ex_,
        First(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)));
  }

 private:
  using Outcome = std::pair<boost::system::error_code, std::size_t>;

  // The first non-empty buffer of a sequence (an empty one when all are): a read or write of
  // "some" bytes may stop after it.
  template <class It>
  static auto First(It begin, It end) -> std::remove_cvref_t<decltype(*begin)> {
    for (It it = begin; it != end; ++it) {
      if (it->size() > 0) return *it;
    }
    return {};
  }

  static boost::asio::awaitable<Outcome> ReadSome(std::shared_ptr<StreamConn> conn, boost::asio::mutable_buffer b) {
    if (b.size() == 0) co_return Outcome{};
    auto r = co_await conn->Read(std::span(static_cast<std::byte*>(b.data()), b.size()));
    if (r.n > 0) co_return Outcome{{}, r.n};
    co_return Outcome{r.err ? corvane::io::ToErrorCode(*r.err) : boost::asio::error::eof, 0};
  }
  static boost::asio::awaitable<Outcome> WriteSome(std::shared_ptr<StreamConn> conn, boost::asio::const_buffer b) {
    if (b.size() == 0) co_return Outcome{};
    auto r = co_await conn->Write(std::span(static_cast<const std::byte*>(b.data()), b.size()));
    if (r.err) co_return Outcome{corvane::io::ToErrorCode(*r.err), 0};
    co_return Outcome{{}, r.n};
  }

  std::shared_ptr<StreamConn> conn_;
  executor_type ex_;
};

}  // namespace ondrix::app::measure
