/*
 * Carries each flow straight to its destination: the target is taken from the session and the
 * configured override, then TCP and UDP part ways. A TCP flow is dialled with retries on a short
 * task and handed to TCPRelay, which from then on owns the connection and the completion callback.
 * A UDP flow stays one coroutine that copies both directions through a single packet connection
 * under an idle timer that cancels a child context. Process and Launch are two entries to the same
 * paths, one awaited and one reporting through a callback. Init has to run before flows for the
 * policy manager and the DNS client to be used; without them the default policy applies and
 * domains stay unresolved.
 */
#include "engine/proxy/freedom/freedom.h"

#include <chrono>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/io/io.h"
#include "engine/common/buf/copy.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/ctx/spawn.h"
#include "engine/common/errors/errors.h"
#include "engine/common/errors/logged.h"
#include "engine/common/retry/retry.h"
#include "engine/common/session/session.h"
#include "engine/common/signal/activity_timer.h"
#include "engine/common/task/task.h"
#include "engine/common/type.h"
#include "engine/instance.h"
#include "engine/proxy/freedom/tcp_relay.h"
#include "engine/transport/internet/system_dialer.h"

namespace ondrix::proxy::freedom {
namespace {

namespace asio = boost::asio;
namespace buf = common::buf;
namespace net = common::net;
namespace session = common::session;
namespace internet = transport::internet;
using corvane::Error;
using corvane::Result;
using features::routing::Link;

constexpr common::errors::Module newError{"proxy/freedom"};

// Lets Process, which is not a coroutine, hand back an early error as an awaitable. The error is
// taken by value so that it lives in this frame until awaited.
asio::awaitable<Result<void>> Failed(corvane::Error e) { co_return corvane::Fail(std::move(e)); }

std::mt19937& Random() {
  // One generator per thread, seeded at that thread's first call, so picks need no lock.
  static thread_local std::mt19937 gen{std::random_device{}()};
  return gen;
}

// Sends each datagram of the request pipe to the address that came with it.
class PacketWriter final : public buf::LinkWriter {
 public:
  PacketWriter(internet::PacketConnPtr conn, std::optional<asio::ip::udp::endpoint> fallback)
      : conn_(std::move(conn)), fallback_(fallback) {}
  // Each buffer is one datagram without an address of its own, so all of them go to the fallback.
  // The first failure ends the batch and the remaining buffers are released unsent.
  asio::awaitable<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (auto& b : mb) {
      if (auto r = co_await WritePacket(std::move(b), std::nullopt); !r) {
        buf::ReleaseMulti(mb);
        co_return r;
      }
    }
    buf::ReleaseMulti(mb);
    co_return corvane::Ok();
  }
  // An empty buffer counts as sent. The buffer is held by value in this frame, which keeps the
  // bytes valid while WriteTo is suspended.
  asio::awaitable<Result<void>> WritePacket(buf::BufferPtr b, std::optional<buf::UDPAddr> addr) override {
    if (buf::IsEmpty(b)) co_return corvane::Ok();
    if (!addr) addr = fallback_;
    if (!addr) co_return corvane::Ok();  // a domain that did not resolve: nowhere to send
    auto r = co_await conn_->WriteTo(b->Bytes(), *addr);
    if (r.err) co_return corvane::Fail(std::move(*r.err));
    co_return corvane::Ok();
  }

 private:
  internet::PacketConnPtr conn_;
  std::optional<asio::ip::udp::endpoint> fallback_;
};

// Each read is one datagram from any sender, in a new pooled buffer, with its sender.
class PacketReader final : public buf::LinkReader {
 public:
  explicit PacketReader(internet::PacketConnPtr conn) : conn_(std::move(conn)) {}
  // The plain form of ReadPacket: the sender's address is dropped, and on an error the batch stays
  // empty and only the error is passed on.
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    auto p = co_await ReadPacket();
    buf::ReadResult r;
    if (p.buffer) r.mb.push_back(std::move(p.buffer));
    r.err = std::move(p.err);
    co_return r;
  }
  asio::awaitable<buf::PacketResult> ReadPacket() override {
    auto b = buf::New();
    // A UDP length field has 16 bits, so 65535 bytes hold any datagram without cutting it; the
    // buffer is then shrunk to the bytes received.
    auto space = b->Extend(65535);
    auto r = co_await conn_->ReadFrom(space);
    if (r.err) co_return buf::PacketResult{nullptr, std::nullopt, std::move(r.err)};
    b->Resize(0, static_cast<std::int32_t>(r.n));
    co_return buf::PacketResult{std::move(b), r.addr, std::nullopt};
  }

