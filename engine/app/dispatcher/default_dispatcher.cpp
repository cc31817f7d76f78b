/*
 * Joins an inbound connection to the outbound handler that will carry it. Dispatch builds a
 * request and a response pipe, wraps their writers for counting, spawns one task per flow and
 * returns the inbound ends at once. That task runs Sniff, which may replace the destination with a
 * sniffed host name, or goes straight to Route, which picks a handler and launches it with the
 * other ends. Both steps share the Flow object and the session objects in its context, so a change
 * made while sniffing is there for routing. The session entry is removed when the handler
 * finishes, or earlier if routing fails.
 */
#include "engine/app/dispatcher/default_dispatcher.h"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "common/stats/proxy_record.h"
#include "common/stats/session.h"
#include "common/stats/simple_session_stater.h"
#include "common/stats/size_writer.h"
#include "engine/app/dispatcher/cached_reader.h"
#include "engine/app/dispatcher/config.pb.h"
#include "engine/app/dispatcher/size_stat_writer.h"
#include "engine/app/dispatcher/udp_request_writer.h"
#include "engine/common/ctx/spawn.h"
#include "engine/common/errors/errors.h"
#include "engine/common/errors/logged.h"
#include "engine/common/log/log.h"
#include "engine/common/session/session.h"
#include "engine/common/type.h"
#include "engine/instance.h"
#include "engine/transport/pipe/pipe.h"

