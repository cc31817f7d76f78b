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
#include "common/stats/session.h"
#include "engine/features/routing/router.h"
#include "core/addr.h"
#include "engine/app/dispatcher/sniffer.h"
#include "engine/common/buf/copy.h"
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
  std::shared_ptr<exec::Started<std::vector<std::string>>> owner;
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

// The application's bytes in pooled buffers, a buffer taken only once bytes are there: an idle
// flow holds no 64 KiB buffer in a pending read.
class QuietReader final : public buf::Reader {
 public:
  explicit QuietReader(const std::shared_ptr<core::TCPConn>& conn) : conn_(*conn), reader_(buf::NewReader(conn)) {}
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    auto ready = co_await conn_.WaitReadable();
    if (!ready) co_return buf::ReadResult{{}, ready.take_error()};
    co_return co_await reader_->ReadMultiBuffer();
  }

 private:
  core::TCPConn& conn_;  // owned through reader_
  std::shared_ptr<buf::Reader> reader_;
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
  // application before the lookup is in: an application waiting for its reply keeps its socket,
  // so even a flow of one request, its reply and the close is named (named unheld, it could be
  // gone before the lookup ran). Otherwise the owner is named before dispatching.
  const bool name_first = !address || RoutesByProgram();
  // The flow's engine executor, picked first: the lookup hands its answer over there.
  const auto picked = v_->PickExecutor();
  asio::any_io_executor run_on = picked ? picked->get() : co_await asio::this_coro::executor;
  std::vector<std::string> apps;
  if (name_first) {
    apps = co_await exec::Blocking().Run(owner);
    flow->process = apps.front();
  } else {
    flow->owner = exec::Started<std::vector<std::string>>::Run(exec::Blocking(), run_on, owner);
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

bool tcpHandler::RoutesByProgram() const {
  auto router = v_->GetFeature<::ondrix::features::routing::Router>();
  return router && router->UsesApplication();
}

asio::awaitable<void> tcpHandler::awaitOwner(Flow& flow) {
  if (!flow.owner) co_return;
  std::vector<std::string> apps = co_await flow.owner->Take();
  flow.owner.reset();  // a long flow keeps no lookup state
  flow.process = apps.front();
  log::Access(flow.process, "", "tcp", flow.local, flow.dest.String());
  flow.stats->SetProcesses(std::move(apps));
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
  auto& stream = *flow->stream;
  buf::SizeCounter up, down;
  up.Size = static_cast<std::int64_t>(flow->first.size());

  auto upload = [&]() -> asio::awaitable<void> {
    if (!flow->first.empty()) {
      auto w = co_await stream.Write(flow->first);
      flow->first = {};
      if (w.err) {
        (void)stream.Close();
        conn.Abort();
        co_return;
      }
    }
    QuietReader reader(flow->conn);
    auto copied = co_await buf::Copy(reader, stream, buf::CountSize(up));
    if (copied) {
      (void)stream.CloseWrite();  // the application's FIN: the outbound may still answer
    } else {
      (void)stream.Close();
      (void)co_await conn.Close();
    }
  };
  auto download = [&]() -> asio::awaitable<void> {
    co_await awaitOwner(*flow);
    auto writer = buf::NewWriter(flow->conn);
    auto copied = co_await buf::Copy(stream, *writer, buf::CountSize(down));
    if (copied) {
      (void)co_await conn.CloseWrite();  // the outbound's end of stream: a FIN
    } else {
      conn.Abort();  // the outbound failed: the application sees a reset
      (void)stream.Close();
    }
  };
  co_await (upload() && download());
  (void)co_await conn.Close();
  (void)stream.Close();
  finish(*flow, up.Size, down.Size);
}

void tcpHandler::finish(const Flow& flow, std::int64_t up, std::int64_t down) {
  std::lock_guard lock(mu_);
  auto it = records_.find(flow.conn.get());
  if (it == records_.end()) return;
  it->second->AddUploadBytes(up);
  it->second->AddDownloadBytes(down);
  stats::InsertRecord(*it->second);
  records_.erase(it);
}

}  // namespace corvane::proxy::ondrix
