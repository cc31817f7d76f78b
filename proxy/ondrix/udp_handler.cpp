#include "proxy/ondrix/udp_handler.h"

#include <boost/asio/this_coro.hpp>

#include <vector>

#include "common/dns/query.h"
#include "common/exec/exec.h"
#include "common/log/log.h"
#include "core/addr.h"
#include "engine/common/ctx/spawn.h"
#include "engine/common/session/session.h"
#include "engine/common/signal/activity_timer.h"
#include "proxy/ondrix/tcp_handler.h"

namespace corvane::proxy::ondrix {

namespace asio = boost::asio;
namespace net = ::ondrix::common::net;
namespace session = ::ondrix::common::session;
namespace signal = ::ondrix::common::signal;
namespace octx = ::ondrix::ctx;

namespace {

constexpr std::uint16_t kDnsPort = 53;
constexpr auto kDnsTimeout = std::chrono::seconds(8);
constexpr std::size_t kReplyBuffer = 65535;

}  // namespace

struct udpHandler::Entry {
  std::shared_ptr<::ondrix::PacketConn> conn;
  core::UDPAddr target;
  std::shared_ptr<signal::ActivityTimer> updater;
  octx::Context ctx;
  octx::CancelFunc cancel;
};

udpHandler::udpHandler(std::shared_ptr<::ondrix::Instance> v, SniffingConfig sniffing, std::chrono::nanoseconds timeout,
                       std::shared_ptr<dns::fakedns::FakeDns> fake_dns)
    : v_(std::move(v)), sniffing_(std::move(sniffing)), timeout_(timeout), fake_dns_(std::move(fake_dns)) {
  conns_.reserve(16);
}

std::size_t udpHandler::Active() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::shared_ptr<udpHandler::Entry> udpHandler::find(const core::UDPConn* conn) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  return it == conns_.end() ? nullptr : it->second;
}

asio::awaitable<Result<void>> udpHandler::Connect(std::shared_ptr<core::UDPConn> conn, core::UDPAddr target) {
  const core::UDPAddr local = conn->LocalAddr();
  const std::string local_text = core::AddrText(local);
  // The owner lookup starts first and runs while the flow's path through the engine is made: the
  // engine routes only the datagrams written after Connect returns, by then the owner is named.
  const auto here = co_await asio::this_coro::executor;
  auto owner = exec::Started<std::vector<std::string>>::Run(
      exec::Blocking(), here,
      [ip = local.address(), port = local.port(), rip = target.address(), rport = target.port()] {
        return OwnerOf("udp", ip, port, rip, rport);
      });

  auto inbound = std::make_shared<session::Inbound>();
  inbound->Tag = kInboundTag;
  // Set once, before the engine sees the first datagram; the engine's tasks read it unlocked.
  inbound->Source = net::DestinationFromAddr(local);
  octx::Context c = session::ContextWithID(octx::Background(), session::NewID());
  c = session::ContextWithInbound(c, inbound);
  c = ContextWithSniffingConfig(c, sniffing_);
  auto content = session::ContentFromContext(c);
  content->Network = "udp";
  content->LocalAddr = local_text;
  content->RemoteAddr = core::AddrText(target);
  auto outbound = session::OutboundFromContext(c);
  if (!outbound) {
    outbound = std::make_shared<session::Outbound>();
    c = session::ContextWithOutbound(c, outbound);
  }
  outbound->Timeout = timeout_;

  auto [child, cancel] = octx::WithCancel(c);
  child = ::ondrix::WithFlowExecutor(child, *v_);
  auto packets = ::ondrix::DialUDP(child, *v_);
  if (!packets) {
    cancel();
    co_return Fail(fmt::format("dial O proxy connection failed: {}", packets.error().text()));
  }
  content->Application = co_await owner->Take();
  const std::string process = content->Application.front();
  auto ex = octx::ExecutorFromContext(child).value_or(exec::SerialExecutor::OfRunningCoroutine(here));

  auto entry = std::make_shared<Entry>();
  entry->conn = std::move(*packets);
  entry->target = target;
  entry->ctx = child;
  entry->cancel = cancel;
  entry->updater = signal::CancelAfterInactivity(child, ex.get(), cancel, timeout_);
  {
    std::lock_guard lock(mu_);
    conns_[conn.get()] = entry;
  }
  auto self = shared_from_this();
  octx::Spawn(child, ex, fetchInput(conn, entry), [entry](std::exception_ptr) {
    if (auto err = entry->ctx.Err()) log::Debugf("failed to fetch UDP: {}", err->text());
    (void)entry->conn->Close();
  });
  log::Access(process, "", "udp", local_text, "udp:" + core::AddrText(target));
  co_return Ok();
}

Result<void> udpHandler::ReceiveTo(const std::shared_ptr<core::UDPConn>& conn, std::span<const std::byte> data,
                                   const core::UDPAddr& addr) {
  if (fake_dns_ && addr.port() == kDnsPort) {
    if (auto answer = fake_dns_->GenerateFakeResponse(data)) {
      if (auto written = conn->WriteFrom(*answer, addr); !written) {
        return Fail(fmt::format("write dns answer failed: {}", written.error().text()));
      }
      // The flow stays for the DNS time-out: a second query (the AAAA after the A) may be queued.
      if (auto entry = find(conn.get())) entry->updater->SetTimeout(kDnsTimeout);
      return Ok();
    }
  }
  auto entry = find(conn.get());
  if (!entry) {
    (void)conn->Close();
    return Fail(fmt::format("proxy connection {}->{} does not exists", core::AddrText(conn->LocalAddr()),
                            core::AddrText(addr)));
  }
  if (fake_dns_ && addr.address().is_v4() && fake_dns_->IsFakeIP(addr.address()) &&
      fake_dns_->QueryDomain(addr.address()).empty()) {
    // A placeholder address nobody asked for: sending it on would reach an unrelated host.
    log::Debugf("dropped a datagram to fake IP {} without a domain", core::AddrText(addr));
    return Ok();
  }
  if (addr.port() == kDnsPort && dns::ParseDNSQuery(data)) entry->updater->SetTimeout(kDnsTimeout);
  auto written = entry->conn->WriteTo(data, addr);
  if (!written) {
    Close(conn);
    return Fail(fmt::format("write remote failed: {}", written.error().text()));
  }
  if (*written > 0) entry->updater->Update();
  return Ok();
}

asio::awaitable<void> udpHandler::fetchInput(std::shared_ptr<core::UDPConn> conn, std::shared_ptr<Entry> entry) {
  std::vector<std::byte> buffer(kReplyBuffer);
  for (;;) {
    auto got = co_await entry->conn->ReadFrom(buffer);
    if (got.err && got.n == 0) break;
    entry->updater->Update();
    if (!conn->WriteFrom(std::span(buffer).first(got.n), got.addr)) break;
  }
  Close(conn);
}

void udpHandler::Close(const std::shared_ptr<core::UDPConn>& conn) {
  (void)conn->Close();
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn.get());
    if (it == conns_.end()) return;
    entry = std::move(it->second);
    conns_.erase(it);
  }
  (void)entry->conn->Close();
  entry->cancel();
}

}  // namespace corvane::proxy::ondrix
