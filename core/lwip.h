// The stack handle: the bridge's userspace TCP/IP stack (one stack::Stack instance, bridgeStack in
// core/output.h), its stack-wide lock, packet input from the TUN side and packet output towards
// it.
//
// Execution model (common/exec): every executor runs one handler at a time and a flow is pinned
// to its executors for life. The stack loop is one single-threaded io_context run by the packet
// pump, with the TUN read as an asynchronous operation on it; stack callbacks, bridge wakes and
// the flow handlers' coroutines run there with no thread hop. A flow's engine side runs on an
// engine loop carried in its context (K loops, K = 0 meaning the stack loop); blocking work runs
// on the blocking pool. Handlers are registered with a SerialExecutor, never a plain io_context.
//
// Every call into the stack is made with lwipMutex held, so the stack runs single-threaded; every
// stack callback therefore runs on the thread that holds it (the packet pump, the timer thread or
// a flow coroutine inside a short stack call) and never takes it again. Lock order: a TCP flow's
// write turn, then lwipMutex, then a flow record's own lock, then the flow tables' shard locks.
// lwipMutex is never held across a co_await.
#pragma once

#include "common/exec/exec.h"
#include "common/result/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace corvane::core {

// The stack-wide lock. Take it through LwipLock so that code which may run either inside a
// callback or outside (UDPConn::WriteFrom) can tell whether its thread already holds it.
std::mutex& lwipMutex();

class LwipLock {
 public:
  LwipLock();
  ~LwipLock();
  LwipLock(const LwipLock&) = delete;
  LwipLock& operator=(const LwipLock&) = delete;
  // True on the thread that holds lwipMutex through an LwipLock.
  static bool HeldByThisThread();

 private:
  bool outer_;
};

// Writes one IP packet; returns the count written.
using OutputFn = std::function<Result<std::size_t>(std::span<const std::byte>)>;

// Stores the function that receives every packet the stack sends (whole IP packets; the bytes are
// valid only during the call; it must not call into the stack), and routes the stack's interface
// output to it. Start-up only, before the first packet is fed in.
void RegisterOutputFn(OutputFn fn);

// Writes one TCP segment larger than the MTU, for the device to cut into segments of
// `segment_size` payload bytes (TUN offload); the count written. Its checksum field holds the
// pseudo-header sum only.
using SegmentOutputFn = std::function<Result<std::size_t>(std::span<const std::byte>, std::uint16_t segment_size)>;

// Lets the stack send TCP segments of up to `max_packet` bytes (IP header included) through `fn`
// in one piece; every other packet still goes to OutputFn. Start-up only, after RegisterOutputFn,
// before the first packet is fed in.
void RegisterSegmentOutputFn(SegmentOutputFn fn, std::uint16_t max_packet);

class LWIPStack {
 public:
  virtual ~LWIPStack() = default;
  // Aborts every TCP flow and closes every UDP flow; the stack stays usable.
  virtual Result<void> Close() = 0;
  // Moves every pending stack timer as if the time base had been reset to now.
  virtual void RestartTimeouts() = 0;
  // Runs the stack's 250 ms timers on `ex` (the stack loop) from now on, instead of on the timer
  // thread NewLWIPStack started: timer callbacks and the wakes they make then run on the same
  // thread as every other stack callback. The short-delay ACKs (a reply or our FIN carries the
  // ACK of a request or of the application's FIN) run on it too. Start-up only, before packets
  // flow.
  virtual void RunTimersOn(exec::SerialExecutor ex) = 0;
  // Feeds one complete IP packet (the same as Input); the bytes need to stay valid only until
  // the call returns.
  virtual Result<std::size_t> Write(std::span<const std::byte> packet) = 0;
  virtual Result<std::size_t> Input(std::span<const std::byte> packet) = 0;
  // Feeds one TCP packet that stands for several segments of `segment_size` payload bytes each,
  // as a TUN device with offload hands them over: the stack takes it as those segments (their
  // sequence space, window and acknowledgement) without cutting it. Its checksum may be partial;
  // the stack never reads received checksums. With segment_size 0 the same as Input.
  virtual Result<std::size_t> InputSegments(std::span<const std::byte> packet, std::uint16_t segment_size) = 0;
};

// Creates the listening TCP block and the UDP block that receive all traffic, installs the
// bridge's callbacks and starts the 250 ms timer thread. Called once, by start-up; its errors
// ("tcp_new return nil", "port in use", ...) end start-up with exit status 2.
Result<std::shared_ptr<LWIPStack>> NewLWIPStack();

// Bridge initialization: creates the initial buffer pool, initializes the stack and sets its
// interface MTU to 1500. Idempotent; NewLWIPStack calls it too.
void InitBridge();

}  // namespace corvane::core
