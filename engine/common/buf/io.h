// Byte-stream roles the buffers read from and write to, and the stream errors.
//
// The engine's streams are asynchronous: a ByteReader reads some bytes, a ByteWriter writes some,
// both as coroutines. RawConn is the system socket underneath a stream, offering vectored reads
// and gathered writes in one system call each.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "common/result/result.h"
#include "engine/common/common.h"

namespace ondrix::common::buf {

namespace asio = boost::asio;
using corvane::Error;
using corvane::Result;

// The end of a stream; compare with Error::is.
const Error& ErrEOF();
// A stream that ended in the middle of something that needed more bytes.
const Error& ErrUnexpectedEOF();
// An I/O error from asio: end of file becomes ErrEOF, anything else keeps its message and code.
Error FromErrorCode(const boost::system::error_code& ec);

// Bytes moved by one call together with the error that ended it, if any (both may be present:
// data followed by end of file).
struct IoResult {
  std::size_t n = 0;
  std::optional<Error> err;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual asio::awaitable<IoResult> Read(std::span<std::byte> p) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual asio::awaitable<IoResult> Write(std::span<const std::byte> p) = 0;
};

// Vectored I/O straight on a system socket; each call is one system call once ready.
class RawConn {
 public:
  virtual ~RawConn() = default;
  virtual asio::awaitable<IoResult> ReadV(std::span<const asio::mutable_buffer> bufs) = 0;
  virtual asio::awaitable<IoResult> WriteV(std::span<const asio::const_buffer> bufs) = 0;
};

// A stream that can expose its raw system connection.
class SysConnHolder {
 public:
  virtual ~SysConnHolder() = default;
  virtual Result<RawConn*> SysConn() = 0;
};

// Marks a datagram stream: each Read returns one datagram.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
};

}  // namespace ondrix::common::buf