namespace ondrix::app::dispatcher {
namespace {

namespace asio = boost::asio;
namespace buf = common::buf;
namespace net = common::net;
namespace session = common::session;
namespace pipe = transport::pipe;
using corvane::Result;
using features::routing::Link;

constexpr common::errors::Module newError{"app/dispatcher"};
constexpr std::int32_t kTCPRequestLimit = 32768;
constexpr auto kFirstSniffWait = std::chrono::milliseconds(300);
constexpr auto kSecondSniffWait = std::chrono::milliseconds(5);

// An entry matches each protocol name that begins with it: "http" covers "http1" as well as
// "http". An empty list matches nothing.
bool HasPrefix(const std::vector<std::string>& prefixes, const std::string& protocol) {
  for (const auto& p : prefixes) {
    if (protocol.starts_with(p)) return true;
  }
  return false;
}

void CloseEnd(buf::LinkWriter* w) {
  // An end that does not support closing is left alone, and so is a null one, since the cast then
  // gives null. InterruptEnd works the same way.
  if (auto* c = dynamic_cast<common::Closable*>(w)) (void)c->Close();
}
void InterruptEnd(buf::LinkReader* r) {
  if (auto* i = dynamic_cast<common::Interruptible*>(r)) i->Interrupt();
}

// The sniffing loop over the cached reader: at most two waits (300 ms, then 5 ms).
asio::awaitable<Result<SniffResult>> SniffLoop(const ctx::Context& c, CachedReader& reader) {
  buf::BufferPtr payload;  // made by the first bytes
  Sniffer sniffer;
  // Attempt 1 waits up to 300 ms, attempt 2 up to 5 ms, and attempt 3 gives up before waiting, so
  // a silent client delays routing by about 305 ms at most.
  for (int attempt = 1;; ++attempt) {
    if (c.Done()) co_return corvane::Fail(*c.Err());
    if (attempt >= 3) co_return corvane::Fail(errSniffingTimeout());
    co_await reader.Fill(payload, attempt == 1 ? kFirstSniffWait : kSecondSniffWait);
    // Still null means that no byte has come yet; the attempt counts all the same.
    if (!payload) continue;
    if (!payload->IsEmpty()) {
      auto r = sniffer.Sniff(payload->Bytes());
      // Only ErrNoClue asks for more bytes. A match or any other error is final.
      if (r || !r.error().is(common::ErrNoClue())) co_return r;
    }
    if (payload->IsFull()) co_return corvane::Fail(errUnknownContent());
  }
}

}  // namespace

// One dispatched flow as its dispatcher task sees it.
struct DefaultDispatcher::Flow {
  ctx::Context c;
  net::Destination dest;
  Link link;  // the outbound side
  // Must be the same value in AddSession and RemoveSession, or the session entry would stay
  // behind.
  corvane::stats::SessionKey key;
  std::shared_ptr<pipe::Reader> request;  // the request pipe's own reader, for sniffing
  std::shared_ptr<session::Outbound> outbound;
  std::shared_ptr<session::Content> content;
  // Null when the context brought no content or there is no stater; Sniff and Route test it before
  // use.
  std::shared_ptr<corvane::stats::Session> stats;
};

DefaultDispatcher::DefaultDispatcher(Instance* instance, std::optional<asio::ip::tcp::endpoint> listen)
    : instance_(instance), listen_(listen) {}

DefaultDispatcher::~DefaultDispatcher() {
  // The stater was built on the loop's executor, so it is stopped while the loop still runs.
  if (stater_) (void)stater_->Stop();
  if (own_loop_) own_loop_->Stop();
}

void DefaultDispatcher::Init(std::shared_ptr<features::outbound::Manager> ohm,
                             std::shared_ptr<features::routing::Router> router,
                             std::shared_ptr<features::policy::Manager> policy,
                             std::shared_ptr<features::stats::Manager> stats) {
  ohm_ = std::move(ohm);
  router_ = std::move(router);
  policy_ = std::move(policy);
  stats_ = std::move(stats);
  std::lock_guard lock(own_mu_);
  // Only created here, because the stater needs its executor. The thread of control starts in
  // Start, or earlier if a flow without an executor of its own arrives.
  if (!own_loop_) own_loop_ = std::make_unique<corvane::exec::Loop>("dispatcher");
  stater_ = std::make_shared<corvane::stats::simpleSessionStater>(
      own_loop_->executor().get(), listen_.value_or(corvane::stats::DefaultListenEndpoint()));
}

// Prefers the executor already in the context. Otherwise the flow runs on the dispatcher's own
// loop, which is made and started on demand, so this also works before Start.
corvane::exec::SerialExecutor DefaultDispatcher::FlowExecutor(const ctx::Context& c) {
  if (auto ex = ctx::ExecutorFromContext(c)) return *ex;
  std::lock_guard lock(own_mu_);
  if (!own_loop_) own_loop_ = std::make_unique<corvane::exec::Loop>("dispatcher");
  StartOwnLoopLocked();
  return own_loop_->executor();
}

// The caller must hold own_mu_, which guards the flag that limits the loop to one start.
void DefaultDispatcher::StartOwnLoopLocked() {
  if (own_started_) return;
  own_started_ = true;
  own_loop_->Start();
}

Result<void> DefaultDispatcher::Start() {
  {
    std::lock_guard lock(own_mu_);
    if (own_loop_) StartOwnLoopLocked();
  }
  if (stater_) (void)stater_->Start();
  return corvane::Ok();
}

Result<void> DefaultDispatcher::Close() {
  // The loop is left running for flows that were spawned on it; the destructor stops it.
  if (stater_) (void)stater_->Stop();
  return corvane::Ok();
}

Result<Link> DefaultDispatcher::Dispatch(ctx::Context c, net::Destination dest) {
  if (!dest.IsValid()) common::errors::Panic("Dispatcher: Invalid destination.");
  auto flow = std::make_shared<Flow>();
  flow->dest = dest;
  flow->outbound = session::OutboundFromContext(c);
  // A missing outbound is created and put into the context, so that the Target set below, and any
  // later change by Sniff, is seen by whoever reads the context.
  if (!flow->outbound) {
    flow->outbound = std::make_shared<session::Outbound>();
    c = session::ContextWithOutbound(c, flow->outbound);
  }
  flow->outbound->Target = dest;

  // The request pipe of a TCP flow stays small whatever the policy says; a UDP one drops what
  // does not fit rather than hold up the stack.
  auto option = pipe::OptionsFromContext(c);
  auto [request_reader, request_writer] = dest.network == net::Network::UDP
                                              ? pipe::New({option, pipe::DiscardOverflow()})
                                              : pipe::New({option, pipe::WithSizeLimit(kTCPRequestLimit)});
  auto [response_reader, response_writer] = pipe::New({option});
  // The ends are crossed: the caller writes requests and reads responses, while the outbound side
  // reads requests and writes responses.
  Link inbound{response_reader, request_writer};
  flow->link = Link{request_reader, response_writer};
  flow->request = request_reader;
  // Taken from the pipe's own reader, which stays the key even after Sniff puts a cached reader
  // into the link.
  flow->key = request_reader.get();

  flow->content = session::ContentFromContext(c);
  if (flow->content && stater_) {
    const auto& content = *flow->content;
    // A flow handler that names the owning program later brings the session it will fill in.
    flow->stats = session::ProxySessionFromContext<corvane::stats::Session>(c);
    if (!flow->stats) {
      flow->stats = std::make_shared<corvane::stats::Session>(content.Application, content.Network, content.LocalAddr,
                                                              content.RemoteAddr, content.Extra);
    }
    stater_->AddSession(flow->key, flow->stats);
    // Requests are counted where the caller writes and responses where the outbound writes, so one
    // session sees both directions.
    inbound.Writer = std::make_shared<corvane::stats::InboundSizeWriter>(inbound.Writer, flow->stats);
    flow->link.Writer = std::make_shared<corvane::stats::OutboundSizeWriter>(flow->link.Writer, flow->stats);
  }
  if (dest.network == net::Network::UDP) {
    // The packet dispatcher hands datagrams over from inside stack callbacks: without waiting.
    inbound.Writer = std::make_shared<UDPRequestWriter>(request_writer, inbound.Writer, flow->stats);
  }
  // User counters need a named user as well as both managers. They wrap the writers built above,
  // so traffic passes them first. With Email "u" the uplink counter is
  // "user>>>u>>>traffic>>>uplink".
  if (auto in = session::InboundFromContext(c); in && in->User && !in->User->Email.empty() && policy_ && stats_) {
    auto p = policy_->ForLevel(in->User->Level);
    const std::string& email = in->User->Email;
    if (p.Stats.UserUplink) {
      if (auto counter = features::stats::GetOrRegisterCounter(*stats_, "user>>>" + email + ">>>traffic>>>uplink")) {
        inbound.Writer = std::make_shared<SizeStatWriter>(inbound.Writer, *counter);
      }
    }
    if (p.Stats.UserDownlink) {
      if (auto counter = features::stats::GetOrRegisterCounter(*stats_, "user>>>" + email + ">>>traffic>>>downlink")) {
        flow->link.Writer = std::make_shared<SizeStatWriter>(flow->link.Writer, *counter);
      }
    }
  }
  c = session::ContextWithProxySession(c, flow->stats);
  // Filled in only after the session block, so a flow that came without content gets no session
  // entry. Sniff and Route write to content without a null check and rely on this.
  if (!flow->content) {
    flow->content = std::make_shared<session::Content>();
    c = session::ContextWithContent(c, flow->content);
  }
  // Stored after the last value is added, since the task reads its context from here.
  flow->c = c;

  bool sniff = dest.network == net::Network::TCP && flow->content->SniffingRequest.Enabled;
  auto self = shared_from_this();
  auto task = sniff ? Sniff(flow) : Route(flow);
  // The callback holds self and flow, which keeps both alive while the coroutine uses them. On a
  // normal end it does nothing, because Route has already passed the link on or closed it.
  ctx::Spawn(c, FlowExecutor(c), std::move(task), [self, flow](std::exception_ptr e) {
    if (!e) return;
    // The flow's task died: end both pipes and its session, so nothing waits for it for ever.
    newError("dispatching ended unexpectedly").AtError().WriteToLog({session::ExportIDToError(flow->c)});
    CloseEnd(flow->link.Writer.get());
    InterruptEnd(flow->link.Reader.get());
    if (self->stater_) self->stater_->RemoveSession(flow->key);
  });
  return inbound;
}

asio::awaitable<void> DefaultDispatcher::Sniff(std::shared_ptr<Flow> flow) {
  auto cached = std::make_shared<CachedReader>(flow->request);
  // Swapped in before the first wait, so the handler that later receives this link gets the
  // sniffed bytes first.
  flow->link.Reader = cached;
  auto result = co_await SniffLoop(flow->c, *cached);
  // Failed sniffing does not end the flow; it is routed with its original destination.
  if (result) {
    // Recorded even when the override list does not allow the destination to change.
    flow->content->Protocol = result->protocol;
    // An empty host name never replaces the destination.
    if (!result->domain.empty() &&
        HasPrefix(flow->content->SniffingRequest.OverrideDestinationForProtocol, result->protocol)) {
      newError("sniffed domain: ", result->domain).WriteToLog({session::ExportIDToError(flow->c)});
      // Only the address is replaced. A flow to port 443 still goes to port 443, now by host name.
      flow->dest.address = net::ParseAddress(result->domain);
      // Target is a separate copy of the destination, so it has to be updated before Route asks
      // the router.
      flow->outbound->Target = flow->dest;
      if (auto record = session::ProxyRecordFromContext<corvane::stats::ProxyRecord>(flow->c)) {
        record->SetTarget(flow->dest.String());
      }
      if (flow->stats) flow->stats->SetRemoteAddr(flow->dest.NetAddr());
    }
  }
  co_await Route(std::move(flow));
}

asio::awaitable<void> DefaultDispatcher::Route(std::shared_ptr<Flow> flow) {
  const ctx::Context& c = flow->c;
  std::shared_ptr<features::outbound::Handler> handler;
  if (router_) {
    auto tag = co_await router_->PickRoute(c);
    if (!tag) {
      if (common::errors::Logged(corvane::Severity::Info))
        newError("default route for ", flow->dest.String()).WriteToLog({session::ExportIDToError(c)});
    } else if ((handler = ohm_->GetHandler(*tag))) {
      if (common::errors::Logged(corvane::Severity::Info))
        newError("taking detour [", *tag, "] for [", flow->dest.String(), "]")
            .WriteToLog({session::ExportIDToError(c)});
    } else {
      newError("non existing tag: ", *tag).AtWarning().WriteToLog({session::ExportIDToError(c)});
    }
  }
  // Reached without a handler when there is no router, no matching route or an unknown tag; each
  // falls back to the default.
  if (!handler && ohm_) handler = ohm_->GetDefaultHandler();
  if (!handler) {
    newError("default outbound handler not exist").WriteToLog({session::ExportIDToError(c)});
    // No handler will take over the link, so both ends and the session are finished here.
    CloseEnd(flow->link.Writer.get());
    InterruptEnd(flow->link.Reader.get());
    if (stater_) stater_->RemoveSession(flow->key);
    co_return;
  }
  std::string tag = handler->Tag();
  if (auto record = session::ProxyRecordFromContext<corvane::stats::ProxyRecord>(c)) record->SetTag(tag);
  if (flow->stats) flow->stats->SetOutboundTag(tag);
  flow->content->OutboundTag = tag;
  // The access message waits until now because the outbound tag is known only after routing.
  if (auto access = common::log::AccessMessageFromContext(c)) {
    access->OutboundTag = tag;
    common::log::Record(access);
  }
  // The dispatcher's task ends here; the handler carries the flow on and the session ends with it.
  auto ex = ctx::SerialExecutor::OfRunningCoroutine(co_await asio::this_coro::executor);
  // The callback keeps the dispatcher and the handler alive until the flow is done. It copies the
  // key, so it does not need the Flow.
  handler->Launch(c, ex, flow->link, [self = shared_from_this(), handler, key = flow->key] {
    if (self->stater_) self->stater_->RemoveSession(key);
  });
}

namespace {

Result<common::ObjectPtr> NewDispatcher(const ctx::Context& c, const ::ondrix::core::app::dispatcher::Config&) {
  auto d = std::make_shared<DefaultDispatcher>(FromContext(c));
  // Init runs from this callback, once the four features can be handed over; the captured pointer
  // keeps the dispatcher alive until then.
  auto r = RequireFeatures(
      c, [d](std::shared_ptr<features::outbound::Manager> ohm, std::shared_ptr<features::routing::Router> router,
             std::shared_ptr<features::policy::Manager> pm, std::shared_ptr<features::stats::Manager> sm) {
        d->Init(std::move(ohm), std::move(router), std::move(pm), std::move(sm));
      });
  if (!r) return corvane::Fail(r.take_error());
  return common::ObjectPtr(d);
}

}  // namespace

// Returns an int so that a constant can be initialised from the call, which makes the registration
// run during static initialisation.
int RegisterAtStart() { return common::RegisterConfigAtStart<::ondrix::core::app::dispatcher::Config>(&NewDispatcher); }

}  // namespace ondrix::app::dispatcher

// Registers the creator at start; the library's link option keeps this object in every binary.
extern "C" const int ondrix_app_dispatcher_anchor = ondrix::app::dispatcher::RegisterAtStart();
