// TCPStream: a TCPConn as an Asio asynchronous read and write stream, so that relay code written
// for kernel sockets (asio::async_read, asio::async_write, any completion token) runs unchanged
// over a flow from the TUN device.
//
// Errors come back as error codes: end of stream as asio::error::eof, a closed or released flow
// as asio::error::broken_pipe, anything else as asio::error::connection_aborted.
#pragma once

#include "core/bridge_errors.h"
#include "core/tcp_conn.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>

#include <exception>
#include <memory>

namespace corvane::core {

class TCPStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  TCPStream(std::shared_ptr<TCPConn> conn, executor_type executor)
      : conn_(std::move(conn)), executor_(std::move(executor)) {}

  executor_type get_executor() const { return executor_; }
  const std::shared_ptr<TCPConn>& conn() const { return conn_; }

  static boost::system::error_code ToErrorCode(const IoResult& r) {
    return r.err ? io::ToErrorCode(*r.err) : boost::system::error_code();
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    const boost::asio::mutable_buffer b = firstBuffer<boost::asio::mutable_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buf) {
          run(conn_->Read({static_cast<std::byte*>(buf.data()), buf.size()}), std::move(handler));
        },
        token, b);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    const boost::asio::const_buffer b = firstBuffer<boost::asio::const_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buf) {
          run(conn_->Write({static_cast<const std::byte*>(buf.data()), buf.size()}), std::move(handler));
        },
        token, b);
  }

 private:
  // Asio's stream operations move the first non-empty buffer of a sequence.
  template <class Buffer, class Sequence>
  static Buffer firstBuffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  template <class Handler>
  void run(boost::asio::awaitable<IoResult> op, Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler, executor_);
    boost::asio::co_spawn(
        executor_, std::move(op), [h = std::move(handler), ex](std::exception_ptr e, IoResult r) mutable {
          const boost::system::error_code ec = e ? boost::asio::error::connection_aborted : ToErrorCode(r);
          boost::asio::dispatch(ex, [h = std::move(h), ec, n = r.n]() mutable { std::move(h)(ec, n); });
        });
  }

  std::shared_ptr<TCPConn> conn_;
  executor_type executor_;
};

}  // namespace corvane::core