 private:
  internet::PacketConnPtr conn_;
};

// The flow's cancellable context and the idle timer that cancels it.
struct IdleWatch {
  ctx::Context ctx;
  ctx::CancelFunc cancel;
  std::shared_ptr<common::signal::ActivityTimer> timer;
};

// The timer cancels a child of the caller's context: an idle flow ends its own work and leaves the
// caller's context running. The end of the caller's context still reaches the child.
IdleWatch WatchIdle(const ctx::Context& c, const asio::any_io_executor& ex, std::chrono::steady_clock::duration idle) {
  auto [flow, cancel] = ctx::WithCancel(c);
  auto timer = common::signal::CancelAfterInactivity(flow, ex, cancel, idle);
  return IdleWatch{flow, std::move(cancel), std::move(timer)};
}

// Runs both directions until they end, then closes the socket and stops the timer.
asio::awaitable<Result<void>> RunBoth(IdleWatch& watch, common::task::Task request, common::task::Task response,
                                      common::Closable& conn) {
  // The watch and the connection are references, and the tasks refer to the caller's locals, so
  // the caller must await this from the frame that owns them.
  std::vector<common::task::Task> tasks{std::move(request), std::move(response)};
  auto ran = co_await common::task::Run(watch.ctx, std::move(tasks));
  (void)conn.Close();
  // Reached after success and failure alike, so no timer is left running for a flow that is over.
  watch.timer->SetTimeout(std::chrono::steady_clock::duration::zero());
  if (!ran) co_return corvane::Fail(newError("connection ends").Base(ran.take_error()));
  co_return corvane::Ok();
}

// Tells the reader of the response pipe that nothing more comes. The writer's interface does not
// include closing, hence the cast; a writer that cannot be closed is left as it is.
void CloseWriter(const Link& link) {
  if (auto* w = dynamic_cast<common::Closable*>(link.Writer.get())) (void)w->Close();
}

}  // namespace

void Handler::Init(std::shared_ptr<features::policy::Manager> policy, std::shared_ptr<features::dns::Client> dns) {
  policy_ = std::move(policy);
  dns_ = std::move(dns);
}

features::policy::Session Handler::Policy() const {
  auto p = policy_ ? policy_->ForLevel(config_.user_level()) : features::policy::SessionDefault();
  // The configured timeout, in seconds, replaces only the idle period and only at user level 0.
  // With timeout 30, level 0 idles out after 30 s, while level 1 keeps its policy's period.
  if (config_.timeout() > 0 && config_.user_level() == 0)
    p.Timeouts.ConnectionIdle = std::chrono::seconds(config_.timeout());
  return p;
}

