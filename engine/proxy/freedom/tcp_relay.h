// The relay of one freedom TCP flow once its connection is open: the request pipe to the
// connection and the connection's bytes back into the response pipe, under the flow's idle
// timeout, on callbacks (buf::Relay), so an idle flow holds its members and two parked waits,
// no coroutine frame.
//
// Each direction ends on its own: the application's end of stream half-closes the connection
// (the server sees the end too) and the server's end of stream closes the response pipe (the
// application sees it). A failure of either direction, the idle timeout or the end of the flow's
// context ends both at once: the connection is closed and both pipes are interrupted. Once both
// directions are over the connection is closed and `done` gets the flow's outcome.
//
// Runs on the flow's engine executor only; never blocks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/common/buf/nonblocking.h"
#include "engine/common/buf/relay.h"
#include "engine/common/ctx/context.h"
#include "engine/features/routing/link.h"
#include "engine/proxy/proxy.h"
#include "engine/transport/internet/connection.h"

namespace ondrix::proxy::freedom {

namespace asio = boost::asio;

class TCPRelay final : public common::buf::Relay {
 public:
  using Duration = std::chrono::steady_clock::duration;
  struct Timeouts {
    Duration idle{};           // both directions open
    Duration downlink_only{};  // after the application's end of stream
    Duration uplink_only{};    // after the server's end of stream
  };

  // Starts relaying at once; the relay keeps itself alive until the flow is over.
  static void Start(asio::any_io_executor ex, ctx::Context c, features::routing::Link link,
                    transport::internet::ConnectionPtr conn, Timeouts timeouts, Outbound::Done done);

  TCPRelay(asio::any_io_executor ex, features::routing::Link link, transport::internet::ConnectionPtr conn,
           Timeouts timeouts, Outbound::Done done);

 private:
  asio::any_io_executor executor() override;
  void Wait(Direction d, std::function<void()> ready) override;
  asio::awaitable<bool> Burst(Direction d) override;
  // The burst on the wait's callback while the pipe and the socket take and give at once: the
  // common case of a short exchange, which then starts no task at all.
  std::optional<bool> TryBurst(Direction d) override;
  void Ended(Direction d, bool threw) override;

  asio::awaitable<bool> Request();
  asio::awaitable<bool> Response();
  std::optional<bool> TryRequest();
  std::optional<bool> TryResponse();
  // What a read's end or error does to its direction; true when the direction goes on.
  bool RequestEnds(std::optional<corvane::Error> err);
  bool ResponseEnds(std::optional<corvane::Error> err);
  // Sends what the socket takes now and drops it from `mb`; a failure of the socket's own.
  corvane::Result<void> SendNow(common::buf::MultiBuffer& mb);
  // The first failure of the flow's own (not one that stopping it caused), then Stop.
  void Fail(corvane::Error e);
  // Ends both directions: closes the connection and interrupts both pipes.
  void Stop();
  // Restarts the idle period with length `d`; zero or less ends the flow at once.
  void SetTimeout(Duration d);
  void Arm(std::uint32_t generation);
  void Tick(std::uint32_t generation, bool now);

  features::routing::Link link_;
  transport::internet::ConnectionPtr conn_;
  asio::ip::tcp::socket* socket_ = nullptr;  // the connection's own socket, when it has one
  std::shared_ptr<common::buf::Reader> reader_;
  std::shared_ptr<common::buf::Writer> writer_;  // made by the first request bytes
  // What TryBurst took and could not pass on, for the direction's Burst to carry on with.
  std::unique_ptr<common::buf::ReadResult> held_[2];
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
  Timeouts timeouts_;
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

}  // namespace ondrix::proxy::freedom
