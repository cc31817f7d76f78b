// Pipe: the bounded in-memory channel between two tasks of one flow.
//
// A pipe carries a stream of buffers (merged while the reader is busy, bounded by a size limit)
// and, separately, a queue of up to 32 addressed packets, made when the first packet comes. New
// returns its two ends. The writer
// may Close (readers drain what is waiting, then get end of file); either end may Interrupt
// (waiting data is dropped, both sides get the closed-pipe error). A full pipe makes the writer
// wait, or drops the data when DiscardOverflow is set.
//
// Ownership: dropping an end closes it. A writer dropped without Close closes the pipe (the
// reader drains what is waiting, then gets end of file); a dropped reader interrupts it (writers
// get the closed-pipe error), so no side ever waits for a partner that is gone.
//
// Concurrency: one reading and one writing task, plus Close/Interrupt from anywhere; the two
// ends may run on different loops (the hand-off between the stack loop and an engine loop). The
// mutex guards data, packets, state and the parked tasks and is never held across a wait; waits
// are asio operations whose completion is posted to the waiter's own executor. A wait ends
// with the cancellation error when the waiting coroutine's context is cancelled, and every later
// wait does too. TryWritePacket never suspends, for callers that must not (a stack callback), and
// NotifyReadable waits with a parked callback instead of a coroutine (a relay's idle wait).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

#include "common/io/io.h"
#include "engine/common/buf/nonblocking.h"
#include "engine/common/buf/roles.h"
#include "engine/common/common.h"
#include "engine/common/ctx/context.h"
#include "engine/features/policy/policy.h"

namespace ondrix::transport::pipe {

namespace asio = boost::asio;
namespace buf = common::buf;
using corvane::Error;
using corvane::Result;

struct Settings {
  std::int32_t limit = -1;  // bytes waiting before writers wait; -1: no limit
  bool discardOverflow = false;
};

// Options apply in order; a later one overrides an earlier one.
struct Option {
  enum class Kind { SizeLimit, NoSizeLimit, Discard } kind;
  std::int32_t n = 0;
  void Apply(Settings& s) const;
};
inline Option WithSizeLimit(std::int32_t n) { return {Option::Kind::SizeLimit, n}; }
inline Option WithoutSizeLimit() { return {Option::Kind::NoSizeLimit, 0}; }
inline Option DiscardOverflow() { return {Option::Kind::Discard, 0}; }

// The error of reads and writes on a closed or interrupted pipe: the shared one of common/io.
using corvane::io::ErrClosedPipe;
// TryWritePacket found the packet queue full (and the pipe does not discard overflow).
const Error& ErrPipeFull();

class Pipe;

class Reader final : public buf::LinkReader,
                     public buf::TimeoutReader,
                     public buf::ReadNotifier,
                     public buf::NonBlockingReader,
                     public common::Interruptible {
 public:
  explicit Reader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~Reader() override;  // interrupts the pipe
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;
  asio::awaitable<buf::PacketResult> ReadPacket() override;
  // ErrReadTimeout, with nothing consumed, when no data comes within `d`.
  asio::awaitable<buf::ReadResult> ReadMultiBufferTimeout(std::chrono::steady_clock::duration d) override;
  // Once stream bytes or packets wait, or the pipe is closed or interrupted; a wake-up that finds
  // nothing (the data was taken meanwhile) parks the callback again.
  void NotifyReadable(const asio::any_io_executor& ex, std::function<void()> ready) override;
  // The stream bytes that wait, or the end; false when nothing waits.
  bool TryReadMultiBuffer(buf::ReadResult& out) override;
  void Interrupt() override;

 private:
  std::shared_ptr<Pipe> p_;
};

class Writer final : public buf::LinkWriter,
                     public buf::NonBlockingWriter,
                     public common::Closable,
                     public common::Interruptible {
 public:
  explicit Writer(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~Writer() override;  // closes the pipe
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  asio::awaitable<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  asio::awaitable<Result<void>> WritePacket(buf::BufferPtr b, std::optional<buf::UDPAddr> addr) override;
  // Queues the packet without suspending: success when queued (or dropped by DiscardOverflow),
  // ErrPipeFull when the queue is full, ErrClosedPipe when the pipe is closed. The buffer is
  // released whenever it is not queued.
  Result<void> TryWritePacket(buf::BufferPtr b, std::optional<buf::UDPAddr> addr);
  // Appends the bytes unless the pipe is over its limit (none: the write would wait; dropped with
  // success when the pipe discards overflow); ErrClosedPipe when closed.
  std::optional<Result<void>> TryWriteMultiBuffer(buf::MultiBuffer& mb) override;
  Result<void> Close() override;
  void Interrupt() override;

 private:
  std::shared_ptr<Pipe> p_;
};

std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(std::initializer_list<Option> options = {});

// The buffer policy a flow carries in its context (set by whoever knows the user's level).
ctx::Context ContextWithBufferPolicy(const ctx::Context& c, features::policy::Buffer policy);
const features::policy::Buffer* BufferPolicyFromContext(const ctx::Context& c);
// The policy's PerConnection, or the default per-connection size when the context has none:
// negative gives WithoutSizeLimit, anything else WithSizeLimit of that size.
Option OptionsFromContext(const ctx::Context& c);

// Counters of the pipes alive in the process, for leak checks.
std::int64_t LivePipes();

}  // namespace ondrix::transport::pipe
