#include "engine/proxy/freedom/freedom.h"

#include <chrono>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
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
#include "engine/common/retry/retry.h"
#include "engine/common/session/session.h"
#include "engine/common/signal/activity_timer.h"
#include "engine/common/task/task.h"
#include "engine/common/type.h"
#include "engine/instance.h"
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

asio::awaitable<Result<void>> Fail(corvane::Error e) { co_return corvane::Fail(std::move(e)); }

std::mt19937& Random() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return gen;
}

// Sends each datagram of the request pipe to the address that came with it.
class PacketWriter final : public buf::LinkWriter {
 public:
  PacketWriter(internet::PacketConnPtr conn, std::optional<asio::ip::udp::endpoint> fallback)
      : conn_(std::move(conn)), fallback_(fallback) {}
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
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    auto p = co_await ReadPacket();
    buf::ReadResult r;
    if (p.buffer) r.mb.push_back(std::move(p.buffer));
    r.err = std::move(p.err);
    co_return r;
  }
  asio::awaitable<buf::PacketResult> ReadPacket() override {
    auto b = buf::New();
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

IdleWatch WatchIdle(const ctx::Context& c, const asio::any_io_executor& ex, std::chrono::steady_clock::duration idle) {
  auto [flow, cancel] = ctx::WithCancel(c);
  auto timer = common::signal::CancelAfterInactivity(flow, ex, cancel, idle);
  return IdleWatch{flow, std::move(cancel), std::move(timer)};
}

// Runs both directions until they end, then closes the socket and stops the timer.
asio::awaitable<Result<void>> RunBoth(IdleWatch& watch, common::task::Task request, common::task::Task response,
                                      common::Closable& conn) {
  std::vector<common::task::Task> tasks{std::move(request), std::move(response)};
  auto ran = co_await common::task::Run(watch.ctx, std::move(tasks));
  (void)conn.Close();
  watch.timer->SetTimeout(std::chrono::steady_clock::duration::zero());
  if (!ran) co_return corvane::Fail(newError("connection ends").Base(ran.take_error()));
  co_return corvane::Ok();
}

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
  if (config_.timeout() > 0 && config_.user_level() == 0)
    p.Timeouts.ConnectionIdle = std::chrono::seconds(config_.timeout());
  return p;
}

asio::awaitable<std::optional<net::Address>> Handler::ResolveIP(const ctx::Context& c, const std::string& domain,
                                                                const std::optional<net::Address>& local) {
  if (!dns_) co_return std::nullopt;
  Result<features::dns::IPList> ips = corvane::Fail("no lookup");
  bool v4 = config_.domain_strategy() == Config::USE_IP4 || (local && local->IsIPv4());
  bool v6 = !v4 && (config_.domain_strategy() == Config::USE_IP6 || (local && local->IsIPv6()));
  if (auto* l4 = dynamic_cast<features::dns::IPv4Lookup*>(dns_.get()); v4 && l4) {
    ips = co_await l4->LookupIPv4(domain);
  } else if (auto* l6 = dynamic_cast<features::dns::IPv6Lookup*>(dns_.get()); v6 && l6) {
    ips = co_await l6->LookupIPv6(domain);
  } else {
    ips = co_await dns_->LookupIP(domain);
  }
  if (!ips) {
    newError("failed to get IP address for domain ", domain)
        .Base(ips.take_error())
        .WriteToLog({session::ExportIDToError(c)});
    co_return std::nullopt;
  }
  if (ips->empty()) co_return std::nullopt;
  std::uniform_int_distribution<size_t> pick(0, ips->size() - 1);
  co_return (*ips)[pick(Random())];
}

// Not a coroutine: the flow's state lives in the frame of ProcessTCP or ProcessUDP only.
asio::awaitable<Result<void>> Handler::Process(ctx::Context c, Link link, internet::Dialer& dialer) {
  auto outbound = session::OutboundFromContext(c);
  if (!outbound || !outbound->Target.IsValid()) return Fail(newError("target not specified."));
  net::Destination dest = outbound->Target;
  if (config_.has_destination_override() && config_.destination_override().has_server()) {
    const auto& server = config_.destination_override().server();
    auto addr = net::AsAddress(server.has_address() ? &server.address() : nullptr);
    if (addr && *addr != net::AnyIP()) dest.address = addr;
    if (server.port() != 0) dest.port = net::Port(static_cast<uint16_t>(server.port()));
  }
  newError("opening connection to ", dest.String()).WriteToLog({session::ExportIDToError(c)});

  if (dest.network == net::Network::TCP) return ProcessTCP(std::move(c), std::move(link), dialer, std::move(dest));
  return ProcessUDP(std::move(c), std::move(link), dialer, std::move(dest));
}

