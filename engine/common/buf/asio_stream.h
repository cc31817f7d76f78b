// Adapters from asio sockets to the engine's stream roles.
//
// StreamSocket wraps a connected stream socket (TCP, local): byte reads and writes, and its raw
// connection for vectored reads and gathered writes (one recvmsg/sendmsg each, asio waiting for
// readiness). DatagramSocket wraps a connected datagram socket: each read is one datagram.
// The adapters share ownership of the socket (it lives as long as any reader or writer over it)
// and never close it. Every operation honours the awaiting coroutine's cancellation: once its
// context is cancelled, each call returns the cancellation error without touching the socket.
#pragma once

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/exec/exec.h"

#include "engine/common/buf/io.h"

namespace ondrix::common::buf {

inline bool Canceled(const asio::cancellation_state& s) { return corvane::exec::Cancelled(s); }

template <class Socket>
class StreamSocket : public ByteReader, public ByteWriter, public RawConn, public SysConnHolder, public ReadWaiter {
 public:
  explicit StreamSocket(std::shared_ptr<Socket> s) : s_(std::move(s)) {}

  asio::awaitable<Result<void>> WaitReadable() override {
    if (Canceled(co_await asio::this_coro::cancellation_state)) co_return corvane::Fail(corvane::io::ErrCanceled());
    auto [ec] = co_await s_->async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return corvane::Fail(FromErrorCode(ec));
    co_return corvane::Ok();
  }

  asio::awaitable<IoResult> Read(std::span<std::byte> p) override {
    if (Canceled(co_await asio::this_coro::cancellation_state)) co_return IoResult{0, corvane::io::ErrCanceled()};
    auto [ec, n] = co_await s_->async_read_some(asio::buffer(p.data(), p.size()), asio::as_tuple(asio::use_awaitable));
    co_return Done(ec, n);
  }
  asio::awaitable<IoResult> Write(std::span<const std::byte> p) override {
    if (Canceled(co_await asio::this_coro::cancellation_state)) co_return IoResult{0, corvane::io::ErrCanceled()};
    auto [ec, n] = co_await s_->async_write_some(asio::buffer(p.data(), p.size()), asio::as_tuple(asio::use_awaitable));
    co_return Done(ec, n);
  }
  asio::awaitable<IoResult> ReadV(std::span<const asio::mutable_buffer> bufs) override {
    if (Canceled(co_await asio::this_coro::cancellation_state)) co_return IoResult{0, corvane::io::ErrCanceled()};
    auto [ec, n] = co_await s_->async_read_some(bufs, asio::as_tuple(asio::use_awaitable));
    co_return Done(ec, n);
  }
  asio::awaitable<IoResult> WriteV(std::span<const asio::const_buffer> bufs) override {
    if (Canceled(co_await asio::this_coro::cancellation_state)) co_return IoResult{0, corvane::io::ErrCanceled()};
    auto [ec, n] = co_await s_->async_write_some(bufs, asio::as_tuple(asio::use_awaitable));
    co_return Done(ec, n);
  }
  Result<RawConn*> SysConn() override {
    if (!s_->is_open()) return corvane::Fail("socket is closed");
    return static_cast<RawConn*>(this);
  }
  Socket& socket() { return *s_; }

 private:
  static IoResult Done(const boost::system::error_code& ec, std::size_t n) {
    if (ec) return IoResult{n, FromErrorCode(ec)};
    return IoResult{n, std::nullopt};
  }
  std::shared_ptr<Socket> s_;
};

template <class Socket>
class DatagramSocket : public ByteReader, public ByteWriter, public PacketConn {
 public:
  explicit DatagramSocket(std::shared_ptr<Socket> s) : s_(std::move(s)) {}
  asio::awaitable<IoResult> Read(std::span<std::byte> p) override {
    if (Canceled(co_await asio::this_coro::cancellation_state)) co_return IoResult{0, corvane::io::ErrCanceled()};
    auto [ec, n] = co_await s_->async_receive(asio::buffer(p.data(), p.size()), asio::as_tuple(asio::use_awaitable));
    co_return ec ? IoResult{n, FromErrorCode(ec)} : IoResult{n, std::nullopt};
  }
  asio::awaitable<IoResult> Write(std::span<const std::byte> p) override {
    if (Canceled(co_await asio::this_coro::cancellation_state)) co_return IoResult{0, corvane::io::ErrCanceled()};
    auto [ec, n] = co_await s_->async_send(asio::buffer(p.data(), p.size()), asio::as_tuple(asio::use_awaitable));
    co_return ec ? IoResult{n, FromErrorCode(ec)} : IoResult{n, std::nullopt};
  }

 private:
  std::shared_ptr<Socket> s_;
};

}  // namespace ondrix::common::buf
