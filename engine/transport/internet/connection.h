// The connections the dialing layer hands to outbound protocols.
//
// A Connection is a byte stream to one peer (a connected TCP socket, a UDP socket bound to one
// destination, or a chained flow through another outbound); buf::NewReader and buf::NewWriter
// pick the fastest buffer reader and writer from the further roles it has (RawConn for vectored
// reads and gathered writes, PacketConn for datagrams). A PacketConn is an unconnected datagram
// socket: every datagram carries its own peer.
//
// Connections share ownership of their sockets; Close may be called from any task of the flow's
// executor, more than once, and ends pending reads and writes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/common/buf/io.h"
#include "engine/common/common.h"

namespace ondrix::transport::internet {

namespace asio = boost::asio;
namespace buf = common::buf;
using corvane::Error;
using corvane::Result;

class Connection : public buf::ByteReader, public buf::ByteWriter, public common::Closable {
 public:
  // The socket's addresses; none for connections that have no socket of their own.
  virtual std::optional<asio::ip::tcp::endpoint> LocalEndpoint() const { return std::nullopt; }
  virtual std::optional<asio::ip::tcp::endpoint> RemoteEndpoint() const { return std::nullopt; }
  // Tells the peer that nothing more will be sent, where the connection can say so; reads go on.
  virtual Result<void> CloseWrite() { return corvane::Ok(); }
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct ReadFromResult {
  std::size_t n = 0;
  asio::ip::udp::endpoint addr;  // the sender; IPv4 senders are plain IPv4 endpoints
  std::optional<Error> err;
};

class PacketConn : public common::Closable {
 public:
  // One datagram; a longer one is cut to the span.
  virtual asio::awaitable<ReadFromResult> ReadFrom(std::span<std::byte> p) = 0;
  virtual asio::awaitable<buf::IoResult> WriteTo(std::span<const std::byte> p, asio::ip::udp::endpoint to) = 0;
  virtual asio::ip::udp::endpoint LocalAddr() const = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

}  // namespace ondrix::transport::internet
