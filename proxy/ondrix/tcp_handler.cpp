#include "proxy/ondrix/tcp_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "common/exec/exec.h"
#include "common/log/log.h"
#include "common/lsof/lsof.h"
#include "common/lsof/process_chain.h"
#include "common/stats/session.h"
#include "engine/features/routing/router.h"
#include "core/addr.h"
#include "engine/app/dispatcher/sniffer.h"
#include "engine/common/buf/relay.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/errors/errors.h"
#include "engine/common/session/session.h"

namespace corvane::proxy::ondrix {

namespace asio = boost::asio;
namespace buf = ::ondrix::common::buf;
namespace net = ::ondrix::common::net;
namespace session = ::ondrix::common::session;
namespace octx = ::ondrix::ctx;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long a flow to a fake address without a domain may take to show a host name.
constexpr auto kSniffWait = std::chrono::milliseconds(1000);
constexpr std::size_t kSniffBytes = 2048;

std::string ErrorText(const Error& e) { return std::string(e.text()); }

}  // namespace

std::vector<std::string> OwnerOf(std::string_view network, const asio::ip::address& ip, std::uint16_t port,
                                 const asio::ip::address& remote_ip, std::uint16_t remote_port) {
  // Both ends of the flow let the kernel answer for the one socket instead of listing a port's.
  auto found = lsof::GetProcessesByFlow(network, ip.to_string(), port, remote_ip.to_string(), remote_port);
  if (!found || found->empty()) return {kUnknownProcess};
  return std::move(*found);
}

lsof::PpidAndCommand FirstOwnerOf(std::string_view network, const asio::ip::address& ip, std::uint16_t port,
                                  const asio::ip::address& remote_ip, std::uint16_t remote_port) {
  auto pid = lsof::GetPidByFlow(network, ip.to_string(), port, remote_ip.to_string(), remote_port);
  if (!pid) return lsof::PpidAndCommand{0, kUnknownProcess};
  auto owner = lsof::GetPpidAndCommand(*pid);
  if (!owner) return lsof::PpidAndCommand{0, kUnknownProcess};
  return std::move(*owner);
}

std::vector<std::string> OwnerChain(lsof::PpidAndCommand owner) {
  std::vector<std::string> names{std::move(owner.command)};
  if (owner.ppid == 0 || owner.ppid == 1) return names;
  if (auto ancestors = lsof::CollectProcessChain(owner.ppid, [](int p) { return lsof::GetPpidAndCommand(p); })) {
    names.insert(names.end(), std::make_move_iterator(ancestors->begin()), std::make_move_iterator(ancestors->end()));
  }
  return names;
}

bool RoutesByProgram(const ::ondrix::Instance& v) {
  auto router = v.GetFeature<::ondrix::features::routing::Router>();
  return router && router->UsesApplication();
}

std::string NameOwner(lsof::PpidAndCommand owner, std::shared_ptr<stats::Session> stats, std::string_view network,
                      std::string_view local, std::string_view target, const asio::any_io_executor& ex) {
  std::string process = owner.command;
  log::Access(process, "", network, local, target);
  stats->SetProcesses({process});
  if (owner.ppid != 0 && owner.ppid != 1) {
    // The ancestors are named while the flow goes on: they outlive the application's socket.
    exec::Blocking().Submit([owner = std::move(owner)] { return OwnerChain(owner); }, ex,
                            [stats = std::move(stats)](std::vector<std::string> all) { stats->SetProcesses(std::move(all)); });
  }
  return process;
}

std::optional<net::Address> RestoreDomain(const std::shared_ptr<dns::fakedns::FakeDns>& fake_dns,
                                          const asio::ip::address& ip) {
  if (!fake_dns || !ip.is_v4() || !fake_dns->IsFakeIP(ip)) return net::IPAddress(ip);
  std::string domain = fake_dns->QueryDomain(ip);
  if (domain.empty()) return std::nullopt;
  return net::DomainAddress(std::move(domain));
}

struct tcpHandler::Flow {
  std::shared_ptr<core::TCPConn> conn;
  std::shared_ptr<::ondrix::StreamConn> stream;  // null until dialled
  std::shared_ptr<stats::ProxyRecord> record;
  octx::Context c;
  net::Destination dest;
  std::string local;
  std::string process;
  std::vector<std::byte> first;  // bytes read before dialling (unmapped fake address)
  // Named after dispatching: the session the lookup fills in, and its answer once it is in.
  std::shared_ptr<stats::Session> stats;
  std::shared_ptr<exec::Started<lsof::PpidAndCommand>> owner;
};

