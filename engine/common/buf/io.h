// Byte-stream roles the buffers read from and write to, and the stream errors.
//
// The stream roles and errors are the shared I/O vocabulary of common/io (the bridge's TCPConn is
// a ByteReader and ByteWriter too); this header adds the engine's own: RawConn is the system
// socket underneath a stream, offering vectored reads and gathered writes in one system call
// each.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "common/io/io.h"
#include "common/result/result.h"
#include "engine/common/common.h"

namespace ondrix::common::buf {

namespace asio = boost::asio;
using corvane::Error;
using corvane::Result;

using corvane::io::ByteReader;
using corvane::io::ByteWriter;
using corvane::io::ErrClosedPipe;
using corvane::io::ErrEOF;
using corvane::io::ErrUnexpectedEOF;
using corvane::io::FromErrorCode;
using corvane::io::IoResult;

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

// A stream that can wait until it has something to read without taking a buffer for it, so
// that an idle reader holds no memory.
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  // Returns once a read would not wait (data, end of stream or an error is there), or with the
  // error that ended the wait.
  virtual asio::awaitable<Result<void>> WaitReadable() = 0;
};

// Marks a datagram stream: each Read returns one datagram.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
};

}  // namespace ondrix::common::buf
