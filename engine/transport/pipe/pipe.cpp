#include "engine/transport/pipe/pipe.h"

#include <array>
#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/buf/copy.h"
#include "engine/common/ctx/spawn.h"
#include "engine/common/errors/errors.h"
#include "engine/common/signal/notifier.h"

namespace ondrix::transport::pipe {

namespace signal = common::signal;
namespace errors = common::errors;

namespace {

const Error& kClosedPipe = corvane::io::ErrClosedPipe();
const Error kPipeFull = Error("pipe full").with_kind(&kPipeFull);
std::atomic<std::int64_t> g_live{0};
const ctx::Key kBufferPolicy{"pipe.bufferPolicy"};

enum class State { Open = 0, Closed = 1, Interrupted = 2 };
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

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  explicit Pipe(Settings s) : option_(s) { g_live.fetch_add(1, std::memory_order_relaxed); }
  ~Pipe() { g_live.fetch_sub(1, std::memory_order_relaxed); }

  asio::awaitable<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb);
  asio::awaitable<buf::ReadResult> ReadMultiBuffer(std::optional<std::chrono::steady_clock::duration> timeout);
  asio::awaitable<Result<void>> WritePacket(buf::BufferPtr b, std::optional<buf::UDPAddr> addr);
  enum class Put { Queued, Full, Closed };
  Put TryPutPacket(buf::BufferPtr& b, const std::optional<buf::UDPAddr>& addr);
  asio::awaitable<buf::PacketResult> ReadPacket();
  void Close();
  void Interrupt();
  bool DiscardsOverflow() const { return option_.discardOverflow; }

  signal::Notifier readSignal;
  signal::Notifier writeSignal;

 private:
  // Caller holds mu_.
  Check getState(bool forRead, Path path) const;

  struct Packet {
    buf::BufferPtr buffer;
    std::optional<buf::UDPAddr> addr;
  };

  mutable std::mutex mu_;
  buf::MultiBuffer data_;
  std::int32_t dataLen_ = 0;
  std::array<Packet, kPacketQueue> packets_;
  std::size_t head_ = 0, count_ = 0;
  const Settings option_;
  State state_ = State::Open;
};

Check Pipe::getState(bool forRead, Path path) const {
  switch (state_) {
    case State::Open:
      if (!forRead && path == Path::Stream && option_.limit >= 0 && dataLen_ > option_.limit) return Check::Full;
      return Check::Proceed;
    case State::Closed:
      if (!forRead) return Check::ClosedPipe;
      if (path == Path::Stream ? !data_.empty() : count_ > 0) return Check::Proceed;
      return Check::Eof;
    case State::Interrupted:
      return Check::ClosedPipe;
  }
  errors::Panic("impossible case");
}

asio::awaitable<Result<void>> Pipe::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (buf::IsEmpty(mb)) co_return corvane::Ok();
  const std::int32_t n = buf::Len(mb);
  for (;;) {
    Check st;
    bool merged = false;
    {
      std::lock_guard lk(mu_);
      st = getState(false, Path::Stream);
      if (st == Check::Proceed) {
        if (data_.empty()) {
          data_ = std::move(mb);
        } else {
          buf::MergeMulti(data_, mb);
          merged = true;
        }
        dataLen_ += n;
      }
    }
    switch (st) {
      case Check::Proceed:
        readSignal.Signal();
        // The reader has not taken the previous write yet: let it run before writing more.
        if (merged) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return corvane::Ok();
      case Check::Full:
        if (option_.discardOverflow) co_return corvane::Ok();  // dropped: released with `mb`
        break;
      case Check::Eof:
      case Check::ClosedPipe:
        readSignal.Signal();
        co_return corvane::Fail(kClosedPipe);
    }
    if (ctx::Cancelled(co_await asio::this_coro::cancellation_state)) co_return corvane::Fail(WaitAborted());
    auto [ec] = co_await writeSignal.AsyncWait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return corvane::Fail(WaitAborted());
  }
}