tcpHandler::tcpHandler(std::shared_ptr<::ondrix::Instance> v, SniffingConfig sniffing,
                       std::shared_ptr<dns::fakedns::FakeDns> fake_dns)
    : v_(std::move(v)), sniffing_(std::move(sniffing)), fake_dns_(std::move(fake_dns)) {
  records_.reserve(16);
}

std::size_t tcpHandler::Active() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

namespace {

// Reads the flow's first bytes for at most kSniffWait and returns the host name they name.
asio::awaitable<std::string> SniffHost(core::TCPConn& conn, std::vector<std::byte>& got) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, kSniffWait);
  ::ondrix::app::dispatcher::Sniffer sniffer;
  std::vector<std::byte> chunk(kSniffBytes);
  while (got.size() < kSniffBytes) {
    auto read = co_await (conn.Read(std::span(chunk).first(kSniffBytes - got.size())) ||
                          deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (read.index() != 0) co_return std::string();
    const auto& r = std::get<0>(read);
    got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) break;
    auto sniffed = sniffer.Sniff(got);
    if (sniffed) co_return sniffed->domain;
    if (!sniffed.error().is(::ondrix::common::ErrNoClue())) co_return std::string();
  }
  auto sniffed = sniffer.Sniff(got);
  co_return sniffed ? sniffed->domain : std::string();
}

// Both directions of a dialled flow between the application's connection and the engine's, on
// callbacks (buf::Relay): each side waits with a parked callback (the response pipe's, the
// application connection's readable notice), and bytes move in short bursts. A buffer is taken only
// once bytes are there, so an idle flow holds no buffer and no copy loop.
// Each direction ends on its own (the application's FIN becomes a write-close toward the outbound,
// the outbound's end of stream a FIN toward the application); a failure of the engine side resets
// the application's connection, one of the application's side closes both.
class FlowRelay final : public buf::Relay {
 public:
  using Finish = std::function<void(std::int64_t up, std::int64_t down)>;
  // Awaited before the first byte from the outbound is taken: the owner lookup still running.
  using OwnerWait = std::function<asio::awaitable<void>()>;
  FlowRelay(asio::any_io_executor ex, std::shared_ptr<core::TCPConn> conn, std::shared_ptr<::ondrix::StreamConn> stream,
            std::int64_t up, Finish finish, OwnerWait owner_wait)
      : ex_(std::move(ex)),
        conn_(std::move(conn)),
        stream_(std::move(stream)),
        finish_(std::move(finish)),
        owner_wait_(std::move(owner_wait)),
        up_(up) {}

 private:
  asio::any_io_executor executor() override { return ex_; }

  void Wait(Direction d, std::function<void()> ready) override {
    if (d == kDown && owner_wait_) {
      // Nothing from the outbound (bytes, FIN or reset) reaches the application before its owner
      // is named: an application waiting for its reply keeps its socket open for the lookup.
      auto owner_wait = std::move(owner_wait_);
      owner_wait_ = nullptr;
      auto named = owner_wait();
      // The wait's function holds what the lookup fills in (the flow) until the lookup is in.
      asio::co_spawn(executor(), std::move(named),
                     [self = self<FlowRelay>(), ready = std::move(ready),
                      held = std::move(owner_wait)](std::exception_ptr) mutable {
                       held = nullptr;
                       self->stream_->NotifyReadable(self->executor(), std::move(ready));
                     });
      return;
    }
    if (d == kDown) {
      stream_->NotifyReadable(executor(), std::move(ready));
      return;
    }
    conn_->NotifyReadable(executor(), std::move(ready));
  }

  asio::awaitable<bool> Burst(Direction d) override { return d == kUp ? Upload() : Download(); }

  asio::awaitable<bool> Upload() {
    if (!from_app_) from_app_ = buf::NewReader(conn_);
    buf::ReadResult r = co_await from_app_->ReadMultiBuffer();
    if (!buf::IsEmpty(r.mb)) {
      up_ += buf::Len(r.mb);
      auto w = co_await stream_->WriteMultiBuffer(std::move(r.mb));
      if (!w) {
        (void)stream_->Close();
        (void)co_await conn_->Close();
        co_return false;
      }
    }
    if (!r.err) co_return true;
    if (::ondrix::common::errors::Cause(*r.err).is(io::ErrEOF())) {
      (void)stream_->CloseWrite();  // the application's FIN: the outbound may still answer
    } else {
      (void)stream_->Close();
      (void)co_await conn_->Close();
    }
    co_return false;
  }

