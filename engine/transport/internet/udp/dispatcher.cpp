/*
 * Carries UDP datagrams from inbound clients into routed flows and hands the replies to a
 * callback. Dispatch finds or creates the flow for a datagram's source and writes to its link,
 * while a task spawned per flow reads replies until the flow ends. Flows sit in a map keyed by
 * source address, guarded by `mu_`. The idle timer, a read error and a failed write all end a flow
 * through its `cancel` function, which stops the context and removes the map entry.
 */
#include "engine/transport/internet/udp/dispatcher.h"

#include <chrono>
#include <mutex>

#include "engine/common/ctx/spawn.h"
#include "engine/common/errors/errors.h"
#include "engine/common/session/session.h"
#include "engine/transport/internet/udp/try_writer.h"

namespace ondrix::transport::internet::udp {
namespace {

namespace asio = boost::asio;
namespace buf = common::buf;
namespace net = common::net;
namespace session = common::session;
using features::routing::Link;

constexpr common::errors::Module newError{"transport/internet/udp"};
// Applies when the context has no outbound session or its timeout is not positive.
constexpr auto kDefaultIdle = std::chrono::seconds(120);

std::string KeyOf(const net::Destination& d) { return d.String(); }

}  // namespace

// One flow. The map, the reply task and a pending write share ownership, so the link outlives its
// removal from the map while one of them still uses it.
struct Dispatcher::connEntry {
  Link link;
  std::shared_ptr<common::signal::ActivityTimer> timer;
  std::function<void()> cancel;
};

Dispatcher::Dispatcher(std::shared_ptr<features::routing::Dispatcher> dispatcher, ResponseCallback callback,
                       std::optional<corvane::exec::SerialExecutor> fallback)
    : dispatcher_(std::move(dispatcher)), callback_(std::move(callback)), fallback_(std::move(fallback)) {}

Dispatcher::~Dispatcher() = default;

std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                          ResponseCallback callback,
                                          std::optional<corvane::exec::SerialExecutor> fallback) {
  // Shared ownership is required: getInboundRay takes a weak pointer to the dispatcher, through
  // which ending flows remove themselves.
  return std::make_shared<Dispatcher>(std::move(dispatcher), std::move(callback), std::move(fallback));
}

// Flows without a source are not counted, as they never enter the map.
std::size_t Dispatcher::Size() const {
  std::shared_lock lock(mu_);
  return conns_.size();
}

void Dispatcher::RemoveRay(const net::Destination& source, const void* entry) {
  std::shared_ptr<connEntry> removed;
  {
    std::unique_lock lock(mu_);
    auto it = conns_.find(KeyOf(source));
    // A non-null `entry` limits removal to that very flow. If flow A has ended and B now serves
    // the same source, a late cancel of A leaves B in place. Null removes whichever flow is there.
    if (it == conns_.end() || (entry && it->second.get() != entry)) return;
    removed = std::move(it->second);
    conns_.erase(it);
  }
  // Closed after the lock is released, so that whatever the close sets off may use the map again.
  if (auto* w = dynamic_cast<common::Closable*>(removed->link.Writer.get())) (void)w->Close();
  if (auto* r = dynamic_cast<common::Closable*>(removed->link.Reader.get())) (void)r->Close();
}

