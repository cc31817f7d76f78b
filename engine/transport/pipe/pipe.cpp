#include "engine/transport/pipe/pipe.h"

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/buf/copy.h"
#include "engine/common/ctx/spawn.h"
#include "engine/common/errors/errors.h"

namespace ondrix::transport::pipe {

namespace errors = common::errors;
using boost::system::error_code;

namespace {

const Error& kClosedPipe = corvane::io::ErrClosedPipe();
const Error kPipeFull = Error("pipe full").with_kind(&kPipeFull);
std::atomic<std::int64_t> g_live{0};
const ctx::Key kBufferPolicy{"pipe.bufferPolicy"};

enum class State : std::uint8_t { Open = 0, Closed = 1, Interrupted = 2 };
enum class Check { Proceed, Full, Eof, ClosedPipe };
enum class Path { Stream, Packet };

constexpr std::size_t kPacketQueue = 32;

// A wait that was cancelled (the flow's context ended) ends the operation with this error.
Error WaitAborted() { return ctx::Canceled(); }

}  // namespace

const Error& ErrPipeFull() { return kPipeFull; }

void Option::Apply(Settings& s) const {
  switch (kind) {
    case Kind::SizeLimit: s.limit = n; break;
    case Kind::NoSizeLimit: s.limit = -1; break;
    case Kind::Discard: s.discardOverflow = true; break;
  }
}

// A flow's pipe is idle most of its life, so it is one small allocation: both parked tasks (one
// reader and one writer; a rare extra waiter goes to a side list); the waiting stream only while
// bytes wait, and the packet queue only once a packet comes (TCP flows never make one).
class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  explicit Pipe(Settings s) : option_(s) { g_live.fetch_add(1, std::memory_order_relaxed); }
  ~Pipe() { g_live.fetch_sub(1, std::memory_order_relaxed); }

  asio::awaitable<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb);
  std::optional<Result<void>> TryWriteMultiBuffer(buf::MultiBuffer& mb);
  asio::awaitable<buf::ReadResult> ReadMultiBuffer();
  bool TryReadMultiBuffer(buf::ReadResult& out);
  asio::awaitable<buf::ReadResult> ReadMultiBufferTimeout(std::chrono::steady_clock::duration timeout);
  asio::awaitable<Result<void>> WritePacket(buf::BufferPtr b, std::optional<buf::UDPAddr> addr);
  enum class Put { Queued, Full, Closed };
  Put TryPutPacket(buf::BufferPtr& b, const std::optional<buf::UDPAddr>& addr);
  asio::awaitable<buf::PacketResult> ReadPacket();
  void Close();
  void Interrupt();
  void NotifyReadable(const asio::any_io_executor& ex, std::function<void()> ready);
  bool DiscardsOverflow() const { return option_.discardOverflow; }

  enum Side { kRead = 0, kWrite = 1 };
  // Wakes the side's parked task, or leaves a mark for its next wait (any number of wake-ups
  // before a wait count as one). Never blocks; callable from any thread.
  void Wake(Side side);
  // Completes once the side is woken, or with operation_aborted when cancelled through the
  // handler's cancellation slot; the completion runs on the waiter's own executor.
  template <class Token>
  auto AsyncWait(Side side, Token&& token);

 private:
  // Only ever move-constructed: this asio's move assignment of a completion handler wraps the
  // handler in itself.
  // Completes through the handler's own associated executor, which the type-erased handler
  // keeps: a parked waiter holds no executor of its own.
  struct Waiter {
    std::uint64_t id;
    asio::any_completion_handler<void(error_code)> handler;
  };
  using Parked = std::optional<Waiter>;
  struct Packet {
    buf::BufferPtr buffer;
    std::optional<buf::UDPAddr> addr;
  };
  struct PacketQueue {
    std::array<Packet, kPacketQueue> slots;
    std::size_t head = 0, count = 0;
  };
  // Removes the parked waiter `id` of `side` (cancellation); nothing when it is gone already.
  Parked TakeWaiter(Side side, std::uint64_t id);
  static void Complete(Waiter w, error_code ec);
  struct CancelWait;
  template <class Executor>
  struct ReadableWake;

  // Appends the stream bytes when the pipe takes them now (Proceed; `merged`: bytes were waiting
  // already) and leaves them otherwise; wakes the reader unless the pipe is full. Takes mu_.
  Check Append(buf::MultiBuffer& mb, bool& merged);
  // Caller holds mu_.
  Check getState(bool forRead, Path path) const;
  // Takes the waiting stream, or the end, into `result` (takes mu_); false when the reader must
  // wait.
  bool takeStream(buf::ReadResult& result);
  std::size_t packetCount() const { return packets_ ? packets_->count : 0; }

  mutable std::mutex mu_;  // guards everything below; never held while completing a wait
  // The waiting stream, out of line: most of a flow's life nothing waits, and an idle pipe then
  // holds no buffer list.
  // Ordered for size: every idle flow holds two pipes.
  std::unique_ptr<buf::MultiBuffer> data_;
  bool hasData() const { return data_ && !data_->empty(); }
  std::unique_ptr<PacketQueue> packets_;
  const Settings option_;
  std::int32_t dataLen_ = 0;
  State state_ = State::Open;
  bool pending_[2] = {false, false};
  std::uint64_t nextId_ = 1;
  Parked parked_[2];
  // A second waiter on one side: unusual, so out of line.
  std::unique_ptr<std::list<std::pair<Side, Waiter>>> extra_;
};

