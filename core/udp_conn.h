// UDP flows for flow handlers.
//
// The stack's one UDP block receives every datagram; the bridge groups them into one UDPConn per
// application socket (source address and port), whatever destinations that socket sends to. The
// first datagram of a new source creates the flow and starts `Connect` of the registered
// UDPConnHandler as a coroutine; up to four datagrams that arrive meanwhile are queued and handed
// to `ReceiveTo` in order once `Connect` succeeds. Replies go back through `WriteFrom`, from the
// address the application sent to.
//
// Threads: the handler's `ReceiveTo` runs inside the stack's receive callback, with lwipMutex
// held: it must not block or suspend, and it may call `WriteFrom` synchronously. `Connect` runs on
// the serial executor given with `RegisterUDPConnHandler` (the stack loop), without the lock.
// `WriteFrom` and `Close` never suspend (they take lwipMutex briefly unless the calling thread
// already holds it), so they are plain calls usable from coroutines and from `ReceiveTo` alike.
#pragma once

#include "common/exec/exec.h"
#include "common/result/result.h"
#include "core/addr.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>

namespace corvane::core {

class UDPConn {
 public:
  virtual ~UDPConn() = default;
  // Ends the flow; the next datagram from the same socket starts a new flow. Always succeeds.
  virtual Result<void> Close() = 0;
  // The application's socket.
  virtual UDPAddr LocalAddr() const = 0;
  // Sends one datagram to the application with the given source; returns the payload length.
  // Errors: "not connected", "connection closed", "failed to convert IP address", and
  // "datagram too long" for a payload over 65527 bytes.
  virtual Result<std::size_t> WriteFrom(std::span<const std::byte> data, const UDPAddr& source) = 0;
};

class UDPConnHandler {
 public:
  virtual ~UDPConnHandler() = default;
  // Once per flow, as its own coroutine, with the destination of the flow's first datagram.
  // An error closes the flow and drops what was queued.
  virtual boost::asio::awaitable<Result<void>> Connect(std::shared_ptr<UDPConn> conn, UDPAddr target) = 0;
  // One datagram from the application to `dest`. Runs with lwipMutex held (from the receive
  // callback) or on the connect coroutine for queued datagrams; must not block. The bytes are
  // valid only during the call (they may be the packet pump's own buffer); copy what you keep.
  virtual Result<void> ReceiveTo(const std::shared_ptr<UDPConn>& conn, std::span<const std::byte> data,
                                 const UDPAddr& dest) = 0;
};

// Stores the handler (replacing an earlier one) and the executor `Connect` runs on. Start-up
// only, before packets flow.
void RegisterUDPConnHandler(std::shared_ptr<UDPConnHandler> handler, exec::SerialExecutor executor);

}  // namespace corvane::core