  asio::awaitable<bool> Download() {
    buf::ReadResult r = co_await stream_->ReadMultiBuffer();
    if (!buf::IsEmpty(r.mb)) {
      down_ += buf::Len(r.mb);
      if (!to_app_) to_app_ = buf::NewWriter(conn_);
      auto w = co_await to_app_->WriteMultiBuffer(std::move(r.mb));
      if (!w) {
        conn_->Abort();
        (void)stream_->Close();
        co_return false;
      }
    }
    if (!r.err) co_return true;
    if (::ondrix::common::errors::Cause(*r.err).is(io::ErrEOF())) {
      (void)co_await conn_->CloseWrite();  // the outbound's end of stream: a FIN
    } else {
      conn_->Abort();  // the outbound failed: the application sees a reset
      (void)stream_->Close();
    }
    co_return false;
  }

  void Ended(Direction d, bool threw) override {
    if (threw) {
      conn_->Abort();
      (void)stream_->Close();
    }
    over_[d] = true;
    if (!over_[kUp] || !over_[kDown]) return;
    asio::co_spawn(executor(), Close(self<FlowRelay>()), asio::detached);
  }

  static asio::awaitable<void> Close(std::shared_ptr<FlowRelay> self) {
    (void)co_await self->conn_->Close();
    (void)self->stream_->Close();
    auto finish = std::move(self->finish_);
    finish(self->up_, self->down_);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<core::TCPConn> conn_;
  std::shared_ptr<::ondrix::StreamConn> stream_;
  // Made by each direction's first burst: an idle flow holds neither.
  std::shared_ptr<buf::Reader> from_app_;
  std::shared_ptr<buf::Writer> to_app_;
  Finish finish_;
  OwnerWait owner_wait_;
  std::int64_t up_ = 0, down_ = 0;
  bool over_[2] = {false, false};
};

}  // namespace

asio::awaitable<Result<void>> tcpHandler::Handle(std::shared_ptr<core::TCPConn> conn, core::TCPAddr target) {
  auto flow = std::make_shared<Flow>();
  flow->conn = conn;
  const core::TCPAddr local = conn->LocalAddr();
  flow->local = core::AddrText(local);
  auto address = RestoreDomain(fake_dns_, target.address());
  // An unmapped fake address is only a placeholder: its host comes from the first bytes.
  flow->dest = net::TCPDestination(address.value_or(net::IPAddress(target.address())), net::Port(target.port()));

  auto owner = [ip = local.address(), port = local.port(), rip = target.address(), rport = target.port()] {
    return OwnerOf("tcp", ip, port, rip, rport);
  };
  // When no rule routes by program and the host is known, the flow is dispatched at once and the
  // owner lookup runs beside the outbound's connect. Nothing from the outbound reaches the
  // application before its owner is named: an application waiting for its reply keeps its socket,
  // so even a flow of one request, its reply and the close is named (named unheld, it could be
  // gone before the lookup ran). Otherwise the owner is named before dispatching.
  const bool name_first = !address || RoutesByProgram(*v_);
  // The flow's engine executor, picked first: the lookup hands its answer over there.
  const auto picked = v_->PickExecutor();
  asio::any_io_executor run_on = picked ? picked->get() : co_await asio::this_coro::executor;
  std::vector<std::string> apps;
  if (name_first) {
    apps = co_await exec::Blocking().Run(owner);
    flow->process = apps.front();
  } else {
    flow->owner = exec::Started<lsof::PpidAndCommand>::Run(
        exec::Blocking(), run_on,
        [ip = local.address(), port = local.port(), rip = target.address(), rport = target.port()] {
          return FirstOwnerOf("tcp", ip, port, rip, rport);
        });
  }

  auto inbound = std::make_shared<session::Inbound>();
  inbound->Tag = kInboundTag;
  octx::Context c = session::ContextWithID(octx::Background(), session::NewID());
  c = session::ContextWithInbound(c, inbound);
  c = ContextWithSniffingConfig(c, sniffing_);
  flow->record = std::make_shared<stats::ProxyRecord>();
  c = session::ContextWithProxyRecord(c, flow->record);
  auto content = session::ContentFromContext(c);
  content->Application = std::move(apps);
  content->Network = "tcp";
  content->LocalAddr = flow->local;
  flow->c = picked ? octx::ContextWithExecutor(c, *picked) : c;

  if (!address) {
    // Data is held back until Handle returns, so the host name is looked for on the relay.
    asio::co_spawn(run_on, relay(std::move(flow)), asio::detached);
    co_return Ok();
  }
  if (auto dialled = dial(*flow); !dialled) co_return dialled;
  asio::co_spawn(run_on, relay(flow), asio::detached);
  co_return Ok();
}

