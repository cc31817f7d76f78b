#include "engine/proxy/flow_relay.h"

#include <optional>

#include <boost/asio/post.hpp>

#include "common/io/io.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/transport/internet/socket_conn.h"

namespace ondrix::proxy {
namespace {

namespace buf = common::buf;
using corvane::Error;

template <class T>
void InterruptEnd(const std::shared_ptr<T>& end) {
  if (auto* i = dynamic_cast<common::Interruptible*>(end.get())) i->Interrupt();
}

}  // namespace

FlowRelay::FlowRelay(asio::any_io_executor ex, features::routing::Link link, transport::internet::ConnectionPtr conn,
                     Timeouts timeouts, Outbound::Done done)
    : link_(std::move(link)), conn_(std::move(conn)), timeouts_(timeouts), timer_(MakeTimer(ex)), done_(std::move(done)) {
  if (auto* tcp = dynamic_cast<transport::internet::TCPConnection*>(conn_.get())) socket_ = &tcp->socket();
}

FlowRelay::Timer FlowRelay::MakeTimer(const asio::any_io_executor& ex) {
  if (const auto* loop = ex.target<asio::io_context::executor_type>()) return Timer(std::in_place_index<0>, *loop);
  return Timer(std::in_place_index<1>, std::make_unique<asio::steady_timer>(ex));
}

asio::any_io_executor FlowRelay::executor() {
  return OnTimer([](auto& t) -> asio::any_io_executor { return t.get_executor(); });
}

void FlowRelay::Watch(const ctx::Context& c) {
  std::weak_ptr<FlowRelay> weak = self<FlowRelay>();
  auto ex = executor();
  // The context's end may come on any thread: it reaches the relay through its executor. Its
  // errors are the two shared ones, so the relay keeps a pointer.
  stop_ = c.OnDone([weak, ex](const Error& e) {
    const Error* why = e.is(ctx::DeadlineExceeded()) ? &ctx::DeadlineExceeded() : &ctx::Canceled();
    asio::post(ex, [weak, why] {
      if (auto self = weak.lock()) {
        if (!self->ended_by_) self->ended_by_ = why;
        self->Stop();
      }
    });
  });
  SetTimeout(timeouts_.idle);
}

void FlowRelay::Wait(Direction d, std::function<void()> ready) {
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

bool FlowRelay::IsEnd(const Error& e) { return common::errors::Cause(e).is(buf::ErrEOF()); }

void FlowRelay::Finish(Direction d, Duration period) {
  clean_[d] = true;
  SetTimeout(period);
}

void FlowRelay::Fail(Error e) {
  // Once stopped, every direction fails; only a failure before that is the flow's own.
  if (!stopped_ && !failure_) failure_ = std::make_unique<Error>(std::move(e));
  Stop();
}

void FlowRelay::Stop() {
  if (stopped_) return;
  stopped_ = true;
  (void)conn_->Close();
  InterruptEnd(link_.Writer);
  InterruptEnd(link_.Reader);
}

void FlowRelay::Ended(Direction d, bool threw) {
  const common::errors::Module& newError = Errors();
  if (threw)
    Fail(newError(d == kUp ? "failed to process request" : "failed to process response",
                  ": task ended by an exception"));
  over_[d] = true;
  if (!over_[kUp] || !over_[kDown]) return;
  stop_.Reset();
  ++generation_;
  OnTimer([](auto& t) { t.cancel(); });
  armed_ = false;
  Closing();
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

void FlowRelay::SetTimeout(Duration d) {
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

void FlowRelay::Arm(std::uint32_t generation) {
  if (period_ <= Duration::zero()) {
    // No time at all: the flow ends now, as an idle one would.
    armed_ = false;
    asio::post(executor(), [self = self<FlowRelay>(), generation] { self->Tick(generation, true); });
    return;
  }
  OnTimer([&](auto& t) {
    t.expires_at(due_);
    t.async_wait([self = self<FlowRelay>(), generation](boost::system::error_code ec) {
      if (!ec) self->Tick(generation, false);
    });
  });
  armed_ = true;
}

void FlowRelay::Tick(std::uint32_t generation, bool now) {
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

}  // namespace ondrix::proxy
