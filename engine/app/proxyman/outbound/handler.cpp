/*
 * Runs an outbound's flows through its proxy and gives that proxy its way to dial. New builds a
 * handler from configuration, refusing settings it cannot serve. Dispatch and Launch then run a
 * flow, as a coroutine or with a callback, and both finish it in EndFlow. During the flow the
 * proxy calls back into Dial or DialUDP, which apply the handler's stream settings and gateway;
 * Dial may instead pass the connection through another outbound, chosen by tag.
 */
#include "engine/app/proxyman/outbound/handler.h"

#include "engine/common/ctx/spawn.h"
#include "engine/common/errors/errors.h"
#include "engine/common/serial/typed_message.h"
#include "engine/common/session/session.h"
#include "engine/common/type.h"
#include "engine/dial.h"
#include "engine/instance.h"
#include "engine/transport/internet/dial.h"
#include "engine/transport/pipe/pipe.h"

namespace ondrix::app::proxyman::outbound {
namespace {

namespace asio = boost::asio;
namespace buf = common::buf;
namespace net = common::net;
namespace session = common::session;
namespace internet = transport::internet;
using corvane::Result;
using features::routing::Link;

constexpr common::errors::Module newError{"app/proxyman/outbound"};

// Does nothing for a null pointer or an object that cannot be interrupted, so callers need not
// check the type of a link end.
void InterruptEnd(common::Object* o) {
  if (auto* i = dynamic_cast<common::Interruptible*>(o)) i->Interrupt();
}
// Casts across from a reader or writer interface to the common base; the result is null when the
// object does not derive from it, which InterruptEnd accepts.
template <class T>
common::Object* AsObject(const std::shared_ptr<T>& p) {
  return dynamic_cast<common::Object*>(p.get());
}

// A chained flow seen as a connection: writes go into the chained handler's request pipe, reads
// come from its response pipe.
class ChainConnection final : public internet::Connection, public buf::Reader, public buf::Writer {
 public:
  // Shares the stream and forwards each call to it; the class only adds the interfaces that
  // callers of Dial expect of a connection.
  explicit ChainConnection(std::shared_ptr<StreamConn> s) : s_(std::move(s)) {}
  asio::awaitable<buf::IoResult> Read(std::span<std::byte> p) override { return s_->Read(p); }
  asio::awaitable<buf::IoResult> Write(std::span<const std::byte> p) override { return s_->Write(p); }
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override { return s_->ReadMultiBuffer(); }
  asio::awaitable<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    return s_->WriteMultiBuffer(std::move(mb));
  }
  Result<void> Close() override { return s_->Close(); }

 private:
  std::shared_ptr<StreamConn> s_;
};

}  // namespace

Handler::Handler(std::string tag, std::optional<SenderConfig> sender,
                 std::optional<internet::MemoryStreamConfig> stream, std::shared_ptr<proxy::Outbound> proxy,
                 std::weak_ptr<features::outbound::Manager> manager)
    : tag_(std::move(tag)),
      sender_(std::move(sender)),
      stream_(std::move(stream)),
      proxy_(std::move(proxy)),
      manager_(std::move(manager)) {
  if (sender_) {
    if (sender_->has_via()) via_ = net::AsAddress(&sender_->via());
    // Without proxy settings this is an empty string, which Dial takes to mean no chaining.
    proxy_tag_ = sender_->proxy_settings().tag();
  }
}

Result<std::shared_ptr<Handler>> Handler::New(const ctx::Context& c,
                                              const ::ondrix::core::OutboundHandlerConfig& config) {
  Instance& instance = MustFromContext(c);
  // The handler keeps this as a weak pointer, so it does not hold the manager alive; Dial has to
  // lock it at each use.
  auto manager = instance.GetFeature<features::outbound::Manager>();
  std::optional<SenderConfig> sender;
  std::optional<internet::MemoryStreamConfig> stream;
  if (config.has_sender_settings()) {
    CORVANE_TRY(settings, common::serial::GetInstance(config.sender_settings()));
    auto* sc = dynamic_cast<SenderConfig*>(settings.get());
    if (!sc) return corvane::Fail(newError("settings is not SenderConfig"));
    sender = std::move(*sc);
    auto ms = internet::ToMemoryStreamConfig(sender->has_stream_settings() ? &sender->stream_settings() : nullptr);
    if (!ms) return corvane::Fail(newError("failed to parse stream settings").Base(ms.take_error()).AtWarning());
    // Checked while building, so an unsupported transport is reported with the outbound's tag at
    // creation and not at the first dial.
    if (auto ok = internet::Supported(*ms); !ok) {
      return corvane::Fail(newError("outbound [", config.tag(), "] cannot be built").Base(ok.take_error()).AtError());
    }
    stream = std::move(*ms);
    if (sender->multiplex_settings().enabled()) {
      uint32_t n = sender->multiplex_settings().concurrency();
      // The range is checked only when multiplexing is enabled: 1 and 1024 pass, 0 and 1025 fail
      // the build. A valid value then leads to a warning and has no further effect.
      if (n < 1 || n > 1024) return corvane::Fail(newError("invalid mux concurrency: ", n).AtWarning());
      newError("outbound [", config.tag(), "]: multiplexing is not available; its flows go without it")
          .AtWarning()
          .WriteToLog();
    }
  }
  if (!config.has_proxy_settings()) return corvane::Fail(newError("not an outbound handler"));
  CORVANE_TRY(proxy_settings, common::serial::GetInstance(config.proxy_settings()));
  CORVANE_TRY(obj, CreateObject(&instance, *proxy_settings));
  // The settings may create any kind of object; one that is not an outbound proxy is refused here,
  // so proxy_ is set in every handler that New returns.
  auto proxy = std::dynamic_pointer_cast<proxy::Outbound>(obj);
  if (!proxy) return corvane::Fail(newError("not an outbound handler"));
  return std::make_shared<Handler>(config.tag(), std::move(sender), std::move(stream), std::move(proxy), manager);
}