asio::awaitable<void> tcpHandler::awaitOwner(Flow& flow) {
  if (!flow.owner) co_return;
  lsof::PpidAndCommand owner = co_await flow.owner->Take();
  flow.owner.reset();  // a long flow keeps no lookup state
  const auto ex = co_await asio::this_coro::executor;
  flow.process = NameOwner(std::move(owner), flow.stats, "tcp", flow.local, flow.dest.String(), ex);
}

Result<void> tcpHandler::dial(Flow& flow) {
  flow.record->SetTarget(flow.dest.String());
  auto content = session::ContentFromContext(flow.c);
  content->RemoteAddr = flow.dest.NetAddr();
  if (flow.owner) {
    flow.stats = std::make_shared<stats::Session>(std::vector<std::string>{}, content->Network, content->LocalAddr,
                                                  content->RemoteAddr, content->Extra);
    flow.c = session::ContextWithProxySession(flow.c, flow.stats);
  }
  auto stream = ::ondrix::Dial(flow.c, *v_, flow.dest);
  if (!stream) return Fail(Error(fmt::format("dial O proxy connection failed: {}", ErrorText(stream.error()))));
  flow.stream = std::move(*stream);
  {
    std::lock_guard lock(mu_);
    records_[flow.conn.get()] = flow.record;
  }
  if (!flow.owner) log::Access(flow.process, "", "tcp", flow.local, flow.dest.String());
  return Ok();
}

asio::awaitable<void> tcpHandler::relay(std::shared_ptr<Flow> flow) {
  auto& conn = *flow->conn;
  if (!flow->stream) {
    std::string host = co_await SniffHost(conn, flow->first);
    std::optional<net::Address> to;
    if (!host.empty()) {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(host, ec);
      // A host written as an address of the fake range is no better than the placeholder.
      to = ec ? std::optional(net::DomainAddress(host)) : RestoreDomain(fake_dns_, ip);
    }
    if (!to) {
      log::Infof("fake IP {} has no domain and the flow names no host: closed", flow->dest.NetAddr());
      (void)co_await conn.Close();
      co_return;
    }
    flow->dest = net::TCPDestination(*to, flow->dest.port);
    if (auto dialled = dial(*flow); !dialled) {
      log::Infof("{}", dialled.error().text());
      conn.Abort();
      co_return;
    }
  }
  auto stream = flow->stream;
  const auto up = static_cast<std::int64_t>(flow->first.size());
  if (!flow->first.empty()) {
    auto w = co_await stream->Write(flow->first);
    flow->first = {};
    if (w.err) {
      (void)stream->Close();
      conn.Abort();
      (void)co_await conn.Close();
      (void)stream->Close();
      co_await awaitOwner(*flow);
      finish(flow->conn.get(), up, 0);
      co_return;
    }
  }
  // This coroutine ends here: the relay carries the flow on without a frame of its own.
  auto ex = co_await asio::this_coro::executor;
  FlowRelay::OwnerWait owner_wait;
  if (flow->owner) owner_wait = [self = shared_from_this(), flow] { return self->awaitOwner(*flow); };
  // While relaying, the flow needs its connection and its record only: the relay holds the one,
  // the table the other, so the flow's own state (addresses, names, context) goes once the owner
  // is named.
  auto relay = std::make_shared<FlowRelay>(
      ex, flow->conn, stream, up,
      [self = shared_from_this(), key = flow->conn.get()](std::int64_t u, std::int64_t d) { self->finish(key, u, d); },
      std::move(owner_wait));
  relay->Begin();
}

void tcpHandler::finish(const core::TCPConn* conn, std::int64_t up, std::int64_t down) {
  std::lock_guard lock(mu_);
  auto it = records_.find(conn);
  if (it == records_.end()) return;
  it->second->AddUploadBytes(up);
  it->second->AddDownloadBytes(down);
  stats::InsertRecord(*it->second);
  records_.erase(it);
}

}  // namespace corvane::proxy::ondrix
