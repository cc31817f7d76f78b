#include "engine/proxy/freedom/tcp_relay.h"

#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/errors/errors.h"

namespace ondrix::proxy::freedom {
namespace {

namespace buf = common::buf;
using corvane::Error;

constexpr common::errors::Module newError{"proxy/freedom"};

}  // namespace

void TCPRelay::Start(asio::any_io_executor ex, ctx::Context c, features::routing::Link link,
                     transport::internet::ConnectionPtr conn, Timeouts timeouts, Outbound::Done done) {
  auto r = std::make_shared<TCPRelay>(ex, std::move(link), std::move(conn), timeouts, std::move(done));
  r->Watch(c);
  r->Begin();
}

TCPRelay::TCPRelay(asio::any_io_executor ex, features::routing::Link link, transport::internet::ConnectionPtr conn,
                   Timeouts timeouts, Outbound::Done done)
    : FlowRelay(std::move(ex), std::move(link), std::move(conn), timeouts, std::move(done)),
      reader_(buf::NewReader(conn_)),
      writer_(buf::NewWriter(conn_)) {}

const common::errors::Module& TCPRelay::Errors() const { return newError; }

asio::awaitable<bool> TCPRelay::Burst(Direction d) { return d == kUp ? Request() : Response(); }

asio::awaitable<bool> TCPRelay::Request() {
  buf::ReadResult r = co_await link_.Reader->ReadMultiBuffer();
  if (!buf::IsEmpty(r.mb)) {
    Active();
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
  Finish(kUp, timeouts_.downlink_only);
  // The application is done sending: so is this connection, as it would be without us.
  (void)conn_->CloseWrite();
  co_return false;
}

asio::awaitable<bool> TCPRelay::Response() {
  buf::ReadResult r = co_await reader_->ReadMultiBuffer();
  if (!buf::IsEmpty(r.mb)) {
    Active();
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
  Finish(kDown, timeouts_.uplink_only);
  if (auto* w = dynamic_cast<common::Closable*>(link_.Writer.get())) (void)w->Close();
  co_return false;
}

}  // namespace ondrix::proxy::freedom