asio::awaitable<buf::ReadResult> Pipe::ReadMultiBuffer(std::optional<std::chrono::steady_clock::duration> timeout) {
  // The time-out wakes the reader through its own notifier; the flag says why it woke.
  std::optional<asio::steady_timer> timer;
  std::shared_ptr<std::atomic<bool>> fired;
  if (timeout) {
    fired = std::make_shared<std::atomic<bool>>(false);
    timer.emplace(co_await asio::this_coro::executor, *timeout);
    // The handler may run after this read returned; it keeps the pipe alive itself.
    timer->async_wait([fired, self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      fired->store(true);
      self->readSignal.Signal();
    });
  }
  buf::ReadResult result;
  for (;;) {
    bool done = false;
    {
      std::lock_guard lk(mu_);
      switch (getState(true, Path::Stream)) {
        case Check::Eof: result.err = buf::ErrEOF(); done = true; break;
        case Check::ClosedPipe: result.err = kClosedPipe; done = true; break;
        default:
          if (!data_.empty()) {
            result.mb = std::move(data_);
            data_.clear();
            dataLen_ = 0;
            done = true;
          }
      }
    }
    if (done) break;
    if (fired && fired->load()) {
      // Nothing consumed, so the writer has nothing new to learn.
      co_return buf::ReadResult{{}, buf::ErrReadTimeout()};
    }
    if (ctx::Cancelled(co_await asio::this_coro::cancellation_state)) {
      result.err = WaitAborted();
      break;
    }
    auto [ec] = co_await readSignal.AsyncWait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      result.err = WaitAborted();
      break;
    }
  }
  writeSignal.Signal();
  co_return result;
}

Pipe::Put Pipe::TryPutPacket(buf::BufferPtr& b, const std::optional<buf::UDPAddr>& addr) {
  {
    std::lock_guard lk(mu_);
    if (getState(false, Path::Packet) != Check::Proceed) return Put::Closed;
    if (count_ == kPacketQueue) return Put::Full;
    packets_[(head_ + count_) % kPacketQueue] = Packet{std::move(b), addr};
    ++count_;
  }
  readSignal.Signal();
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
    auto [ec] = co_await writeSignal.AsyncWait(asio::as_tuple(asio::use_awaitable));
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
        case Check::Eof: out.err = waited ? kClosedPipe : buf::ErrEOF(); done = true; break;
        case Check::ClosedPipe: out.err = kClosedPipe; done = true; break;
        default:
          if (count_ > 0) {
            Packet& p = packets_[head_];
            out.buffer = std::move(p.buffer);
            out.addr = p.addr;
            p.addr.reset();
            head_ = (head_ + 1) % kPacketQueue;
            --count_;
            done = true;
          }
      }
    }
    if (done) {
      if (out.buffer) writeSignal.Signal();
      co_return out;
    }
    if (ctx::Cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return buf::PacketResult{nullptr, std::nullopt, WaitAborted()};
    }
    auto [ec] = co_await readSignal.AsyncWait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return buf::PacketResult{nullptr, std::nullopt, WaitAborted()};
    waited = true;
  }
}

void Pipe::Close() {
  {
    std::lock_guard lk(mu_);
    if (state_ != State::Open) return;
    state_ = State::Closed;
  }
  // `done`: wakes whichever side waits; both re-check the state.
  readSignal.Signal();
  writeSignal.Signal();
}

void Pipe::Interrupt() {
  buf::MultiBuffer dropped;  // released outside the lock
  {
    std::lock_guard lk(mu_);
    dropped = std::move(data_);
    data_.clear();
    dataLen_ = 0;
    state_ = State::Interrupted;
  }
  readSignal.Signal();
  writeSignal.Signal();
}

asio::awaitable<buf::ReadResult> Reader::ReadMultiBuffer() { return p_->ReadMultiBuffer(std::nullopt); }
asio::awaitable<buf::ReadResult> Reader::ReadMultiBufferTimeout(std::chrono::steady_clock::duration d) {
  return p_->ReadMultiBuffer(d);
}
asio::awaitable<buf::PacketResult> Reader::ReadPacket() { return p_->ReadPacket(); }
void Reader::Interrupt() { p_->Interrupt(); }
Reader::~Reader() { p_->Interrupt(); }

asio::awaitable<Result<void>> Writer::WriteMultiBuffer(buf::MultiBuffer mb) { return p_->WriteMultiBuffer(std::move(mb)); }
asio::awaitable<Result<void>> Writer::WritePacket(buf::BufferPtr b, std::optional<buf::UDPAddr> addr) {
  return p_->WritePacket(std::move(b), addr);
}
Result<void> Writer::Close() {
  p_->Close();
  return corvane::Ok();
}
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
