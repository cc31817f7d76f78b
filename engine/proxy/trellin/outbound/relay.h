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
// How the flow ends otherwise is FlowRelay's.
//
// Runs on the flow's engine executor only; never blocks.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/common/ctx/context.h"
#include "engine/common/net/address.h"
#include "engine/common/net/destination.h"
#include "engine/features/routing/link.h"
#include "engine/proxy/flow_relay.h"
#include "engine/proxy/trellin/body_io.h"
#include "engine/proxy/trellin/response_receiver.h"
#include "engine/transport/internet/connection.h"

namespace ondrix::proxy::trellin {

namespace asio = boost::asio;

class Handler;

class ClientRelay final : public FlowRelay {
 public:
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
  const common::errors::Module& Errors() const override;
  void Wait(Direction d, std::function<void()> ready) override;
  // Reads what the server sent after the body's end (the end chunk's tag and padding come after
  // the size that ends the body), so that the close is a clean end of stream: closed with unread
  // bytes, the connection would be reset, and the server would lose the request's last bytes.
  void Closing() override;
  asio::awaitable<bool> Burst(Direction d) override { return d == kUp ? Request() : Response(); }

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

  std::vector<uint8_t> head_;  // until it is sent
  ChunkWriter writer_;
  ResponseReceiver response_;
  std::shared_ptr<Handler> handler_;  // until the response header is read
  common::net::Address server_;
  std::optional<buf::UDPAddr> target_;  // packet flows: the one destination datagrams go to
  buf::UDPAddr source_;                 // packet flows: where response datagrams come from
  TransferType transfer_;
  uint8_t option_;
  bool request_over_ = false;  // the first read already saw the application's end of stream
};

}  // namespace ondrix::proxy::trellin
