/*
 * Implements the socket-backed connections on top of Asio. Reads, writes and waits first look at
 * the coroutine's cancellation state, then await the operation with its error code returned as a
 * value, and turn that code into the buffer layer's error. TCP byte reads and writes go through
 * the stream wrapper, while waiting, shutdown and close act on the socket that the wrapper shares.
 * The UDP classes convert addresses at the edge: IPv4 targets are mapped for IPv6 sockets, and the
 * packet socket unmaps senders again.
 */
#include "engine/transport/internet/socket_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/buf/reader.h"
#include "engine/transport/internet/system_dialer.h"

namespace ondrix::transport::internet {
namespace {

using asio::ip::udp;

// Keeps the byte count next to the error, so a caller still sees what was transferred before a
// failure.
buf::IoResult Done(const boost::system::error_code& ec, std::size_t n) {
  if (ec) return buf::IoResult{n, buf::FromErrorCode(ec)};
  return buf::IoResult{n, std::nullopt};
}

template <class Socket>
Result<void> CloseSocket(Socket& s) {
  boost::system::error_code ec;
  // A socket that is already closed counts as success, which is what lets Close be called more
  // than once.
  if (!s.is_open()) return corvane::Ok();
  s.close(ec);
  if (ec) return corvane::Fail(buf::FromErrorCode(ec));
  return corvane::Ok();
}

}  // namespace

udp::endpoint ForSocket(const udp::socket& s, const udp::endpoint& to) {
  boost::system::error_code ec;
  auto local = s.local_endpoint(ec);
  if (!ec && local.address().is_v6() && to.address().is_v4()) {
    return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  }
  return to;
}

Result<buf::RawConn*> TCPConnection::SysConn() { return io_->SysConn(); }

asio::awaitable<Result<void>> TCPConnection::WaitReadable() {
  // A cancellation that came before this call is answered with an error result, and no wait is
  // started.
  if (buf::Canceled(co_await asio::this_coro::cancellation_state)) co_return corvane::Fail(corvane::io::ErrCanceled());
  auto [ec] = co_await s_->async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return corvane::Fail(buf::FromErrorCode(ec));
  co_return corvane::Ok();
}

asio::awaitable<buf::ReadResult> TCPConnection::ReadMultiBuffer() {
  // Buffers are taken only once the socket has something for them.
  if (auto ready = co_await WaitReadable(); !ready) co_return buf::ReadResult{{}, ready.take_error()};
  // Built over the stream wrapper and not over this connection, which is a Reader itself and would
  // lead back into this method. It is kept for later reads.
  if (!reader_) reader_ = buf::NewReader(io_);
  co_return co_await reader_->ReadMultiBuffer();
}

Result<void> TCPConnection::Close() { return CloseSocket(*s_); }

Result<void> TCPConnection::CloseWrite() {
  boost::system::error_code ec;
  // Shuts down the sending half only and leaves the descriptor open. Unlike Close, it reports an
  // error when the socket is already closed.
  s_->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return corvane::Fail(buf::FromErrorCode(ec));
  return corvane::Ok();
}

std::optional<asio::ip::tcp::endpoint> TCPConnection::LocalEndpoint() const {
  boost::system::error_code ec;
  auto ep = s_->local_endpoint(ec);
  // A closed socket has no address to give, so the error becomes an empty result.
  if (ec) return std::nullopt;
  return ep;
}

std::optional<asio::ip::tcp::endpoint> TCPConnection::RemoteEndpoint() const {
  boost::system::error_code ec;
  auto ep = s_->remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

asio::awaitable<buf::IoResult> UDPConnection::Read(std::span<std::byte> p) {
  if (buf::Canceled(co_await asio::this_coro::cancellation_state))
    co_return buf::IoResult{0, corvane::io::ErrCanceled()};
  // Needed by the receive call but then dropped: a caller of Read does not learn who sent the
  // datagram.
  udp::endpoint from;
  auto [ec, n] =
      co_await s_->async_receive_from(asio::buffer(p.data(), p.size()), from, asio::as_tuple(asio::use_awaitable));
  co_return Done(ec, n);
}

asio::awaitable<buf::IoResult> UDPConnection::Write(std::span<const std::byte> p) {
  if (buf::Canceled(co_await asio::this_coro::cancellation_state))
    co_return buf::IoResult{0, corvane::io::ErrCanceled()};
  // The target is converted on each write and to_ itself keeps the form it was given.
  auto [ec, n] = co_await s_->async_send_to(asio::buffer(p.data(), p.size()), ForSocket(*s_, to_),
                                            asio::as_tuple(asio::use_awaitable));
  co_return Done(ec, n);
}

Result<void> UDPConnection::Close() { return CloseSocket(*s_); }

asio::awaitable<ReadFromResult> UDPPacketConn::ReadFrom(std::span<std::byte> p) {
  if (buf::Canceled(co_await asio::this_coro::cancellation_state)) {
    co_return ReadFromResult{0, {}, corvane::io::ErrCanceled()};
  }
  udp::endpoint from;
  auto [ec, n] =
      co_await s_->async_receive_from(asio::buffer(p.data(), p.size()), from, asio::as_tuple(asio::use_awaitable));
  // On an error the address is only the unfilled default, so callers must look at err before they
  // use addr.
  ReadFromResult r{n, Unmapped(from), std::nullopt};
  if (ec) r.err = buf::FromErrorCode(ec);
  co_return r;
}

asio::awaitable<buf::IoResult> UDPPacketConn::WriteTo(std::span<const std::byte> p, udp::endpoint to) {
  if (buf::Canceled(co_await asio::this_coro::cancellation_state))
    co_return buf::IoResult{0, corvane::io::ErrCanceled()};
  auto [ec, n] = co_await s_->async_send_to(asio::buffer(p.data(), p.size()), ForSocket(*s_, to),
                                            asio::as_tuple(asio::use_awaitable));
  co_return Done(ec, n);
}

udp::endpoint UDPPacketConn::LocalAddr() const {
  boost::system::error_code ec;
  auto ep = s_->local_endpoint(ec);
  return ec ? udp::endpoint() : Unmapped(ep);
}

Result<void> UDPPacketConn::Close() { return CloseSocket(*s_); }

}  // namespace ondrix::transport::internet