asio::awaitable<Result<void>> Handler::DialTCP(const ctx::Context& c, const ctx::Context& flow,
                                               internet::Dialer& dialer, net::Destination& dest,
                                               internet::ConnectionPtr& conn) {
  // The attempt runs inside On, while everything it refers to is alive.
  co_return co_await common::retry::ExponentialBackoff(5, std::chrono::milliseconds(100))
      .On([&]() -> asio::awaitable<Result<void>> {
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

namespace {

// The request direction of a TCP flow: the application's bytes to the connection, then the
// half-close that tells the server the application is done.
asio::awaitable<Result<void>> CopyRequest(const Link& link, buf::Writer& writer, internet::Connection& conn,
                                          common::signal::ActivityTimer& timer,
                                          std::chrono::steady_clock::duration downlink_only) {
  auto r = co_await buf::Copy(*link.Reader, writer, buf::UpdateActivity(timer));
  timer.SetTimeout(downlink_only);
  if (!r) co_return corvane::Fail(newError("failed to process request").Base(r.take_error()));
  // The application is done sending: so is this connection, as it would be without us.
  (void)conn.CloseWrite();
  co_return corvane::Ok();
}

// Why a flow whose context ended stopped: the context's own error.
Error EndOf(const ctx::Context& c) { return c.Err().value_or(ctx::Canceled()); }

}  // namespace

// The response direction runs on this coroutine and the request direction on one task beside it:
// an idle flow keeps one coroutine chain less than with a task per direction. The first failure
// ends the other direction (the flow's context is cancelled: the task's waits end, and the
// connection's close and the response pipe's interrupt end this coroutine's), and the flow ends
// once both directions have.
asio::awaitable<Result<void>> Handler::ProcessTCP(ctx::Context c, Link link, internet::Dialer& dialer,
                                                  net::Destination dest) {
  auto policy = Policy();
  auto ex = ctx::SerialExecutor::OfRunningCoroutine(co_await asio::this_coro::executor);
  auto watch = WatchIdle(c, ex.get(), policy.Timeouts.ConnectionIdle);
  const ctx::Context& flow_ctx = watch.ctx;
  auto& timer = watch.timer;

  internet::ConnectionPtr conn;
  auto dialed = co_await DialTCP(c, flow_ctx, dialer, dest, conn);
  if (!dialed) {
    timer->SetTimeout(std::chrono::steady_clock::duration::zero());
    co_return corvane::Fail(newError("failed to open connection to ", dest.String()).Base(dialed.take_error()));
  }

  auto reader = buf::NewReader(conn);
  auto writer = buf::NewWriter(conn);
  std::optional<Error> failure;  // the first one; both directions run on `ex`
  bool request_ok = false, request_done = false;
  asio::steady_timer request_end(ex.get(), asio::steady_timer::time_point::max());
  // Ends this coroutine's waits when the flow's context ends; owns what it touches, since it may
  // run after the flow is gone.
  ctx::Subscription stop = flow_ctx.OnDone([ex, conn, out = link.Writer](const Error&) {
    asio::post(ex.get(), [conn, out] {
      (void)conn->Close();
      if (auto* i = dynamic_cast<common::Interruptible*>(out.get())) i->Interrupt();
    });
  });
  ctx::Spawn(flow_ctx, ex, CopyRequest(link, *writer, *conn, *timer, policy.Timeouts.DownlinkOnly),
             [&, cancel = watch.cancel](std::exception_ptr e, Result<void> r) {
               request_done = true;
               if (e) r = corvane::Fail(newError("failed to process request: task ended by an exception"));
               request_ok = r.has_value();
               if (!r && !failure) {
                 failure = r.take_error();
                 cancel();
               }
               request_end.cancel();
             });

  auto r = co_await buf::Copy(*reader, *link.Writer, buf::UpdateActivity(*timer));
  timer->SetTimeout(policy.Timeouts.UplinkOnly);
  const bool response_ok = r.has_value();
  if (!r) {
    // A failure that the ended context caused is not a failure of its own.
    if (!failure && !flow_ctx.Done()) {
      failure = newError("failed to process response").Base(r.take_error());
      watch.cancel();
    }
  } else {
    CloseWriter(link);
  }
  // Never return while the request task still uses this frame.
  while (!request_done) {
    (void)co_await request_end.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }
  stop.Reset();
  (void)conn->Close();
  timer->SetTimeout(std::chrono::steady_clock::duration::zero());

  std::optional<Error> why;
  if (failure && !(corvane::io::IsCancellation(*failure) && flow_ctx.Done())) {
    why = std::move(failure);
  } else if (!(request_ok && response_ok)) {
    why = flow_ctx.Done() ? EndOf(flow_ctx) : failure.value_or(ctx::Canceled());
  }
  if (why) co_return corvane::Fail(newError("connection ends").Base(std::move(*why)));
  co_return corvane::Ok();
}

asio::awaitable<Result<void>> Handler::ProcessUDP(ctx::Context c, Link link, internet::Dialer& dialer,
                                                  net::Destination dest) {
  auto policy = Policy();
  auto watch = WatchIdle(c, co_await asio::this_coro::executor, policy.Timeouts.ConnectionIdle);
  const ctx::Context& flow_ctx = watch.ctx;
  auto& timer = watch.timer;

  auto outbound = session::OutboundFromContext(c);
  if (dest.address && dest.address->IsIP() && dest.address->ToAsio().is_loopback()) {
    outbound->Gateway = net::LocalHostIP();
  } else if (auto st = internet::SendThroughIP()) {
    outbound->Gateway = net::IPAddress(*st);
  }
  auto dialed = co_await dialer.DialUDP(flow_ctx);
  if (!dialed) {
    timer->SetTimeout(std::chrono::steady_clock::duration::zero());
    co_return corvane::Fail(newError("failed to dial UDP in freedom").Base(dialed.take_error()));
  }
  internet::PacketConnPtr conn = std::move(*dialed);

  // Datagrams normally carry their own address; one without goes to the flow's target.
  std::optional<asio::ip::udp::endpoint> fallback = dest.UDPAddr();
  if (!fallback && dest.address && dest.address->IsDomain()) {
    if (auto ip = co_await ResolveIP(flow_ctx, dest.address->Domain(), dialer.Address())) {
      fallback = net::UDPDestination(*ip, dest.port).UDPAddr();
    }
  }
  PacketWriter out(conn, fallback);
  PacketReader in(conn);
  common::task::Task request = [&]() -> asio::awaitable<Result<void>> {
    auto r = co_await buf::CopyPacket(*link.Reader, out, buf::UpdateActivity(*timer));
    timer->SetTimeout(policy.Timeouts.DownlinkOnly);
    if (!r) co_return corvane::Fail(newError("failed to process request").Base(r.take_error()));
    co_return corvane::Ok();
  };
  common::task::Task response = [&]() -> asio::awaitable<Result<void>> {
    auto r = co_await buf::CopyPacket(in, *link.Writer, buf::UpdateActivity(*timer));
    timer->SetTimeout(policy.Timeouts.UplinkOnly);
    if (!r) co_return corvane::Fail(newError("failed to process response").Base(r.take_error()));
    CloseWriter(link);
    co_return corvane::Ok();
  };
  co_return co_await RunBoth(watch, std::move(request), std::move(response), *conn);
}

namespace {

Result<common::ObjectPtr> NewHandler(const ctx::Context& c, const Config& config) {
  auto h = std::make_shared<Handler>(config);
  auto r =
      RequireFeatures(c, [h](std::shared_ptr<features::policy::Manager> pm,
                             std::shared_ptr<features::dns::Client> dns) { h->Init(std::move(pm), std::move(dns)); });
  if (!r) return corvane::Fail(r.take_error());
  return common::ObjectPtr(h);
}

}  // namespace

int RegisterAtStart() { return common::RegisterConfigAtStart<Config>(&NewHandler); }

}  // namespace ondrix::proxy::freedom

// Registers the creator at start; the library's link option keeps this object in every binary.
extern "C" const int ondrix_proxy_freedom_anchor = ondrix::proxy::freedom::RegisterAtStart();
