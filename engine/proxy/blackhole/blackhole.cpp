/*
 * Answers an outbound flow without connecting anywhere. Handler::New turns the configuration into
 * a response object, and Process writes that to the link's writer, then interrupts the writer; the
 * dialer and the link's reader stay unused. The count returned by WriteTo steers Process: zero
 * ends the flow at once, more holds it for a second first.
 */
#include "engine/proxy/blackhole/blackhole.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/buf/multi_buffer.h"
#include "engine/common/serial/typed_message.h"
#include "engine/common/type.h"

namespace ondrix::proxy::blackhole {
namespace {

namespace asio = boost::asio;
namespace buf = common::buf;
using proto_HTTPResponse = ::ondrix::core::proxy::blackhole::HTTPResponse;

class NoneResponse final : public Response {
 public:
  asio::awaitable<std::int32_t> WriteTo(buf::Writer&) const override { co_return 0; }
};

class HTTPResponse final : public Response {
 public:
  asio::awaitable<std::int32_t> WriteTo(buf::Writer& w) const override {
    auto b = buf::New();
    b->WriteString(kHTTPResponse);
    buf::MultiBuffer mb;
    mb.push_back(std::move(b));
    (void)co_await w.WriteMultiBuffer(std::move(mb));
    // The count is the size of the text, 97, whatever the write's result was.
    co_return static_cast<std::int32_t>(kHTTPResponse.size());
  }
};

}  // namespace

corvane::Result<std::shared_ptr<Handler>> Handler::New(const Config& config) {
  std::shared_ptr<const Response> response = std::make_shared<NoneResponse>();
  if (config.has_response()) {
    // A response that can't be decoded fails New here; it doesn't fall back to the empty response.
    CORVANE_TRY(message, common::serial::GetInstance(config.response()));
    if (dynamic_cast<const proto_HTTPResponse*>(message.get())) response = std::make_shared<HTTPResponse>();
  }
  return std::make_shared<Handler>(std::move(response));
}

asio::awaitable<corvane::Result<void>> Handler::Process(ctx::Context, features::routing::Link link,
                                                        transport::internet::Dialer&) {
  std::int32_t n = co_await response_->WriteTo(*link.Writer);
  if (n > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
    // as_tuple delivers a wait error as a value instead of throwing, so the interrupt below still
    // runs if the timer is cancelled.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A writer that isn't Interruptible is left as it is.
  if (auto* w = dynamic_cast<common::Interruptible*>(link.Writer.get())) w->Interrupt();
  co_return corvane::Ok();
}

namespace {

corvane::Result<common::ObjectPtr> NewHandler(const ctx::Context&, const Config& config) {
  CORVANE_TRY(h, Handler::New(config));
  return common::ObjectPtr(h);
}

}  // namespace

int RegisterAtStart() { return common::RegisterConfigAtStart<Config>(&NewHandler); }

}  // namespace ondrix::proxy::blackhole

// Registers the creator at start; the library's link option keeps this object in every binary.
extern "C" const int ondrix_proxy_blackhole_anchor = ondrix::proxy::blackhole::RegisterAtStart();
