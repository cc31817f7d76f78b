// The one I/O vocabulary of the bridge (core/) and the engine (engine/): the result of a stream
// read or write, the stream roles, and the few shared errors every layer tests for.
//
// Errors are told apart by kind (`err.is(ErrEOF())`), never by their text: the texts are what
// users read, and two layers that spell "EOF" alike are still one error only when they share
// the sentinel. Relaying a TUN flow and relaying a kernel socket is therefore the same code: the
// bridge's end of stream is the engine's end of file.
//
// Never: throws, blocks, or owns a stream. This module has no state besides the sentinels,
// which are never destroyed (flows still running while the process exits keep using them).
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/result/result.h"

namespace corvane::io {

// Bytes moved by one call, and the error that ended it, if any. Both may be present (data and
// then the end of the stream): callers use the data first.
struct IoResult {
  std::size_t n = 0;
  std::optional<Error> err;
  explicit operator bool() const { return !err.has_value(); }
};

// The end of a stream: the peer finished sending ("EOF").
const Error& ErrEOF();
// A stream that ended in the middle of something that needed more bytes ("unexpected EOF").
const Error& ErrUnexpectedEOF();
// A read or write on a stream or pipe that was closed ("io: read/write on closed pipe").
const Error& ErrClosedPipe();
// A wait ended because the flow's context was cancelled ("context canceled") or passed its
// deadline ("context deadline exceeded").
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// Whether `e` is a cancellation (either kind): expected at the end of every cancelled flow.
bool IsCancellation(const Error& e);

// An asio error as a value: end of file becomes ErrEOF, an aborted operation ErrCanceled,
// anything else keeps its message and code.
Error FromErrorCode(const boost::system::error_code& ec);
// The other way, for code that speaks asio's completion signatures: ErrEOF is eof, ErrClosedPipe
// broken_pipe, a cancellation operation_aborted, anything else connection_aborted.
boost::system::error_code ToErrorCode(const Error& e);

// A stream that reads some bytes per call, as a coroutine. Read after the end gives ErrEOF.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual boost::asio::awaitable<IoResult> Read(std::span<std::byte> p) = 0;
};

// A stream that writes bytes, as a coroutine; the count says how many were taken.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual boost::asio::awaitable<IoResult> Write(std::span<const std::byte> p) = 0;
};

}  // namespace corvane::io