asio::awaitable<std::optional<net::Address>> Handler::ResolveIP(const ctx::Context& c, const std::string& domain,
                                                                const std::optional<net::Address>& local) {
  if (!dns_) co_return std::nullopt;
  // A placeholder only: each branch below assigns the real result.
  Result<features::dns::IPList> ips = corvane::Fail("no lookup");
  // IPv4 wins when both families are asked for: USE_IP6 with an IPv4 local address gives v4 true
  // and v6 false, as a socket bound to an IPv4 address cannot reach an IPv6 one.
  bool v4 = config_.domain_strategy() == Config::USE_IP4 || (local && local->IsIPv4());
  bool v6 = !v4 && (config_.domain_strategy() == Config::USE_IP6 || (local && local->IsIPv6()));
  // A client without the lookup for the wanted family falls through to the general one, whose
  // addresses are not filtered by family here.
  if (auto* l4 = dynamic_cast<features::dns::IPv4Lookup*>(dns_.get()); v4 && l4) {
    ips = co_await l4->LookupIPv4(domain);
  } else if (auto* l6 = dynamic_cast<features::dns::IPv6Lookup*>(dns_.get()); v6 && l6) {
    ips = co_await l6->LookupIPv6(domain);
  } else {
    ips = co_await dns_->LookupIP(domain);
  }
  // A failed lookup is logged and not returned as an error, because the callers go on without an
  // address.
  if (!ips) {
    newError("failed to get IP address for domain ", domain)
        .Base(ips.take_error())
        .WriteToLog({session::ExportIDToError(c)});
    co_return std::nullopt;
  }
  if (ips->empty()) co_return std::nullopt;
  // The bounds are inclusive: three addresses give 0 to 2. The empty check above must come first,
  // since size() - 1 would wrap around at zero.
  std::uniform_int_distribution<size_t> pick(0, ips->size() - 1);
  co_return (*ips)[pick(Random())];
}

Result<net::Destination> Handler::Target(const ctx::Context& c) const {
  auto outbound = session::OutboundFromContext(c);
  if (!outbound || !outbound->Target.IsValid()) return corvane::Fail(newError("target not specified."));
  // A copy, so the override below leaves the session's own target unchanged.
  net::Destination dest = outbound->Target;
  if (config_.has_destination_override() && config_.destination_override().has_server()) {
    const auto& server = config_.destination_override().server();
    auto addr = net::AsAddress(server.has_address() ? &server.address() : nullptr);
    // Address and port are overridden separately, and the any address or port 0 keeps the flow's
    // own value. A flow to port 443 with an override of the any address and port 8443 keeps its
    // host and goes to port 8443.
    if (addr && *addr != net::AnyIP()) dest.address = addr;
    if (server.port() != 0) dest.port = net::Port(static_cast<uint16_t>(server.port()));
  }
  // Checked first to spare the formatting of the destination when the message would not be logged.
  if (common::errors::Logged(corvane::Severity::Info))
    newError("opening connection to ", dest.String()).WriteToLog({session::ExportIDToError(c)});
  return dest;
}

// Not a coroutine: the flow's state lives in the frame of ProcessTCP or ProcessUDP only.
asio::awaitable<Result<void>> Handler::Process(ctx::Context c, Link link, internet::Dialer& dialer) {
  auto dest = Target(c);
  if (!dest) return Failed(dest.take_error());
  // The dialer is passed on by reference, so it has to outlive the returned awaitable. Any network
  // other than TCP takes the UDP path.
  if (dest->network == net::Network::TCP) return ProcessTCP(std::move(c), std::move(link), dialer, std::move(*dest));
  return ProcessUDP(std::move(c), std::move(link), dialer, std::move(*dest));
}

void Handler::Launch(ctx::Context c, ctx::SerialExecutor ex, Link link, internet::Dialer& dialer, Done done) {
  auto dest = Target(c);
  if (!dest) {
    // Here the callback runs before Launch returns; callers must be ready for that.
    done(corvane::Fail(dest.take_error()));
    return;
  }
  if (dest->network == net::Network::TCP) {
    StartTCP(std::move(c), std::move(ex), std::move(link), dialer, std::move(*dest), std::move(done));
    return;
  }
  // The context is copied, not moved, because Spawn needs it too.
  auto task = ProcessUDP(c, std::move(link), dialer, std::move(*dest));
  ctx::Spawn(c, ex, std::move(task), [done = std::move(done)](std::exception_ptr e, Result<void> r) {
    // An exception becomes an ordinary failure, so the callback hears of the end in this case as
    // well.
    if (e) r = corvane::Fail(newError("UDP flow ended by an exception"));
    done(std::move(r));
  });
}