namespace {

// The end of an outbound flow: a failure is logged and interrupts the response pipe (the
// application sees a reset), a clean end closes it; the request pipe is let go either way.
void EndFlow(const ctx::Context& c, const Link& link, Result<void> r) {
  // Interrupting the writer lets the application tell a broken flow from a finished one, so a
  // failure must not take the Close branch.
  if (!r) {
    newError("failed to process outbound traffic").Base(r.take_error()).WriteToLog({session::ExportIDToError(c)});
    InterruptEnd(AsObject(link.Writer));
  } else if (auto* w = dynamic_cast<common::Closable*>(link.Writer.get())) {
    (void)w->Close();
  }
  InterruptEnd(AsObject(link.Reader));
}

}  // namespace

asio::awaitable<void> Handler::Dispatch(ctx::Context c, Link link) {
  // The handler passes itself as the dialer, so it must stay alive until Process finishes.
  auto r = co_await proxy_->Process(c, link, *this);
  EndFlow(c, link, std::move(r));
}

void Handler::Launch(ctx::Context c, ctx::SerialExecutor ex, Link link, std::function<void()> done) {
  // `done` keeps this handler, the flow's dialer, alive until the flow is over.
  proxy_->Launch(c, ex, link, *this, [self = shared_from_this(), c, link, done = std::move(done)](Result<void> r) {
    // The link is shut down before `done` runs, so whoever waits for it finds both ends already
    // released.
    EndFlow(c, link, std::move(r));
    done();
  });
}

std::optional<net::Address> Handler::Address() const { return via_; }

void Handler::SetGateway(const ctx::Context& c) const {
  if (!via_) return;
  // Changes the Outbound already in the context, so other holders of it see the gateway too; with
  // none there, nothing is recorded.
  if (auto outbound = session::OutboundFromContext(c)) outbound->Gateway = via_;
}

asio::awaitable<Result<internet::ConnectionPtr>> Handler::Dial(ctx::Context c, net::Destination dest) {
  if (!proxy_tag_.empty()) {
    auto manager = manager_.lock();
    // An expired manager and an unknown tag both give null here; they share the warning below and
    // go on to the plain dial.
    auto next = manager ? manager->GetHandler(proxy_tag_) : nullptr;
    if (next) {
      newError("proxying to ", proxy_tag_, " for dest ", dest.String())
          .AtDebug()
          .WriteToLog({session::ExportIDToError(c)});
      // The chained flow gets its own Outbound, with the address this proxy wanted to reach as its
      // target, so the first flow's Outbound keeps its own target.
      auto outbound = std::make_shared<session::Outbound>();
      outbound->Target = dest;
      ctx::Context chained = session::ContextWithOutbound(c, outbound);
      auto option = transport::pipe::OptionsFromContext(chained);
      // One pipe for each direction. The chained handler gets the request reader and the response
      // writer, and the connection returned below holds the opposite ends: bytes written to it
      // come out of request_reader, and what the chained handler writes to response_writer is read
      // back from it.
      auto [request_reader, request_writer] = transport::pipe::New({option});
      auto [response_reader, response_writer] = transport::pipe::New({option});
      // The chained handler runs on the serial executor of the dialing coroutine, so the two sides
      // of the pipes do not run at the same moment.
      auto ex = ctx::SerialExecutor::OfRunningCoroutine(co_await asio::this_coro::executor);
      // Dispatch is spawned, not awaited, because it lasts as long as the flow, while Dial must
      // return the connection now. The completion captures `next` so that the handler outlives its
      // coroutine even if it is removed from the manager.
      ctx::Spawn(chained, ex, next->Dispatch(chained, Link{request_reader, response_writer}),
                 [next](std::exception_ptr e) {
                   if (e) newError("chained outbound ended unexpectedly").AtError().WriteToLog();
                 });
      auto conn = std::make_shared<StreamConn>(Link{response_reader, request_writer}, true);
      co_return internet::ConnectionPtr(std::make_shared<ChainConnection>(std::move(conn)));
    }
    newError("failed to get outbound handler with tag: ", proxy_tag_)
        .AtWarning()
        .WriteToLog({session::ExportIDToError(c)});
  }
  if (via_) {
    auto outbound = session::OutboundFromContext(c);
    // The gateway travels in the context's Outbound, so one is made when the context has none. `c`
    // is this coroutine's own copy, so the caller's context is not replaced.
    if (!outbound) {
      outbound = std::make_shared<session::Outbound>();
      c = session::ContextWithOutbound(c, outbound);
    }
    outbound->Gateway = via_;
  }
  co_return co_await internet::Dial(std::move(c), std::move(dest), Stream());
}

asio::awaitable<Result<internet::PacketConnPtr>> Handler::DialUDP(ctx::Context c) {
  if (via_) {
    auto outbound = session::OutboundFromContext(c);
    if (!outbound) {
      outbound = std::make_shared<session::Outbound>();
      c = session::ContextWithOutbound(c, outbound);
    }
    // Must be set before the dial below, which gets the gateway through the context and not as an
    // argument.
    outbound->Gateway = via_;
  }
  co_return co_await internet::DialUDP(std::move(c), Stream());
}

}  // namespace ondrix::app::proxyman::outbound
