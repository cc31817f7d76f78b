// Adapters from asio sockets to the engine's stream roles.
//
// StreamSocket wraps a connected stream socket (TCP, local): byte reads and writes, and its raw
// connection for vectored reads and gathered writes (one recvmsg/sendmsg each, asio waiting for
// readiness). DatagramSocket wraps a connected datagram socket: each read is one datagram.
// The adapters hold the socket by reference and never close it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/buf/io.h"

namespace ondrix::common::buf {

template <class Socket>
class StreamSocket : public ByteReader, public ByteWriter, public RawConn, public SysConnHolder {
 public:
  explicit StreamSocket(Socket& s) : s_(s) {}

  asio::awaitable<IoResult> Read(std::span<std::byte> p) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(p.data(), p.size()), asio::as_tuple(asio::use_awaitable));
    co_return Done(ec, n);
  }
  asio::awaitable<IoResult> Write(std::span<const std::byte> p) override {
    auto [ec, n] = co_await s_.async_write_some(asio::buffer(p.data(), p.size()), asio::as_tuple(asio::use_awaitable));
    co_return Done(ec, n);
  }
  asio::awaitable<IoResult> ReadV(std::span<const asio::mutable_buffer> bufs) override {
    auto [ec, n] = co_await s_.async_read_some(bufs, asio::as_tuple(asio::use_awaitable));
    co_return Done(ec, n);
  }
  asio::awaitable<IoResult> WriteV(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await s_.async_write_some(bufs, asio::as_tuple(asio::use_awaitable));
    co_return Done(ec, n);
  }
  Result<RawConn*> SysConn() override {
    if (!s_.is_open()) return corvane::Fail("socket is closed");
    return static_cast<RawConn*>(this);
  }
  Socket& socket() { return s_; }

 private:
  static IoResult Done(const boost::system::error_code& ec, std::size_t n) {
    if (ec) return IoResult{n, FromErrorCode(ec)};
    return IoResult{n, std::nullopt};
  }
  Socket& s_;
};

template <class Socket>
class DatagramSocket : public ByteReader, public ByteWriter, public PacketConn {
 public:
  explicit DatagramSocket(Socket& s) : s_(s) {}
  asio::awaitable<IoResult> Read(std::span<std::byte> p) override {
    auto [ec, n] = co_await s_.async_receive(asio::buffer(p.data(), p.size()), asio::as_tuple(asio::use_awaitable));
    co_return ec ? IoResult{n, FromErrorCode(ec)} : IoResult{n, std::nullopt};
  }
  asio::awaitable<IoResult> Write(std::span<const std::byte> p) override {
    auto [ec, n] = co_await s_.async_send(asio::buffer(p.data(), p.size()), asio::as_tuple(asio::use_awaitable));
    co_return ec ? IoResult{n, FromErrorCode(ec)} : IoResult{n, std::nullopt};
  }

 private:
  Socket& s_;
};

}  // namespace ondrix::common::buf