// The context c only labels log lines, while flow governs the lookup and the dial. The connection
// is set only by a successful attempt.
asio::awaitable<Result<void>> Handler::DialTCP(const ctx::Context& c, const ctx::Context& flow,
                                               internet::Dialer& dialer, net::Destination& dest,
                                               internet::ConnectionPtr& conn) {
  // The attempt runs inside On, while everything it refers to is alive.
  co_return co_await common::retry::ExponentialBackoff(5, std::chrono::milliseconds(100))
      .On([&]() -> asio::awaitable<Result<void>> {
        // Once a lookup succeeds, dest holds an IP address, so later attempts skip this block and
        // dial the same address. A failed lookup leaves the domain in place: this attempt dials it
        // as it is and the next one looks it up again.
        if (config_.domain_strategy() != Config::AS_IS && dest.address && dest.address->IsDomain()) {
          if (auto ip = co_await ResolveIP(flow, dest.address->Domain(), dialer.Address())) {
            dest.address = ip;
            newError("dialing to to ", dest.String()).WriteToLog({session::ExportIDToError(c)});
          }
        }
        auto r = co_await dialer.Dial(flow, dest);
        if (!r) co_return corvane::Fail(r.take_error());
        conn = std::move(*r);
        co_return corvane::Ok();
      });
}

void Handler::StartTCP(ctx::Context c, ctx::SerialExecutor ex, Link link, internet::Dialer& dialer,
                       net::Destination dest, Done done) {
  // Whoever ends the flow takes `done`: the relay once the connection is open, else the dial.
  auto owner = std::make_shared<Done>(std::move(done));
  // The owner is shared between the task and its completion handler. Whoever takes the callback
  // leaves null behind, which keeps it from being called twice.
  auto task = OpenTCP(c, ex, std::move(link), dialer, std::move(dest), owner);
  ctx::Spawn(c, ex, std::move(task), [owner](std::exception_ptr e) {
    // A null callback means it was already handed on, so an exception after that point is not
    // reported here.
    if (e && *owner) std::exchange(*owner, nullptr)(corvane::Fail(newError("dialing ended by an exception")));
  });
}

// The connection is dialled on this short task; the flow then runs on the relay's callbacks.
asio::awaitable<void> Handler::OpenTCP(ctx::Context c, ctx::SerialExecutor ex, Link link, internet::Dialer& dialer,
                                       net::Destination dest, std::shared_ptr<Done> done) {
  internet::ConnectionPtr conn;
  // The flow's own context serves for both parameters: no idle timer runs during the dial, as the
  // relay starts its own only once the connection is open.
  auto dialed = co_await DialTCP(c, c, dialer, dest, conn);
  if (!dialed) {
    std::exchange(*done, nullptr)(
        corvane::Fail(newError("failed to open connection to ", dest.String()).Base(dialed.take_error())));
    co_return;
  }
  auto policy = Policy();
  // The order must match the fields of Timeouts: idle, downlink only, uplink only.
  TCPRelay::Timeouts timeouts{policy.Timeouts.ConnectionIdle, policy.Timeouts.DownlinkOnly, policy.Timeouts.UplinkOnly};
  TCPRelay::Start(ex.get(), std::move(c), std::move(link), std::move(conn), timeouts, std::exchange(*done, nullptr));
}

// For callers that await the flow (a chained handler's Dispatch): the relay's flow, waited for.
// Not a coroutine: the wait's frame is the only one.
asio::awaitable<Result<void>> Handler::ProcessTCP(ctx::Context c, Link link, internet::Dialer& dialer,
                                                  net::Destination dest) {
  // The lambda moves its captures out, so it can be called once only, which is what AwaitLaunched
  // does. It holds the handler and the dialer by pointer and reference; both must outlive the
  // wait.
  return AwaitLaunched([this, c = std::move(c), link = std::move(link), &dialer, dest = std::move(dest)](
                           ctx::SerialExecutor ex, Outbound::Done done) mutable {
    StartTCP(std::move(c), ex, std::move(link), dialer, std::move(dest), std::move(done));
  });
}

