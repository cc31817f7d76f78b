// FlowRelay: what the callback relays of the outbounds that carry a flow over one connection of
// their own share (buf::Relay underneath): the flow's link and connection, the idle timeout with
// its three periods, the end of the flow's context, and how the flow ends.
//
// Each direction ends on its own (Finish): the other keeps flowing under the shorter period. A
// failure of either direction, the idle timeout or the end of the flow's context ends both at
// once: the connection is closed and both pipes are interrupted. Once both directions are over
// the connection is closed and `done` gets the flow's outcome: success when both reached their
// end, else "connection ends" wrapping the first failure of the flow's own (or the timeout's or
// the context's end).
//
// A subclass names each direction's copy (Burst). Runs on the flow's engine executor only;
// never blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/buf/relay.h"
#include "engine/common/ctx/context.h"
#include "engine/common/errors/errors.h"
#include "engine/features/routing/link.h"
#include "engine/proxy/proxy.h"
#include "engine/transport/internet/connection.h"

namespace ondrix::proxy {

namespace asio = boost::asio;

class FlowRelay : public common::buf::Relay {
 public:
  using Duration = std::chrono::steady_clock::duration;
  struct Timeouts {
    Duration idle{};           // both directions open
    Duration downlink_only{};  // after the application's end of stream
    Duration uplink_only{};    // after the server's end of stream
  };

  asio::any_io_executor executor() final;

 protected:
  FlowRelay(asio::any_io_executor ex, features::routing::Link link, transport::internet::ConnectionPtr conn,
            Timeouts timeouts, Outbound::Done done);

  // The errors' module of the outbound (a constant: the relay keeps no copy).
  virtual const common::errors::Module& Errors() const = 0;
  // Both directions are over; the connection closes next.
  virtual void Closing() {}

  // The end of `c` stops the flow from now on, and the idle period starts.
  void Watch(const ctx::Context& c);
  // Up: the link's readable callback; down: the connection socket's readiness. A source that
  // cannot say calls `ready` at once (the burst then waits in its read).
  void Wait(Direction d, std::function<void()> ready) override;
  void Ended(Direction d, bool threw) override;

  // The direction reached its end; the other goes on under `period`.
  void Finish(Direction d, Duration period);
  // Bytes moved: the idle period starts over at its next check.
  void Active() { active_ = true; }
  // The first failure of the flow's own (not one that stopping it caused), then Stop.
  void Fail(corvane::Error e);
  // Ends both directions: closes the connection and interrupts both pipes.
  void Stop();
  bool Stopped() const { return stopped_; }
  // The error is (or wraps) the end of stream.
  static bool IsEnd(const corvane::Error& e);

  features::routing::Link link_;
  transport::internet::ConnectionPtr conn_;
  asio::ip::tcp::socket* socket_ = nullptr;  // the connection's own socket, when it has one
  Timeouts timeouts_;

 private:
  // Restarts the idle period with length `d`; zero or less ends the flow at once.
  void SetTimeout(Duration d);
  void Arm(std::uint32_t generation);
  void Tick(std::uint32_t generation, bool now);

  // The idle timer, typed on the loop's own executor when the flow runs on a loop (it always does
  // in the daemon): its parked wait then carries that executor, a pointer, instead of two
  // type-erased copies. Any other serial executor gets the general timer, out of line, so the
  // relay is no larger for it.
  using LoopTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                               asio::io_context::executor_type>;
  using Timer = std::variant<LoopTimer, std::unique_ptr<asio::steady_timer>>;
  static Timer MakeTimer(const asio::any_io_executor& ex);
  template <class F>
  decltype(auto) OnTimer(F&& f) {
    if (auto* loop = std::get_if<LoopTimer>(&timer_)) return f(*loop);
    return f(*std::get<1>(timer_));
  }
  Timer timer_;
  using Clock = std::chrono::steady_clock;
  Duration period_{};
  Clock::time_point due_{};  // the end of the running period
  Outbound::Done done_;
  ctx::Subscription stop_;
  std::unique_ptr<corvane::Error> failure_;   // the flow's own first failure
  const corvane::Error* ended_by_ = nullptr;  // the context's end or the idle timeout (shared errors)
  std::uint32_t generation_ = 0;              // of the armed idle wait
  bool active_ = false;                       // bytes moved since the last idle check
  bool stopped_ = false;
  bool armed_ = false;  // an idle wait is pending, until the timer's expiry
  bool over_[2] = {false, false};
  bool clean_[2] = {false, false};  // the direction reached its end of stream
};

// For callers that await a flow that `launch` starts on callbacks (a chained handler's Dispatch,
// tests): `launch` is called with the running serial executor and the Done to call there; the
// outcome is returned once it is called. The flow's own cancellation reaches it through its
// context: this wait only learns the end. A caller that returns this awaitable instead of awaiting
// it keeps no frame of its own; `launch` and what it captured live in this one.
template <class Launch>
asio::awaitable<corvane::Result<void>> AwaitLaunched(Launch launch) {
  struct Outcome {
    explicit Outcome(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    std::optional<corvane::Result<void>> result;
    asio::steady_timer wake;
  };
  auto ex = ctx::SerialExecutor::OfRunningCoroutine(co_await asio::this_coro::executor);
  auto outcome = std::make_shared<Outcome>(ex.get());
  Outbound::Done done = [outcome](corvane::Result<void> r) {
    outcome->result = std::move(r);
    outcome->wake.cancel();
  };
  launch(ex, std::move(done));
  while (!outcome->result) {
    (void)co_await outcome->wake.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }
  co_return std::move(*outcome->result);
}

}  // namespace ondrix::proxy
