#include "engine/proxy/freedom/tcp_relay.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <boost/asio/post.hpp>

#include "common/io/io.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/errors/errors.h"
#include "engine/transport/internet/socket_conn.h"

namespace ondrix::proxy::freedom {
namespace {

namespace buf = common::buf;
using corvane::Error;

constexpr common::errors::Module newError{"proxy/freedom"};

bool IsEnd(const Error& e) { return common::errors::Cause(e).is(buf::ErrEOF()); }

template <class T>
void InterruptEnd(const std::shared_ptr<T>& end) {
  if (auto* i = dynamic_cast<common::Interruptible*>(end.get())) i->Interrupt();
}

}  // namespace

void TCPRelay::Start(asio::any_io_executor ex, ctx::Context c, features::routing::Link link,
                     transport::internet::ConnectionPtr conn, Timeouts timeouts, Outbound::Done done) {
  auto r = std::make_shared<TCPRelay>(ex, std::move(link), std::move(conn), timeouts, std::move(done));
  std::weak_ptr<TCPRelay> weak = r;
  // The context's end may come on any thread: it reaches the relay through its executor. Its
  // errors are the two shared ones, so the relay keeps a pointer.
  r->stop_ = c.OnDone([weak, ex](const Error& e) {
    const Error* why = e.is(ctx::DeadlineExceeded()) ? &ctx::DeadlineExceeded() : &ctx::Canceled();
    asio::post(ex, [weak, why] {
      if (auto self = weak.lock()) {
        if (!self->ended_by_) self->ended_by_ = why;
        self->Stop();
      }
    });
  });
  r->SetTimeout(timeouts.idle);
  r->Begin();
}

TCPRelay::TCPRelay(asio::any_io_executor ex, features::routing::Link link, transport::internet::ConnectionPtr conn,
                   Timeouts timeouts, Outbound::Done done)
    : link_(std::move(link)),
      conn_(std::move(conn)),
      reader_(buf::NewReader(conn_)),
      timer_(MakeTimer(ex)),
      timeouts_(timeouts),
      done_(std::move(done)) {
  if (auto* tcp = dynamic_cast<transport::internet::TCPConnection*>(conn_.get())) socket_ = &tcp->socket();
}

TCPRelay::Timer TCPRelay::MakeTimer(const asio::any_io_executor& ex) {
  if (const auto* loop = ex.target<asio::io_context::executor_type>()) return Timer(std::in_place_index<0>, *loop);
  return Timer(std::in_place_index<1>, std::make_unique<asio::steady_timer>(ex));
}

asio::any_io_executor TCPRelay::executor() {
  return OnTimer([](auto& t) -> asio::any_io_executor { return t.get_executor(); });
}

void TCPRelay::Wait(Direction d, std::function<void()> ready) {
  if (d == kUp) {
    if (auto* n = dynamic_cast<buf::ReadNotifier*>(link_.Reader.get())) {
      n->NotifyReadable(executor(), std::move(ready));
      return;
    }
  } else if (socket_ != nullptr && socket_->is_open()) {
    // The socket was opened on the flow's executor: its completion runs there.
    socket_->async_wait(asio::ip::tcp::socket::wait_read,
                        [ready = std::move(ready)](boost::system::error_code) { ready(); });
    return;
  }
  asio::post(executor(), std::move(ready));
}

asio::awaitable<bool> TCPRelay::Burst(Direction d) { return d == kUp ? Request() : Response(); }

std::optional<bool> TCPRelay::TryBurst(Direction d) { return d == kUp ? TryRequest() : TryResponse(); }

asio::awaitable<bool> TCPRelay::Request() {
  buf::ReadResult r;
  if (held_[kUp]) {
    r = std::move(*std::exchange(held_[kUp], nullptr));
  } else {
    r = co_await link_.Reader->ReadMultiBuffer();
  }
  if (!buf::IsEmpty(r.mb)) {
    active_ = true;
    if (!writer_) writer_ = buf::NewWriter(conn_);
    auto w = co_await writer_->WriteMultiBuffer(std::move(r.mb));
    if (!w) {
      Fail(newError("failed to process request").Base(w.take_error()));
      co_return false;
    }
  }
  co_return RequestEnds(std::move(r.err));
}

std::optional<bool> TCPRelay::TryRequest() {
  // The link's ends read and write without waiting when they are pipes (or wrap one).
  auto* source = dynamic_cast<buf::NonBlockingReader*>(link_.Reader.get());
  if (source == nullptr || socket_ == nullptr || !socket_->is_open()) return std::nullopt;
  buf::ReadResult r;
  if (!source->TryReadMultiBuffer(r)) return true;  // taken meanwhile: wait again
  if (!buf::IsEmpty(r.mb)) {
    active_ = true;
    if (auto sent = SendNow(r.mb); !sent) {
      buf::ReleaseMulti(r.mb);
      Fail(newError("failed to process request").Base(sent.take_error()));
      return false;
    }
    if (!buf::IsEmpty(r.mb)) {
      // The socket's buffer is full: the burst's task waits for it with the rest.
      held_[kUp] = std::make_unique<buf::ReadResult>(std::move(r));
      return std::nullopt;
    }
  }
  return RequestEnds(std::move(r.err));
}

bool TCPRelay::RequestEnds(std::optional<Error> err) {
  if (!err) return true;
  if (!IsEnd(*err)) {
    Fail(newError("failed to process request").Base(std::move(*err)));
    return false;
  }
  clean_[kUp] = true;
  SetTimeout(timeouts_.downlink_only);
  // The application is done sending: so is this connection, as it would be without us.
  (void)conn_->CloseWrite();
  return false;
}

corvane::Result<void> TCPRelay::SendNow(buf::MultiBuffer& mb) {
  constexpr std::size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  std::size_t n = 0;
  for (auto& b : mb) {
    if (n == kMaxIov) break;
    if (!b || b->IsEmpty()) continue;
    auto bytes = b->Bytes();
    iov[n++] = iovec{bytes.data(), bytes.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  ssize_t sent = ::sendmsg(socket_->native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return corvane::Ok();
    return corvane::Fail(buf::FromErrorCode(boost::system::error_code(errno, boost::system::system_category())));
  }
  // Whole buffers that went out return to the pool; a partly sent one keeps its rest.
  auto left = static_cast<std::int32_t>(sent);
  std::size_t gone = 0;
  for (auto& b : mb) {
    std::int32_t len = b ? b->Len() : 0;
    if (len > left) {
      b->Advance(left);
      break;
    }
    left -= len;
    b.reset();
    ++gone;
  }
  mb.erase(mb.begin(), mb.begin() + static_cast<std::ptrdiff_t>(gone));
  return corvane::Ok();
}

asio::awaitable<bool> TCPRelay::Response() {
  buf::ReadResult r;
  if (held_[kDown]) {
    r = std::move(*std::exchange(held_[kDown], nullptr));
  } else {
    r = co_await reader_->ReadMultiBuffer();
  }
  if (!buf::IsEmpty(r.mb)) {
    active_ = true;
    auto w = co_await link_.Writer->WriteMultiBuffer(std::move(r.mb));
    if (!w) {
      Fail(newError("failed to process response").Base(w.take_error()));
      co_return false;
    }
  }
  co_return ResponseEnds(std::move(r.err));
}

std::optional<bool> TCPRelay::TryResponse() {
  auto* sink = dynamic_cast<buf::NonBlockingWriter*>(link_.Writer.get());
  if (sink == nullptr || socket_ == nullptr || !socket_->is_open()) return std::nullopt;
  auto b = buf::New();
  auto space = b->Extend(buf::kReadSize);
  ssize_t n = ::recv(socket_->native_handle(), space.data(), space.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;  // nothing yet: wait again
    return ResponseEnds(buf::FromErrorCode(boost::system::error_code(errno, boost::system::system_category())));
  }
  if (n == 0) return ResponseEnds(buf::ErrEOF());
  b->Resize(0, static_cast<std::int32_t>(n));
  active_ = true;
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  auto w = sink->TryWriteMultiBuffer(mb);
  if (!w) {
    // The response pipe is full: the burst's task waits for room.
    held_[kDown] = std::make_unique<buf::ReadResult>(buf::ReadResult{std::move(mb), std::nullopt});
    return std::nullopt;
  }
  if (!*w) {
    Fail(newError("failed to process response").Base(w->take_error()));
    return false;
  }
  // A full read says more is waiting: the burst's task reads it in bulk.
  if (static_cast<std::size_t>(n) == space.size()) return std::nullopt;
  return true;
}

bool TCPRelay::ResponseEnds(std::optional<Error> err) {
  if (!err) return true;
  if (!IsEnd(*err)) {
    Fail(newError("failed to process response").Base(std::move(*err)));
    return false;
  }
  clean_[kDown] = true;
  SetTimeout(timeouts_.uplink_only);
  if (auto* w = dynamic_cast<common::Closable*>(link_.Writer.get())) (void)w->Close();
  return false;
}

void TCPRelay::Fail(Error e) {
  // Once stopped, every direction fails; only a failure before that is the flow's own.
  if (!stopped_ && !failure_) failure_ = std::make_unique<Error>(std::move(e));
  Stop();
}

void TCPRelay::Stop() {
  if (stopped_) return;
  stopped_ = true;
  (void)conn_->Close();
  InterruptEnd(link_.Writer);
  InterruptEnd(link_.Reader);
}

void TCPRelay::Ended(Direction d, bool threw) {
  if (threw)
    Fail(newError(d == kUp ? "failed to process request" : "failed to process response",
                  ": task ended by an exception"));
  over_[d] = true;
  if (!over_[kUp] || !over_[kDown]) return;
  stop_.Reset();
  ++generation_;
  OnTimer([](auto& t) { t.cancel(); });
  armed_ = false;
  (void)conn_->Close();
  std::optional<Error> why;
  if (failure_ && !(corvane::io::IsCancellation(*failure_) && ended_by_)) {
    why = std::move(*failure_);
  } else if (!(clean_[kUp] && clean_[kDown])) {
    if (ended_by_) {
      why = *ended_by_;
    } else if (failure_) {
      why = std::move(*failure_);
    } else {
      why = ctx::Canceled();
    }
  }
  auto done = std::move(done_);
  if (why) {
    done(corvane::Fail(newError("connection ends").Base(std::move(*why))));
  } else {
    done(corvane::Ok());
  }
}

void TCPRelay::SetTimeout(Duration d) {
  if (stopped_) return;
  period_ = d;
  active_ = false;
  if (d > Duration::zero()) {
    due_ = Clock::now() + d;
    // A period that ends no sooner than the armed wait keeps that wait, which then finds the
    // period running and waits for the rest: a flow's ends re-arm the timer only to shorten it.
    if (armed_ && OnTimer([](auto& t) { return t.expiry(); }) <= due_) return;
  }
  Arm(++generation_);
}

void TCPRelay::Arm(std::uint32_t generation) {
  if (period_ <= Duration::zero()) {
    // No time at all: the flow ends now, as an idle one would.
    armed_ = false;
    asio::post(executor(), [self = self<TCPRelay>(), generation] { self->Tick(generation, true); });
    return;
  }
  OnTimer([&](auto& t) {
    t.expires_at(due_);
    t.async_wait([self = self<TCPRelay>(), generation](boost::system::error_code ec) {
      if (!ec) self->Tick(generation, false);
    });
  });
  armed_ = true;
}

void TCPRelay::Tick(std::uint32_t generation, bool now) {
  if (generation != generation_ || stopped_) return;
  armed_ = false;
  if (!now) {
    auto at = Clock::now();
    if (at < due_) {
      // The period was restarted after this wait was armed: the rest of it.
      Arm(generation);
      return;
    }
    if (active_) {
      // Bytes moved during the period: one more period from here.
      active_ = false;
      due_ = at + period_;
      Arm(generation);
      return;
    }
  }
  if (!ended_by_) ended_by_ = &ctx::Canceled();
  Stop();
}

}  // namespace ondrix::proxy::freedom