asio::awaitable<Result<void>> Handler::ProcessUDP(ctx::Context c, Link link, internet::Dialer& dialer,
                                                  net::Destination dest) {
  auto policy = Policy();
  // Watching starts before the dial, so dialling and the lookup below are also ended by the idle
  // timeout.
  auto watch = WatchIdle(c, co_await asio::this_coro::executor, policy.Timeouts.ConnectionIdle);
  const ctx::Context& flow_ctx = watch.ctx;
  auto& timer = watch.timer;

  auto outbound = session::OutboundFromContext(c);
  // The source address has to be set before DialUDP, which is given nothing but the context. A
  // loopback destination gets the local host address, otherwise the send-through address is used
  // if there is one, and else the gateway stays as it was.
  if (dest.address && dest.address->IsIP() && dest.address->ToAsio().is_loopback()) {
    outbound->Gateway = net::LocalHostIP();
  } else if (auto st = internet::SendThroughIP()) {
    outbound->Gateway = net::IPAddress(*st);
  }
  auto dialed = co_await dialer.DialUDP(flow_ctx);
  if (!dialed) {
    // RunBoth, which otherwise stops the timer, is not reached on this path.
    timer->SetTimeout(std::chrono::steady_clock::duration::zero());
    co_return corvane::Fail(newError("failed to dial UDP in freedom").Base(dialed.take_error()));
  }
  internet::PacketConnPtr conn = std::move(*dialed);

  // Datagrams normally carry their own address; one without goes to the flow's target.
  std::optional<asio::ip::udp::endpoint> fallback = dest.UDPAddr();
  // A domain target has no endpoint yet. If the lookup fails too, the fallback stays empty and
  // PacketWriter drops datagrams that carry no address.
  if (!fallback && dest.address && dest.address->IsDomain()) {
    if (auto ip = co_await ResolveIP(flow_ctx, dest.address->Domain(), dialer.Address())) {
      fallback = net::UDPDestination(*ip, dest.port).UDPAddr();
    }
  }
  // Writer and reader share the one connection. The tasks below capture them and the other locals
  // by reference, so this frame must last until both tasks are over.
  PacketWriter out(conn, fallback);
  PacketReader in(conn);
  common::task::Task request = [&]() -> asio::awaitable<Result<void>> {
    auto r = co_await buf::CopyPacket(*link.Reader, out, buf::UpdateActivity(*timer));
    // The application is done, so what remains is the response, which now gets the shorter
    // downlink period. This is set before the result is checked and so applies after a failure
    // too.
    timer->SetTimeout(policy.Timeouts.DownlinkOnly);
    if (!r) co_return corvane::Fail(newError("failed to process request").Base(r.take_error()));
    co_return corvane::Ok();
  };
  common::task::Task response = [&]() -> asio::awaitable<Result<void>> {
    auto r = co_await buf::CopyPacket(in, *link.Writer, buf::UpdateActivity(*timer));
    timer->SetTimeout(policy.Timeouts.UplinkOnly);
    if (!r) co_return corvane::Fail(newError("failed to process response").Base(r.take_error()));
    // Only a response that ended without an error closes the pipe as a regular end of stream.
    CloseWriter(link);
    co_return corvane::Ok();
  };
  // Awaited here, not returned as an awaitable, so that the locals the tasks refer to stay alive.
  co_return co_await RunBoth(watch, std::move(request), std::move(response), *conn);
}

namespace {

Result<common::ObjectPtr> NewHandler(const ctx::Context& c, const Config& config) {
  // The callback holds its own share of the handler, so the handler is alive whenever the features
  // arrive.
  auto h = std::make_shared<Handler>(config);
  auto r =
      RequireFeatures(c, [h](std::shared_ptr<features::policy::Manager> pm,
                             std::shared_ptr<features::dns::Client> dns) { h->Init(std::move(pm), std::move(dns)); });
  if (!r) return corvane::Fail(r.take_error());
  return common::ObjectPtr(h);
}

}  // namespace

// Returns a value so that the initializer of a global can make the call during static
// initialization.
int RegisterAtStart() { return common::RegisterConfigAtStart<Config>(&NewHandler); }

}  // namespace ondrix::proxy::freedom

// Registers the creator at start; the library's link option keeps this object in every binary.
extern "C" const int ondrix_proxy_freedom_anchor = ondrix::proxy::freedom::RegisterAtStart();