// The parked callback of NotifyReadable: completes on `ex` and looks again. It holds the pipe
// weakly, so a pipe that goes away drops it with its other waiters. A loop's own executor (every
// flow's, in the daemon) is kept as itself, a pointer, rather than type-erased: an idle flow
// parks two of these.
template <class Executor>
struct Pipe::ReadableWake {
  std::weak_ptr<Pipe> pipe;
  Executor ex;
  std::function<void()> ready;
  using executor_type = Executor;
  executor_type get_executor() const noexcept { return ex; }
  void operator()(error_code) {
    if (auto self = pipe.lock()) {
      self->NotifyReadable(asio::any_io_executor(ex), std::move(ready));
    } else {
      ready();
    }
  }
};

struct Pipe::CancelWait {
  // A constructor of its own: the slot builds it from arguments, and clang does not yet build
  // aggregates from parentheses.
  CancelWait(std::weak_ptr<Pipe> p, Side s, std::uint64_t i) : pipe(std::move(p)), side(s), id(i) {}
  std::weak_ptr<Pipe> pipe;
  Side side;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    auto p = pipe.lock();
    if (!p) return;
    if (auto w = p->TakeWaiter(side, id)) Complete(std::move(*w), asio::error::operation_aborted);
  }
};

void Pipe::Complete(Waiter w, error_code ec) {
  // Never inline: as a post to the waiter's executor.
  auto ex = asio::prefer(asio::get_associated_executor(w.handler), asio::execution::blocking.never);
  ex.execute([h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
}

Pipe::Parked Pipe::TakeWaiter(Side side, std::uint64_t id) {
  Parked out;
  std::lock_guard lk(mu_);
  if (parked_[side] && parked_[side]->id == id) {
    out.emplace(std::move(*parked_[side]));
    parked_[side].reset();
    return out;
  }
  if (!extra_) return out;
  for (auto it = extra_->begin(); it != extra_->end(); ++it) {
    if (it->first == side && it->second.id == id) {
      out.emplace(std::move(it->second));
      extra_->erase(it);
      return out;
    }
  }
  return out;
}

void Pipe::Wake(Side side) {
  Parked w;
  std::list<std::pair<Side, Waiter>> others;
  {
    std::lock_guard lk(mu_);
    if (parked_[side]) {
      w.emplace(std::move(*parked_[side]));
      parked_[side].reset();
    }
    // Every waiter of the side wakes; each re-checks its condition.
    if (extra_) {
      for (auto it = extra_->begin(); it != extra_->end();) {
        auto next = std::next(it);
        if (it->first == side) others.splice(others.end(), *extra_, it);
        it = next;
      }
    }
    if (!w && others.empty()) {
      pending_[side] = true;
      return;
    }
  }
  if (w) Complete(std::move(*w), {});
  for (auto& o : others) Complete(std::move(o.second), {});
}

template <class Token>
auto Pipe::AsyncWait(Side side, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [self = shared_from_this(), side](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(self->mu_);
        std::uint64_t id = self->nextId_++;
        if (std::exchange(self->pending_[side], false)) {
          lk.unlock();
          Complete(Waiter{id, std::move(handler)}, {});
          return;
        }
        if (!self->parked_[side]) {
          self->parked_[side].emplace(Waiter{id, std::move(handler)});
        } else {
          if (!self->extra_) self->extra_ = std::make_unique<std::list<std::pair<Side, Waiter>>>();
          self->extra_->emplace_back(side, Waiter{id, std::move(handler)});
        }
        lk.unlock();
        // The slot is only emitted on the waiter's own executor, which is running this code, so
        // installing the handler after unlocking cannot miss a cancellation. A handler left
        // behind after a normal wake-up finds no waiter with its id and does nothing.
        if (slot.is_connected()) slot.template emplace<CancelWait>(std::weak_ptr<Pipe>(self), side, id);
      },
      token);
}

Check Pipe::getState(bool forRead, Path path) const {
  switch (state_) {
    case State::Open:
      if (!forRead && path == Path::Stream && option_.limit >= 0 && dataLen_ > option_.limit) return Check::Full;
      return Check::Proceed;
    case State::Closed:
      if (!forRead) return Check::ClosedPipe;
      if (path == Path::Stream ? hasData() : packetCount() > 0) return Check::Proceed;
      return Check::Eof;
    case State::Interrupted: return Check::ClosedPipe;
  }
  errors::Panic("impossible case");
}

Check Pipe::Append(buf::MultiBuffer& mb, bool& merged) {
  const std::int32_t n = buf::Len(mb);
  Check st;
  {
    std::lock_guard lk(mu_);
    st = getState(false, Path::Stream);
    if (st == Check::Proceed) {
      if (!hasData()) {
        data_ = std::make_unique<buf::MultiBuffer>(std::move(mb));
      } else {
        buf::MergeMulti(*data_, mb);
        merged = true;
      }
      mb.clear();
      dataLen_ += n;
    }
  }
  if (st != Check::Full) Wake(kRead);
  return st;
}

std::optional<Result<void>> Pipe::TryWriteMultiBuffer(buf::MultiBuffer& mb) {
  if (buf::IsEmpty(mb)) {
    buf::ReleaseMulti(mb);
    return corvane::Ok();
  }
  bool merged = false;
  switch (Append(mb, merged)) {
    case Check::Proceed: return corvane::Ok();
    case Check::Full:
      if (!option_.discardOverflow) return std::nullopt;
      buf::ReleaseMulti(mb);  // dropped
      return corvane::Ok();
    case Check::Eof:
    case Check::ClosedPipe: break;
  }
  buf::ReleaseMulti(mb);
  return corvane::Fail(kClosedPipe);
}

bool Pipe::TryReadMultiBuffer(buf::ReadResult& out) {
  if (!takeStream(out)) return false;
  Wake(kWrite);
  return true;
}

asio::awaitable<Result<void>> Pipe::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (buf::IsEmpty(mb)) co_return corvane::Ok();
  for (;;) {
    bool merged = false;
    switch (Append(mb, merged)) {
      case Check::Proceed:
        // The reader has not taken the previous write yet: let it run before writing more.
        if (merged) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return corvane::Ok();
      case Check::Full:
        if (option_.discardOverflow) co_return corvane::Ok();  // dropped: released with `mb`
        break;
      case Check::Eof:
      case Check::ClosedPipe: co_return corvane::Fail(kClosedPipe);
    }
    if (ctx::Cancelled(co_await asio::this_coro::cancellation_state)) co_return corvane::Fail(WaitAborted());
    auto [ec] = co_await AsyncWait(kWrite, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return corvane::Fail(WaitAborted());
  }
}

bool Pipe::takeStream(buf::ReadResult& result) {
  std::lock_guard lk(mu_);
  switch (getState(true, Path::Stream)) {
    case Check::Eof: result.err = buf::ErrEOF(); return true;
    case Check::ClosedPipe: result.err = kClosedPipe; return true;
    default:
      if (!hasData()) return false;
      result.mb = std::move(*data_);
      data_.reset();
      dataLen_ = 0;
      return true;
  }
}

asio::awaitable<buf::ReadResult> Pipe::ReadMultiBuffer() {
  // The frame of this wait is what an idle flow keeps: no timer, nothing beyond the result.
  buf::ReadResult result;
  while (!takeStream(result)) {
    if (ctx::Cancelled(co_await asio::this_coro::cancellation_state)) {
      result.err = WaitAborted();
      break;
    }
    auto [ec] = co_await AsyncWait(kRead, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      result.err = WaitAborted();
      break;
    }
  }
  Wake(kWrite);
  co_return result;
}

asio::awaitable<buf::ReadResult> Pipe::ReadMultiBufferTimeout(std::chrono::steady_clock::duration timeout) {
  // The time-out wakes the reader through its own side; the flag says why it woke.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The handler may run after this read returned; it keeps the pipe alive itself.
  timer.async_wait([fired, self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    fired->store(true);
    self->Wake(kRead);
  });
  buf::ReadResult result;
  while (!takeStream(result)) {
    if (fired->load()) {
      // Nothing consumed, so the writer has nothing new to learn.
      co_return buf::ReadResult{{}, buf::ErrReadTimeout()};
    }
    if (ctx::Cancelled(co_await asio::this_coro::cancellation_state)) {
      result.err = WaitAborted();
      break;
    }
    auto [ec] = co_await AsyncWait(kRead, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      result.err = WaitAborted();
      break;
    }
  }
  Wake(kWrite);
  co_return result;
}

Pipe::Put Pipe::TryPutPacket(buf::BufferPtr& b, const std::optional<buf::UDPAddr>& addr) {
  {
    std::lock_guard lk(mu_);
    if (getState(false, Path::Packet) != Check::Proceed) return Put::Closed;
    if (!packets_) packets_ = std::make_unique<PacketQueue>();
    auto& q = *packets_;
    if (q.count == kPacketQueue) return Put::Full;
    q.slots[(q.head + q.count) % kPacketQueue] = Packet{std::move(b), addr};
    ++q.count;
  }
  Wake(kRead);
  return Put::Queued;
}

asio::awaitable<Result<void>> Pipe::WritePacket(buf::BufferPtr b, std::optional<buf::UDPAddr> addr) {
  if (buf::IsEmpty(b)) co_return corvane::Ok();
  for (;;) {
    switch (TryPutPacket(b, addr)) {
      case Put::Queued: co_return corvane::Ok();
      case Put::Closed: co_return corvane::Fail(kClosedPipe);
      case Put::Full: break;
    }
    if (option_.discardOverflow) co_return corvane::Ok();  // released with `b`
    if (ctx::Cancelled(co_await asio::this_coro::cancellation_state)) co_return corvane::Fail(WaitAborted());
    auto [ec] = co_await AsyncWait(kWrite, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return corvane::Fail(WaitAborted());
  }
}

asio::awaitable<buf::PacketResult> Pipe::ReadPacket() {
  // A reader that was waiting when the pipe closed learns it as the closed-pipe error; one that
  // comes to a closed, drained pipe gets end of file.
  bool waited = false;
  for (;;) {
    buf::PacketResult out;
    bool done = false;
    {
      std::lock_guard lk(mu_);
      switch (getState(true, Path::Packet)) {
        case Check::Eof:
          out.err = waited ? kClosedPipe : buf::ErrEOF();
          done = true;
          break;
        case Check::ClosedPipe:
          out.err = kClosedPipe;
          done = true;
          break;
        default:
          if (packetCount() > 0) {
            auto& q = *packets_;
            Packet& p = q.slots[q.head];
            out.buffer = std::move(p.buffer);
            out.addr = p.addr;
            p.addr.reset();
            q.head = (q.head + 1) % kPacketQueue;
            --q.count;
            done = true;
          }
      }
    }
    if (done) {
      if (out.buffer) Wake(kWrite);
      co_return out;
    }
    if (ctx::Cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return buf::PacketResult{nullptr, std::nullopt, WaitAborted()};
    }
    auto [ec] = co_await AsyncWait(kRead, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return buf::PacketResult{nullptr, std::nullopt, WaitAborted()};
    waited = true;
  }
}

void Pipe::NotifyReadable(const asio::any_io_executor& ex, std::function<void()> ready) {
  {
    std::lock_guard lk(mu_);
    // A mark left by an earlier wake-up says nothing about now: the state below does.
    pending_[kRead] = false;
    if (state_ != State::Open || hasData() || packetCount() > 0) {
      asio::post(ex, std::move(ready));
      return;
    }
  }
  // A write between the check and the parking leaves its mark, so the wait ends at once.
  if (const auto* loop = ex.target<asio::io_context::executor_type>()) {
    AsyncWait(kRead, ReadableWake<asio::io_context::executor_type>{weak_from_this(), *loop, std::move(ready)});
    return;
  }
  AsyncWait(kRead, ReadableWake<asio::any_io_executor>{weak_from_this(), ex, std::move(ready)});
}

void Pipe::Close() {
  {
    std::lock_guard lk(mu_);
    if (state_ != State::Open) return;
    state_ = State::Closed;
  }
  // `done`: wakes whichever side waits; both re-check the state.
  Wake(kRead);
  Wake(kWrite);
}

void Pipe::Interrupt() {
  std::unique_ptr<buf::MultiBuffer> dropped;  // released outside the lock
  {
    std::lock_guard lk(mu_);
    dropped = std::move(data_);
    dataLen_ = 0;
    state_ = State::Interrupted;
  }
  Wake(kRead);
  Wake(kWrite);
}

asio::awaitable<buf::ReadResult> Reader::ReadMultiBuffer() { return p_->ReadMultiBuffer(); }
asio::awaitable<buf::ReadResult> Reader::ReadMultiBufferTimeout(std::chrono::steady_clock::duration d) {
  return p_->ReadMultiBufferTimeout(d);
}
asio::awaitable<buf::PacketResult> Reader::ReadPacket() { return p_->ReadPacket(); }
void Reader::NotifyReadable(const asio::any_io_executor& ex, std::function<void()> ready) {
  p_->NotifyReadable(ex, std::move(ready));
}
bool Reader::TryReadMultiBuffer(buf::ReadResult& out) { return p_->TryReadMultiBuffer(out); }
void Reader::Interrupt() { p_->Interrupt(); }
Reader::~Reader() { p_->Interrupt(); }

asio::awaitable<Result<void>> Writer::WriteMultiBuffer(buf::MultiBuffer mb) {
  return p_->WriteMultiBuffer(std::move(mb));
}
asio::awaitable<Result<void>> Writer::WritePacket(buf::BufferPtr b, std::optional<buf::UDPAddr> addr) {
  return p_->WritePacket(std::move(b), addr);
}
Result<void> Writer::Close() {
  p_->Close();
  return corvane::Ok();
}
std::optional<Result<void>> Writer::TryWriteMultiBuffer(buf::MultiBuffer& mb) { return p_->TryWriteMultiBuffer(mb); }
void Writer::Interrupt() { p_->Interrupt(); }
Writer::~Writer() { p_->Close(); }

Result<void> Writer::TryWritePacket(buf::BufferPtr b, std::optional<buf::UDPAddr> addr) {
  if (buf::IsEmpty(b)) return corvane::Ok();
  switch (p_->TryPutPacket(b, addr)) {
    case Pipe::Put::Queued: return corvane::Ok();
    case Pipe::Put::Closed: return corvane::Fail(kClosedPipe);
    case Pipe::Put::Full: break;
  }
  if (p_->DiscardsOverflow()) return corvane::Ok();  // released with `b`
  return corvane::Fail(kPipeFull);
}

std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(std::initializer_list<Option> options) {
  Settings s;
  for (const auto& o : options) o.Apply(s);
  auto p = std::make_shared<Pipe>(s);
  return {std::make_shared<Reader>(p), std::make_shared<Writer>(p)};
}

ctx::Context ContextWithBufferPolicy(const ctx::Context& c, features::policy::Buffer policy) {
  return ctx::WithValue(c, kBufferPolicy, policy);
}

const features::policy::Buffer* BufferPolicyFromContext(const ctx::Context& c) {
  return c.Get<features::policy::Buffer>(kBufferPolicy);
}

Option OptionsFromContext(const ctx::Context& c) {
  const auto* policy = BufferPolicyFromContext(c);
  std::int32_t size = policy ? policy->PerConnection : features::policy::DefaultBufferSize();
  if (size < 0) return WithoutSizeLimit();
  return WithSizeLimit(size);
}

std::int64_t LivePipes() { return g_live.load(std::memory_order_relaxed); }

}  // namespace ondrix::transport::pipe
