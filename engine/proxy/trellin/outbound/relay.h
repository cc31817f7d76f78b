// The relay of one Trellin flow once its connection to the server is open, on callbacks
// (buf::Relay), so an idle flow holds its members and two parked waits, no coroutine frame.
//
// A short task sends the request header, with the flow's first data when it comes within a
// moment; then each direction waits for its source with a parked callback and moves one burst on
// a short task: the request side seals what the link has into chunks and writes them to the
// connection, the response side reads what the connection has (never waiting in the read: the
// socket is read without blocking), opens the response header and the chunks, and writes the
// payloads to the link. Between chunks neither side holds a buffer; inside one the response side
// holds the unfinished chunk.
//
// Each direction ends on its own: the application's end of stream sends the end chunk (the server
// sees the end), the server's end of the body closes the link's writer (the application sees it).
// A failure of either direction, the idle timeout or the end of the flow's context ends both at
// once: the connection is closed and both pipes are interrupted. Once both directions are over
// the connection is closed and `done` gets the flow's outcome.
//
// Runs on the flow's engine executor only; never blocks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/common/buf/relay.h"
#include "engine/common/ctx/context.h"
#include "engine/common/net/address.h"
#include "engine/common/net/destination.h"
#include "engine/features/routing/link.h"
#include "engine/proxy/proxy.h"
#include "engine/proxy/trellin/body_io.h"
#include "engine/proxy/trellin/response_receiver.h"
#include "engine/transport/internet/connection.h"

namespace ondrix::proxy::trellin {

namespace asio = boost::asio;

class Handler;

class ClientRelay final : public common::buf::Relay {
 public:
  using Duration = std::chrono::steady_clock::duration;
  struct Timeouts {
    Duration idle{};           // both directions open
    Duration downlink_only{};  // after the application's end of stream
    Duration uplink_only{};    // after the server's end of the body
  };
  // What the dial and the request header made of the flow.
  struct Setup {
    transport::internet::ConnectionPtr conn;
    features::routing::Link link;
    std::vector<uint8_t> head;  // the encoded request header
    std::unique_ptr<BodyWriter> body;
    std::optional<ResponseReceiver> response;
    TransferType transfer = TransferType::Stream;
    uint8_t option = 0;
    common::net::Destination target;
    std::shared_ptr<Handler> handler;  // takes the response header's command
    common::net::Address server = common::net::LocalHostIP();
    Timeouts timeouts;
  };

  ClientRelay(asio::any_io_executor ex, Setup s, Outbound::Done done);

  // Sends the header (with the first data), then relays until the flow is over; ends once the
  // header is out. The relay keeps itself alive until then and after.
  asio::awaitable<void> Run(ctx::Context c);

 private:
  asio::any_io_executor executor() override {
    return std::visit([](auto& t) -> asio::any_io_executor { return t.get_executor(); }, timer_);
  }
  void Wait(Direction d, std::function<void()> ready) override;
  asio::awaitable<bool> Burst(Direction d) override { return d == kUp ? Request() : Response(); }
  void Ended(Direction d, bool threw) override;

  asio::awaitable<corvane::Result<void>> SendHeader();
  asio::awaitable<bool> Request();
  asio::awaitable<bool> EndRequest();
  asio::awaitable<bool> Response();
  // One read of what the connection has now into the receiver: the count, or the error that
  // ended the stream; `blocked` when nothing is there.
  asio::awaitable<corvane::io::IoResult> ReadSome(bool& blocked);
  // Drains the receiver into the link; false once the direction is over.
  asio::awaitable<bool> Deliver();
  asio::awaitable<bool> EndResponse(std::optional<corvane::Error> err);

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
  std::vector<uint8_t> head_;                // until it is sent
  ChunkWriter writer_;
  ResponseReceiver response_;
  std::shared_ptr<Handler> handler_;  // until the response header is read
  common::net::Address server_;
  std::optional<buf::UDPAddr> target_;  // packet flows: the one destination datagrams go to
  buf::UDPAddr source_;                 // packet flows: where response datagrams come from
  // The idle timer, typed on the loop's own executor when the flow runs on a loop (it does in the
  // daemon), so that its parked wait carries a pointer instead of type-erased executor copies.
  using LoopTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                               asio::io_context::executor_type>;
  using Timer = std::variant<LoopTimer, asio::steady_timer>;
  static Timer MakeTimer(const asio::any_io_executor& ex);
  Timer timer_;
  Timeouts timeouts_;
  Duration period_{};
  Outbound::Done done_;
  ctx::Subscription stop_;
  std::unique_ptr<corvane::Error> failure_;   // the flow's own first failure
  const corvane::Error* ended_by_ = nullptr;  // the context's end or the idle timeout (shared errors)
  std::uint32_t generation_ = 0;              // of the armed idle wait
  TransferType transfer_;
  uint8_t option_;
  bool active_ = false;  // bytes moved since the last idle check
  bool stopped_ = false;
  bool request_over_ = false;  // the first read already saw the application's end of stream
  bool over_[2] = {false, false};
  bool clean_[2] = {false, false};  // the direction reached its end
};

}  // namespace ondrix::proxy::trellin
