// TCP flows for flow handlers.
//
// Every TCP connection that the userspace stack terminates becomes a TCPConn, handed to the
// registered TCPConnHandler on a coroutine of its own. The stack drives the connection through
// callbacks on whichever thread holds lwipMutex; those callbacks never block: received bytes go
// to the flow's own receive queue (never more than the receive window the stack advertised) and
// parked coroutines are woken by posting to their executors. `Read` takes bytes from that queue
// and only then opens the window by what it took, so an application sends no faster than its
// handler reads, and a slow handler delays nobody else.
//
// Executors: the handler coroutines (`Handle`) run on the serial executor given with
// `RegisterTCPConnHandler`: the stack loop, the one io_context the packet pump runs, so stack
// callbacks, wakes and handlers share one thread and no flow needs a lock hop to reach its
// handler. A TCPConn's own coroutines resume on the executor of the coroutine that awaits them.
// Waits honour cancellation: a Read or Write awaited by a coroutine whose context is cancelled
// returns io::ErrCanceled(), the first time and every later time.
//
// Roles: a TCPConn is the engine's ByteReader and ByteWriter (common/io), so relaying a TUN flow
// and relaying a kernel socket is the same Copy, and the end of the application's stream is the
// engine's end of file (io::ErrEOF()).
//
// Lifetime: the bridge owns the flow record from accept to release; handlers hold it by
// shared_ptr and may keep it after release (every operation then fails cleanly).
#pragma once

#include "common/exec/exec.h"
#include "common/io/io.h"
#include "common/result/result.h"
#include "core/addr.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace corvane::core {

// The outcome of a stream read or write: the count moved, and the error that ended the call
// (ErrEOF() for a read after the application's FIN, ErrClosedPipe() after close or release).
using io::IoResult;

class TCPConn : public io::ByteReader, public io::ByteWriter {
 public:
  // Forces a reset at the block's next callback (acknowledgement, poll within 4 s, or FIN) and
  // wakes every waiting reader and writer. Never suspends; callable from any thread.
  virtual void Abort() = 0;
  // CloseRead, then CloseWrite; runs once, every call returns the one result.
  virtual boost::asio::awaitable<Result<void>> Close() = 0;
  // The handler will read no more: queued bytes are dropped, a waiting Read ends with
  // ErrClosedPipe(), and the application's next data shuts the block's receiving side.
  virtual boost::asio::awaitable<Result<void>> CloseRead() = 0;
  // Sends a FIN after the bytes already queued.
  virtual boost::asio::awaitable<Result<void>> CloseWrite() = 0;

  // The application's end of the connection.
  virtual TCPAddr LocalAddr() const = 0;
  // The destination the application connected to.
  virtual TCPAddr RemoteAddr() const = 0;

  // Up to buf.size() bytes; waits until bytes, the application's FIN (ErrEOF) or a close.
  boost::asio::awaitable<IoResult> Read(std::span<std::byte> buf) override = 0;
  // Waits until a Read would not wait (bytes, the FIN, a close or a failure), without taking
  // anything: a reader that waits here first holds no buffer while the application is quiet.
  // The cancellation error when the awaiting coroutine is cancelled.
  virtual boost::asio::awaitable<Result<void>> WaitReadable() = 0;
  // WaitReadable on a callback: `ready` is posted to `ex` once, when a Read would not wait (bytes,
  // the FIN, a close, a reset or the release). A relay that waits here parks one small handler
  // instead of a coroutine. Never runs `ready` inline; a flow record destroyed first drops it
  // uncalled.
  virtual void NotifyReadable(boost::asio::any_io_executor ex, std::function<void()> ready) = 0;
  // All of data, in passes bounded by the stack's free send buffer, each pass after an
  // acknowledgement or poll made room; fails with ErrClosedPipe() once sending is shut, the flow
  // is released or failed. Concurrent writers are served one after another.
  boost::asio::awaitable<IoResult> Write(std::span<const std::byte> data) override = 0;

  // Accepted for stream compatibility and ignored: waits end by data, FIN, close or Abort.
  virtual Result<void> SetDeadline(std::chrono::steady_clock::time_point) { return Ok(); }
  virtual Result<void> SetReadDeadline(std::chrono::steady_clock::time_point) { return Ok(); }
  virtual Result<void> SetWriteDeadline(std::chrono::steady_clock::time_point) { return Ok(); }
};

class TCPConnHandler {
 public:
  virtual ~TCPConnHandler() = default;
  // Called once per connection, as its own coroutine, with the address the application connected
  // to. Data from the application is held back until Handle returns, so Handle starts its relay
  // on coroutines of its own and returns; an error resets the connection.
  virtual boost::asio::awaitable<Result<void>> Handle(std::shared_ptr<TCPConn> conn, TCPAddr target) = 0;
};

// Stores the handler and the serial executor its coroutines run on (the stack loop). Start-up
// only, before packets flow.
void RegisterTCPConnHandler(std::shared_ptr<TCPConnHandler> handler, exec::SerialExecutor executor);

}  // namespace corvane::core
