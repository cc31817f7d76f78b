#include "engine/proxy/freedom/tcp_relay.h"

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

asio::awaitable<bool> TCPRelay::Request() {
  buf::ReadResult r = co_await link_.Reader->ReadMultiBuffer();
  if (!buf::IsEmpty(r.mb)) {
    active_ = true;
    if (!writer_) writer_ = buf::NewWriter(conn_);
    auto w = co_await writer_->WriteMultiBuffer(std::move(r.mb));
    if (!w) {
      Fail(newError("failed to process request").Base(w.take_error()));
      co_return false;
    }
  }
  if (!r.err) co_return true;
  if (!IsEnd(*r.err)) {
    Fail(newError("failed to process request").Base(std::move(*r.err)));
    co_return false;
  }
  clean_[kUp] = true;
  SetTimeout(timeouts_.downlink_only);
  // The application is done sending: so is this connection, as it would be without us.
  (void)conn_->CloseWrite();
  co_return false;
}

asio::awaitable<bool> TCPRelay::Response() {
  buf::ReadResult r = co_await reader_->ReadMultiBuffer();
  if (!buf::IsEmpty(r.mb)) {
    active_ = true;
    auto w = co_await link_.Writer->WriteMultiBuffer(std::move(r.mb));
    if (!w) {
      Fail(newError("failed to process response").Base(w.take_error()));
      co_return false;
    }
  }
  if (!r.err) co_return true;
  if (!IsEnd(*r.err)) {
    Fail(newError("failed to process response").Base(std::move(*r.err)));
    co_return false;
  }
  clean_[kDown] = true;
  SetTimeout(timeouts_.uplink_only);
  if (auto* w = dynamic_cast<common::Closable*>(link_.Writer.get())) (void)w->Close();
  co_return false;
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
  Arm(++generation_);
}

void TCPRelay::Arm(std::uint32_t generation) {
  if (period_ <= Duration::zero()) {
    // No time at all: the flow ends now, as an idle one would.
    asio::post(executor(), [self = self<TCPRelay>(), generation] { self->Tick(generation, true); });
    return;
  }
  OnTimer([&](auto& t) {
    t.expires_after(period_);
    t.async_wait([self = self<TCPRelay>(), generation](boost::system::error_code ec) {
      if (!ec) self->Tick(generation, false);
    });
  });
}

void TCPRelay::Tick(std::uint32_t generation, bool now) {
  if (generation != generation_ || stopped_) return;
  if (active_ && !now) {
    // Bytes moved during the period: one more period from here.
    active_ = false;
    Arm(generation);
    return;
  }
  if (!ended_by_) ended_by_ = &ctx::Canceled();
  Stop();
}

}  // namespace ondrix::proxy::freedom
