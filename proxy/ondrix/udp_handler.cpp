#include "proxy/ondrix/udp_handler.h"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/dns/query.h"
#include "common/exec/exec.h"
#include "common/log/log.h"
#include "common/stats/session.h"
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

  // Fake-DNS answers made while the owner lookup runs wait here: the application must still hold
  // its socket when the lookup looks for it, and a resolver lets go of its socket at the answer.
  // False when the answer may go out at once (the lookup is over, or was waited for in Connect).
  bool Hold(std::vector<std::byte>& answer, const core::UDPAddr& from) {
    std::lock_guard lock(held_mu);
    if (!naming) return false;
    held.emplace_back(std::move(answer), from);
    return true;
  }
  // Ends the wait: sends the answers held meanwhile, oldest first. Any thread may call it, the
  // first call sends them.
  void Named(core::UDPConn& app) {
    std::vector<std::pair<std::vector<std::byte>, core::UDPAddr>> answers;
    {
      std::lock_guard lock(held_mu);
      naming = false;
      answers = std::move(held);
    }
    for (auto& [answer, from] : answers) {
      if (auto written = app.WriteFrom(answer, from); !written) {
        log::Debugf("write dns answer failed: {}", written.error().text());
      }
    }
  }

  std::mutex held_mu;
  bool naming = false;  // the owner lookup runs and nothing waited for it
  std::vector<std::pair<std::vector<std::byte>, core::UDPAddr>> held;
};

udpHandler::udpHandler(std::shared_ptr<::ondrix::Instance> v, SniffingConfig sniffing, std::chrono::nanoseconds timeout,
                       std::shared_ptr<dns::fakedns::FakeDns> fake_dns, OwnerLookup first_owner)
    : v_(std::move(v)),
      sniffing_(std::move(sniffing)),
      timeout_(timeout),
      fake_dns_(std::move(fake_dns)),
      first_owner_(std::move(first_owner)) {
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
  const auto here = co_await asio::this_coro::executor;
  // The flow's engine executor comes first: the owner lookup hands its answer over there.
  octx::Context c = ::ondrix::WithFlowExecutor(octx::Background(), *v_);
  auto ex = octx::ExecutorFromContext(c).value_or(exec::SerialExecutor::OfRunningCoroutine(here));
  // The lookup starts before anything else. Where a rule routes by program, the flow waits for
  // the whole answer before the engine sees its first datagram. Otherwise the first datagrams go
  // out at once; the engine's replies and fake-DNS answers wait for the owning program's name
  // (not its ancestors'), so an application that waits for its answer still holds its socket
  // when the lookup looks for it.
  auto entry = std::make_shared<Entry>();
  std::shared_ptr<exec::Started<std::vector<std::string>>> whole;
  std::shared_ptr<exec::Started<lsof::PpidAndCommand>> first;
  if (RoutesByProgram(*v_)) {
    whole = exec::Started<std::vector<std::string>>::Run(
        exec::Blocking(), here,
        [lookup = first_owner_, ip = local.address(), port = local.port(), rip = target.address(),
         rport = target.port()] { return OwnerChain(lookup("udp", ip, port, rip, rport)); });
  } else {
    entry->naming = true;
    // The held answers go out from the pool as soon as the program is named, a hop sooner than
    // the flow's executor could send them.
    first = exec::Started<lsof::PpidAndCommand>::Run(
        exec::Blocking(), ex.get(),
        [lookup = first_owner_, held = std::weak_ptr<Entry>(entry), app = std::weak_ptr<core::UDPConn>(conn),
         ip = local.address(), port = local.port(), rip = target.address(), rport = target.port()] {
          lsof::PpidAndCommand owner = lookup("udp", ip, port, rip, rport);
          auto e = held.lock();
          auto a = app.lock();
          if (e && a) e->Named(*a);
          return owner;
        });
  }

  auto inbound = std::make_shared<session::Inbound>();
  inbound->Tag = kInboundTag;
  // Set once, before the engine sees the first datagram; the engine's tasks read it unlocked.
  inbound->Source = net::DestinationFromAddr(local);
  c = session::ContextWithID(c, session::NewID());
  c = session::ContextWithInbound(c, inbound);
  c = ContextWithSniffingConfig(c, sniffing_);
  auto content = session::ContentFromContext(c);
  content->Network = "udp";
  content->LocalAddr = core::AddrText(local);
  content->RemoteAddr = core::AddrText(target);
  auto outbound = session::OutboundFromContext(c);
  if (!outbound) {
    outbound = std::make_shared<session::Outbound>();
    c = session::ContextWithOutbound(c, outbound);
  }
  outbound->Timeout = timeout_;
  Naming naming;
  if (first) {
    // The statistics page's session, which the owner's name fills in once it is known.
    naming.stats = std::make_shared<stats::Session>(std::vector<std::string>{}, content->Network, content->LocalAddr,
                                                    content->RemoteAddr, content->Extra);
    c = session::ContextWithProxySession(c, naming.stats);
    naming.owner = std::move(first);
    naming.local = content->LocalAddr;
    naming.target = "udp:" + content->RemoteAddr;
  }

  auto [child, cancel] = octx::WithCancel(c);
  auto packets = ::ondrix::DialUDP(child, *v_);
  if (!packets) {
    cancel();
    co_return Fail(fmt::format("dial O proxy connection failed: {}", packets.error().text()));
  }
  std::string process;
  if (whole) {
    content->Application = co_await whole->Take();
    process = content->Application.front();
  }

  entry->conn = std::move(*packets);
  entry->target = target;
  entry->ctx = child;
  entry->cancel = cancel;
  entry->updater = signal::CancelAfterInactivity(child, ex.get(), cancel, timeout_);
  {
    std::lock_guard lock(mu_);
    conns_[conn.get()] = entry;
  }
  if (whole) log::Access(process, "", "udp", content->LocalAddr, "udp:" + content->RemoteAddr);
  octx::Spawn(child, ex, fetchInput(conn, entry, std::move(naming)), [entry](std::exception_ptr) {
    if (auto err = entry->ctx.Err()) log::Debugf("failed to fetch UDP: {}", err->text());
    (void)entry->conn->Close();
  });
  co_return Ok();
}

