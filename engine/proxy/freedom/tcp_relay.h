// The relay of one freedom TCP flow once its connection is open: the request pipe to the
// connection and the connection's bytes back into the response pipe, under the flow's idle
// timeout, on callbacks (FlowRelay), so an idle flow holds its members and two parked waits,
// no coroutine frame.
//
// The application's end of stream half-closes the connection (the server sees the end too) and
// the server's end of stream closes the response pipe (the application sees it); how the flow
// ends otherwise is FlowRelay's.
//
// Runs on the flow's engine executor only; never blocks.
#pragma once

#include <memory>
#include <optional>

#include "engine/common/buf/nonblocking.h"
#include "engine/proxy/flow_relay.h"

namespace ondrix::proxy::freedom {

namespace asio = boost::asio;

class TCPRelay final : public FlowRelay {
 public:
  // Starts relaying at once; the relay keeps itself alive until the flow is over.
  static void Start(asio::any_io_executor ex, ctx::Context c, features::routing::Link link,
                    transport::internet::ConnectionPtr conn, Timeouts timeouts, Outbound::Done done);

  TCPRelay(asio::any_io_executor ex, features::routing::Link link, transport::internet::ConnectionPtr conn,
           Timeouts timeouts, Outbound::Done done);

 private:
  const common::errors::Module& Errors() const override;
  asio::awaitable<bool> Burst(Direction d) override;
  // The burst on the wait's callback while the pipe and the socket take and give at once: the
  // common case of a short exchange, which then starts no task at all.
  std::optional<bool> TryBurst(Direction d) override;

  asio::awaitable<bool> Request();
  asio::awaitable<bool> Response();
  std::optional<bool> TryRequest();
  std::optional<bool> TryResponse();
  // What a read's end or error does to its direction; true when the direction goes on.
  bool RequestEnds(std::optional<corvane::Error> err);
  bool ResponseEnds(std::optional<corvane::Error> err);
  // Sends what the socket takes now and drops it from `mb`; a failure of the socket's own.
  corvane::Result<void> SendNow(common::buf::MultiBuffer& mb);

  std::shared_ptr<common::buf::Reader> reader_;
  std::shared_ptr<common::buf::Writer> writer_;  // made by the first request bytes
  // What TryBurst took and could not pass on, for the direction's Burst to carry on with.
  std::unique_ptr<common::buf::ReadResult> held_[2];
};

}  // namespace ondrix::proxy::freedom
