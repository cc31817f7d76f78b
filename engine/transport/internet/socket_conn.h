// Connections over system sockets: a connected TCP socket, a UDP socket that talks to one
// destination, and an unconnected UDP socket.
//
// Each shares ownership of its socket and closes it on Close, which ends the pending reads and
// writes; every call honours the awaiting coroutine's cancellation.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/common/buf/asio_stream.h"
#include "engine/common/buf/roles.h"
#include "engine/transport/internet/connection.h"

namespace ondrix::transport::internet {

// Also a buffer Reader that waits for the socket to be readable before it takes a pooled buffer,
// so an idle connection holds no 64 KiB buffer in a pending read; once readable it reads as
// NewReader would (vectored batches when enabled).
class TCPConnection final : public Connection,
                            public buf::Reader,
                            public buf::RawConn,
                            public buf::SysConnHolder,
                            public buf::ReadWaiter {
 public:
  explicit TCPConnection(std::shared_ptr<asio::ip::tcp::socket> s)
      : s_(s), io_(std::make_shared<buf::StreamSocket<asio::ip::tcp::socket>>(std::move(s))) {}
  asio::awaitable<buf::IoResult> Read(std::span<std::byte> p) override { return io_->Read(p); }
  asio::awaitable<buf::IoResult> Write(std::span<const std::byte> p) override { return io_->Write(p); }
  asio::awaitable<buf::IoResult> ReadV(std::span<const asio::mutable_buffer> b) override { return io_->ReadV(b); }
  asio::awaitable<buf::IoResult> WriteV(std::span<const asio::const_buffer> b) override { return io_->WriteV(b); }
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;
  asio::awaitable<Result<void>> WaitReadable() override;
  Result<buf::RawConn*> SysConn() override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  std::optional<asio::ip::tcp::endpoint> LocalEndpoint() const override;
  std::optional<asio::ip::tcp::endpoint> RemoteEndpoint() const override;
  asio::ip::tcp::socket& socket() { return *s_; }

 private:
  std::shared_ptr<asio::ip::tcp::socket> s_;
  std::shared_ptr<buf::StreamSocket<asio::ip::tcp::socket>> io_;
  std::shared_ptr<buf::Reader> reader_;  // made on the first read
};

// Reads datagrams from any sender; writes go to `to` (the socket may or may not be connected).
class UDPConnection final : public Connection, public buf::PacketConn {
 public:
  UDPConnection(std::shared_ptr<asio::ip::udp::socket> s, asio::ip::udp::endpoint to) : s_(std::move(s)), to_(to) {}
  asio::awaitable<buf::IoResult> Read(std::span<std::byte> p) override;
  asio::awaitable<buf::IoResult> Write(std::span<const std::byte> p) override;
  Result<void> Close() override;

 private:
  std::shared_ptr<asio::ip::udp::socket> s_;
  asio::ip::udp::endpoint to_;
};

class UDPPacketConn final : public PacketConn {
 public:
  explicit UDPPacketConn(std::shared_ptr<asio::ip::udp::socket> s) : s_(std::move(s)) {}
  asio::awaitable<ReadFromResult> ReadFrom(std::span<std::byte> p) override;
  asio::awaitable<buf::IoResult> WriteTo(std::span<const std::byte> p, asio::ip::udp::endpoint to) override;
  asio::ip::udp::endpoint LocalAddr() const override;
  Result<void> Close() override;

 private:
  std::shared_ptr<asio::ip::udp::socket> s_;
};

// `to` as the socket's family needs it: an IPv4 endpoint for an IPv6 socket becomes IPv4-mapped.
asio::ip::udp::endpoint ForSocket(const asio::ip::udp::socket& s, const asio::ip::udp::endpoint& to);

}  // namespace ondrix::transport::internet