Result<void> udpHandler::ReceiveTo(const std::shared_ptr<core::UDPConn>& conn, std::span<const std::byte> data,
                                   const core::UDPAddr& addr) {
  if (fake_dns_ && addr.port() == kDnsPort) {
    if (auto answer = fake_dns_->GenerateFakeResponse(data)) {
      auto entry = find(conn.get());
      // The flow stays for the DNS time-out: a second query (the AAAA after the A) may be queued.
      if (entry) entry->updater->SetTimeout(kDnsTimeout);
      if (entry && entry->Hold(*answer, addr)) return Ok();
      if (auto written = conn->WriteFrom(*answer, addr); !written) {
        return Fail(fmt::format("write dns answer failed: {}", written.error().text()));
      }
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

asio::awaitable<void> udpHandler::fetchInput(std::shared_ptr<core::UDPConn> conn, std::shared_ptr<Entry> entry,
                                             Naming naming) {
  if (naming.owner) {
    // Replies wait in the engine connection's queue meanwhile, fake-DNS answers in the entry.
    lsof::PpidAndCommand owner = co_await naming.owner->Take();
    entry->Named(*conn);  // nothing left to send unless the pool could not reach the flow
    const auto ex = co_await asio::this_coro::executor;
    NameOwner(std::move(owner), std::move(naming.stats), "udp", naming.local, naming.target, ex);
    naming = {};  // a long flow keeps no lookup state
  }
  // Not zeroed: a flow with no reply (a fake-DNS one) never touches its pages.
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kReplyBuffer);
  for (;;) {
    auto got = co_await entry->conn->ReadFrom(std::span(buffer.get(), kReplyBuffer));
    if (got.err && got.n == 0) break;
    entry->updater->Update();
    if (!conn->WriteFrom(std::span(buffer.get(), got.n), got.addr)) break;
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