std::shared_ptr<Dispatcher::connEntry> Dispatcher::getInboundRay(const ctx::Context& c, bool no_source,
                                                                 const net::Destination& source,
                                                                 const net::Destination& dest) {
  // Held from lookup to insertion, so two first datagrams from one source cannot create two flows.
  // Nothing in between may call `entry->cancel`, whose RemoveRay takes the same lock.
  std::unique_lock lock(mu_);
  if (!no_source) {
    // The destination plays no part in the match: datagrams from one source to different
    // destinations share the flow opened by the first.
    if (auto it = conns_.find(KeyOf(source)); it != conns_.end()) return it->second;
  }
  if (no_source) {
    newError("establishing new connection for ", dest.String()).WriteToLog();
  } else {
    newError("establishing new connection from ", source.String(), " to ", dest.String()).WriteToLog();
  }
  auto ex = ctx::ExecutorFromContext(c);
  if (!ex) ex = fallback_;
  if (!ex) {
    newError("no engine executor for ", dest.String()).AtError().WriteToLog({session::ExportIDToError(c)});
    return nullptr;
  }

  // Not a structured binding: clang 14 cannot capture one in a lambda.
  auto made = ctx::WithCancel(c);
  ctx::Context flow = made.first;
  auto cancel_flow = made.second;
  auto entry = std::make_shared<connEntry>();
  std::weak_ptr<Dispatcher> self = weak_from_this();
  const void* id = entry.get();
  // Stored inside the entry, so it captures only the raw address for comparison; a shared pointer
  // would make the entry own itself. The weak pointer lets the dispatcher go away before its
  // flows.
  entry->cancel = [cancel_flow, self, source, id, no_source] {
    cancel_flow();
    if (no_source) return;
    if (auto d = self.lock()) d->RemoveRay(source, id);
  };
  auto timeout = std::chrono::steady_clock::duration(kDefaultIdle);
  if (auto outbound = session::OutboundFromContext(c); outbound && outbound->Timeout.count() > 0) {
    timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(outbound->Timeout);
  }
  entry->timer = common::signal::CancelAfterInactivity(flow, ex->get(), entry->cancel, timeout);

  auto link = dispatcher_->Dispatch(flow, dest);
  if (!link) {
    newError("failed to dispatch request to ", dest.String())
        .Base(link.take_error())
        .WriteToLog({session::ExportIDToError(c)});
    // Only the context is cancelled: the entry is not in the map yet, and `entry->cancel` would
    // wait for the lock held here.
    cancel_flow();
    return nullptr;
  }
  entry->link = std::move(*link);
  if (!no_source) conns_[KeyOf(source)] = entry;

  // Captures nothing and takes its state as parameters, which are copied into the coroutine frame;
  // captures would be lost with the lambda object when this method returns.
  auto task = [](ctx::Context c, std::shared_ptr<connEntry> entry, net::Destination dest,
                 ResponseCallback callback) -> asio::awaitable<void> {
    while (!c.Done()) {
      auto p = co_await entry->link.Reader->ReadPacket();
      if (p.err) {
        newError("failed to handle UDP input").Base(std::move(*p.err)).WriteToLog({session::ExportIDToError(c)});
        break;
      }
      // Comes before the buffer check, so even a read without data counts as activity.
      entry->timer->Update();
      if (!p.buffer) continue;
      // A reply that carries no address is credited to the destination that opened the flow.
      auto from = p.addr ? net::DestinationFromAddr(*p.addr) : net::UDPDestination(*dest.address, dest.port);
      callback(c, Packet{std::move(p.buffer), from, {}});
    }
    // Runs however the loop ended, so the map entry goes and the next datagram from that source
    // opens a new flow.
    entry->cancel();
  };
  ctx::Spawn(flow, *ex, task(flow, entry, dest, callback_), [entry](std::exception_ptr e) {
    if (e) {
      newError("UDP response task ended unexpectedly").AtError().WriteToLog();
      entry->cancel();
    }
  });
  return entry;
}

void Dispatcher::Dispatch(const ctx::Context& c, net::Destination destination, buf::BufferPtr payload) {
  auto inbound = session::InboundFromContext(c);
  if (!inbound) {
    newError("inbound not found").WriteToLog({session::ExportIDToError(c)});
    return;
  }
  if (auto content = session::ContentFromContext(c)) content->RemoteAddr = destination.NetAddr();
  auto entry = getInboundRay(c, inbound->NoSource, inbound->Source, destination);
  if (!entry || !entry->link.Writer) return;
  // Passed along with each datagram because the flow may have been opened for another destination.
  std::optional<buf::UDPAddr> addr = destination.UDPAddr();
  corvane::Result<void> written = corvane::Ok();
  // This kind of writer finishes within the call, so the datagram is written right here without
  // spawning a coroutine.
  if (auto* w = dynamic_cast<PacketTryWriter*>(entry->link.Writer.get())) {
    written = w->TryWritePacket(std::move(payload), addr);
  } else {
    // A writer that may suspend gets the datagram on its flow's executor.
    auto ex = ctx::ExecutorFromContext(c);
    if (!ex) ex = fallback_;
    if (!ex) return;
    auto write = [](std::shared_ptr<connEntry> entry, buf::BufferPtr b, std::optional<buf::UDPAddr> addr,
                    ctx::Context c) -> asio::awaitable<void> {
      if (auto r = co_await entry->link.Writer->WritePacket(std::move(b), addr); !r) {
        newError("failed to write first UDP payload").Base(r.take_error()).WriteToLog({session::ExportIDToError(c)});
        entry->cancel();
      }
    };
    ctx::Spawn(c, *ex, write(entry, std::move(payload), addr, c), [](std::exception_ptr) {});
    return;
  }
  if (!written) {  // only a closed or interrupted pipe refuses: the flow is over
    newError("failed to write first UDP payload").Base(written.take_error()).WriteToLog({session::ExportIDToError(c)});
    // This datagram is dropped, not retried; the source's next one starts a fresh flow.
    entry->cancel();
  }
}

}  // namespace ondrix::transport::internet::udp
