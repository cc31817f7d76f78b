/*
 * Opens the engine's outgoing TCP and UDP sockets, after choosing a source address and resolving
 * the destination. A UDP dial uses the first resolved address; a TCP dial with one address
 * connects directly, and one with several starts up to two ConnectSerial coroutines, one per
 * address family. Those share a Race with the dial loop, which sleeps on its timer and looks at
 * the whole state again after each wake-up. Race has no lock, so the loop and its attempts must
 * not run in parallel; they are all started on the dial's own executor. The source address and the
 * current dialer are process-wide and guarded by a mutex.
 */
#include "engine/transport/internet/system_dialer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/exec/exec.h"
#include "engine/common/errors/errors.h"
#include "engine/common/session/session.h"
#include "engine/transport/internet/socket_conn.h"

namespace ondrix::transport::internet {
namespace {

namespace net = common::net;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr common::errors::Module newError{"transport/internet"};

// The process-wide state behind the four accessors below. They copy values in and out under `mu`,
// so a dial keeps the dialer it fetched alive even if UseSystemDialer replaces it meanwhile.
struct SourceSlot {
  std::mutex mu;
  std::optional<asio::ip::address> send_through;
  std::shared_ptr<SystemDialer> dialer = std::make_shared<DefaultSystemDialer>();
};
SourceSlot& slot() {
  static SourceSlot* s = new SourceSlot;  // never destroyed: flows may dial while the process exits
  return *s;
}

// Looks at literal addresses only: a domain name that resolves to a loopback address gives false.
bool IsLoopback(const net::Destination& d) {
  return d.address && d.address->IsIP() && d.address->ToAsio().is_loopback();
}

std::string DialText(const char* network, const std::string& addr, const std::string& why) {
  return std::string("dial ") + network + " " + addr + ": " + why;
}

// Runs the control step on a new socket: options, then (none in this system) controllers.
void Control(const ctx::Context& c, int fd, bool tcp_socket, const SocketConfig* sockopt) {
  if (!sockopt) return;
  // A failed option is logged and the dial goes on with the socket as it is.
  if (auto r = ApplyOutboundSocketOptions(fd, tcp_socket, *sockopt); !r) {
    newError("failed to apply socket options")
        .Base(r.take_error())
        .AtWarning()
        .WriteToLog({common::session::ExportIDToError(c)});
  }
}

// Binds a TCP socket about to connect to `local` with any port. The port is left to the connect
// (IP_BIND_ADDRESS_NO_PORT), which needs it unique for the four-tuple only: a bind that picks it
// must find one no other socket holds, a search through every bound and TIME_WAIT socket of the
// host that grows with the flows just closed (most of a serial flow's time on loopback). A kernel
// without the option binds the port as before.
void BindSource(tcp::socket& s, const asio::ip::address& local, boost::system::error_code& ec) {
  int on = 1;
  (void)::setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  s.bind(tcp::endpoint(local, 0), ec);
}

// One TCP dial: the sockets of both families' attempts, the winner and the errors.
struct Race {
  // `wake` is both the alarm for the next time limit and the signal from an attempt that ended:
  // cancelling it wakes the dial loop early.
  explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  // Holds each socket from before its connect starts, so that the dial loop can close one that an
  // attempt is still waiting on.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::shared_ptr<tcp::socket> winner;
  std::optional<corvane::Error> primary_error, fallback_error;
  // Attempts launched and not yet ended; zero tells the dial loop that nothing is pending.
  int running = 0;
  // Set by the winning attempt, or by the dial loop when it gives up. Attempts test it before each
  // address and after each connect.
  bool finished = false;

  // Closing a socket aborts its pending connect, which lets the losing coroutine resume and end. A
  // null `keep` closes them all.
  void CloseAllBut(const std::shared_ptr<tcp::socket>& keep) {
    for (auto& s : sockets) {
      boost::system::error_code ec;
      if (s != keep) s->close(ec);
    }
  }
};

// Tries the addresses one after another; the first connected socket wins the race.
asio::awaitable<void> ConnectSerial(std::shared_ptr<Race> race, std::vector<tcp::endpoint> addrs,
                                    std::optional<asio::ip::address> local, std::optional<SocketConfig> sockopt,
                                    ctx::Context c, bool primary) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<corvane::Error> last;
  for (const auto& ep : addrs) {
    if (race->finished) break;
    auto s = std::make_shared<tcp::socket>(ex);
    boost::system::error_code ec;
    s->open(ep.protocol(), ec);
    if (!ec) {
      race->sockets.push_back(s);
      Control(c, s->native_handle(), true, sockopt ? &*sockopt : nullptr);
      // A source address of the other family would fail the connect: such a destination is
      // dialled from the system's choice of address.
      if (local && local->is_v4() == ep.address().is_v4()) BindSource(*s, *local, ec);
    }
    if (!ec) {
      auto [cec] = co_await s->async_connect(ep, asio::as_tuple(asio::use_awaitable));
      ec = cec;
      // The race may have ended during the wait. Leaving here keeps a late success from replacing
      // the winner, and an aborted connect from moving on to the next address.
      if (race->finished) break;
      if (!ec) {
        race->winner = s;
        race->finished = true;
        break;
      }
    }
    // Built before the close below, which overwrites `ec`. Each failure replaces the one before,
    // so after three refused addresses only the third is reported.
    last = corvane::Error(DialText("tcp", net::DestinationFromAddr(ep).NetAddr(), ec.message()), ec.value());
    s->close(ec);
  }
  if (last) (primary ? race->primary_error : race->fallback_error) = std::move(last);
  // Counted down before the wake-up, so that the dial loop finds the new number when it runs.
  --race->running;
  race->wake.cancel();
}

// One address, nothing to race: the connect runs on this coroutine and a timer closes the socket
// at the deadline.
asio::awaitable<Result<ConnectionPtr>> ConnectOne(const asio::any_io_executor& ex, tcp::endpoint ep,
                                                  std::optional<asio::ip::address> local, const SocketConfig* sockopt,
                                                  const ctx::Context& c, Clock::time_point deadline) {
  // Shared with the timer handler, which may still be queued when this coroutine has returned.
  auto s = std::make_shared<tcp::socket>(ex);
  boost::system::error_code ec;
  s->open(ep.protocol(), ec);
  if (!ec) {
    Control(c, s->native_handle(), true, sockopt);
    if (local && local->is_v4() == ep.address().is_v4()) BindSource(*s, *local, ec);
  }
  if (ec)
    co_return corvane::Fail(
        corvane::Error(DialText("tcp", net::DestinationFromAddr(ep).NetAddr(), ec.message()), ec.value()));
  asio::steady_timer timer(ex, deadline);
  auto timed_out = std::make_shared<bool>(false);
  timer.async_wait([s, timed_out](boost::system::error_code wec) {
    // An error means the timer was cancelled because the connect ended first; the socket may by
    // now belong to the connection and must stay open.
    if (wec) return;
    *timed_out = true;
    boost::system::error_code ignored;
    s->close(ignored);
  });
  auto [cec] = co_await s->async_connect(ep, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  // Tested before `cec`, since a connect cut off by the timer's close would otherwise be reported
  // as an aborted operation. It also catches a connect that succeeded just as the timer closed its
  // socket.
  if (*timed_out) co_return corvane::Fail(DialText("tcp", net::DestinationFromAddr(ep).NetAddr(), "i/o timeout"));
  if (cec) {
    // The caller's cancellation also shows up as a connect error, and is reported as such rather
    // than as a network failure.
    if (corvane::exec::Cancelled(co_await asio::this_coro::cancellation_state))
      co_return corvane::Fail(corvane::io::ErrCanceled());
    co_return corvane::Fail(
        corvane::Error(DialText("tcp", net::DestinationFromAddr(ep).NetAddr(), cec.message()), cec.value()));
  }
  co_return std::make_shared<TCPConnection>(std::move(s));
}

void Launch(const std::shared_ptr<Race>& race, const asio::any_io_executor& ex, std::vector<tcp::endpoint> addrs,
            const std::optional<asio::ip::address>& local, const SocketConfig* sockopt, const ctx::Context& c,
            bool primary) {
  // Counted before the coroutine is spawned: otherwise the dial loop could see zero and take the
  // attempt for finished before it began.
  ++race->running;
  // The attempt gets its own copy of the options because it can outlive the dial, which returns as
  // soon as the other family wins.
  std::optional<SocketConfig> opts;
  if (sockopt) opts = *sockopt;
  asio::co_spawn(ex, ConnectSerial(race, std::move(addrs), local, std::move(opts), c, primary),
                 [race](std::exception_ptr e) {
                   if (e) newError("dial attempt failed unexpectedly").AtError().WriteToLog();
                 });
}

// On success the list is never empty, which lets Dial take its front without a check. Resolver
// order is kept, as the first address decides which family is tried first.
asio::awaitable<Result<std::vector<asio::ip::address>>> Resolve(const net::Address& addr, net::Port port) {
  if (addr.IsIP()) co_return std::vector<asio::ip::address>{addr.ToAsio()};
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [ec, results] =
      co_await resolver.async_resolve(addr.Domain(), std::to_string(port.Value()), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return corvane::Fail(corvane::Error("lookup " + addr.Domain() + ": " + ec.message(), ec.value()));
  std::vector<asio::ip::address> ips;
  for (const auto& r : results) {
    auto ip = r.endpoint().address();
    // Turned into plain IPv4 so that the family tests in Dial hold, and so that an address listed
    // in both forms is kept once.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  if (ips.empty()) co_return corvane::Fail("lookup " + addr.Domain() + ": no such host");
  co_return ips;
}

// Returns null with `ec` set on failure.
std::shared_ptr<udp::socket> OpenUDP(const asio::any_io_executor& ex, udp::endpoint local, const ctx::Context& c,
                                     const SocketConfig* sockopt, boost::system::error_code& ec) {
  auto s = std::make_shared<udp::socket>(ex);
  bool wildcard = local.address().is_unspecified();
  if (wildcard) {
    // Any local address of either family: one dual-stack socket serves IPv4 and IPv6 peers.
    s->open(udp::v6(), ec);
    // Has to come before the bind, after which the system no longer accepts a change of this
    // option.
    if (!ec) s->set_option(asio::ip::v6_only(false), ec);
    // If the IPv6 socket cannot be opened or made dual-stack, as on a host without IPv6, an IPv4
    // socket takes its place. The requested port is kept either way.
    if (!ec) {
      local = udp::endpoint(asio::ip::address_v6::any(), local.port());
    } else {
      boost::system::error_code ignored;
      s->close(ignored);
      ec.clear();
      local = udp::endpoint(asio::ip::address_v4::any(), local.port());
      s->open(udp::v4(), ec);
    }
  } else {
    s->open(local.protocol(), ec);
  }
  if (ec) return nullptr;
  Control(c, s->native_handle(), false, sockopt);
  s->bind(local, ec);
  if (ec) return nullptr;
  return s;
}

}  // namespace

void SetSendThroughIP(std::optional<asio::ip::address> ip) {
  std::lock_guard lock(slot().mu);
  slot().send_through = ip;
}

std::optional<asio::ip::address> SendThroughIP() {
  std::lock_guard lock(slot().mu);
  return slot().send_through;
}

std::shared_ptr<SystemDialer> EffectiveSystemDialer() {
  std::lock_guard lock(slot().mu);
  return slot().dialer;
}

void UseSystemDialer(std::shared_ptr<SystemDialer> dialer) {
  std::lock_guard lock(slot().mu);
  slot().dialer = std::move(dialer);
}

// A source given as a domain name also yields none; it is not resolved.
std::optional<asio::ip::address> ResolveSrcAddr(const std::optional<net::Address>& source) {
  if (!source || !source->IsIP() || *source == net::AnyIP()) return std::nullopt;
  return source->ToAsio();
}

udp::endpoint Unmapped(const udp::endpoint& ep) {
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()) {
    return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port());
  }
  return ep;
}

// Binds exactly what the caller asks for; the process-wide source address is not consulted.
asio::awaitable<Result<PacketConnPtr>> DefaultSystemDialer::ListenPacket(ctx::Context c, udp::endpoint local,
                                                                         const SocketConfig* sockopt) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto s = OpenUDP(ex, local, c, sockopt, ec);
  if (!s) co_return corvane::Fail(corvane::Error("listen udp: " + ec.message(), ec.value()));
  co_return std::make_shared<UDPPacketConn>(std::move(s));
}

asio::awaitable<Result<ConnectionPtr>> DefaultSystemDialer::Dial(ctx::Context c, std::optional<net::Address> source,
                                                                 net::Destination dest, const SocketConfig* sockopt) {
  auto ex = co_await asio::this_coro::executor;
  if (!dest.address)
    co_return corvane::Fail(
        DialText(dest.network == net::Network::UDP ? "udp" : "tcp", dest.NetAddr(), "missing address"));
  // Needs both an address and a port. Here it only decides whether the UDP socket is connected to
  // its peer.
  bool has_bind = sockopt && !sockopt->bind_address().empty() && sockopt->bind_port() != 0;

  if (dest.network == net::Network::UDP) {
    udp::endpoint local(asio::ip::address_v4::any(), 0);
    // Later lines override earlier ones: the caller's source, then the process-wide address, then
    // loopback for a loopback destination. With all three present, the socket is bound to
    // loopback.
    if (auto src = ResolveSrcAddr(source)) local = udp::endpoint(*src, 0);
    if (auto st = SendThroughIP()) local = udp::endpoint(*st, 0);
    if (IsLoopback(dest)) local = udp::endpoint(asio::ip::address_v4::loopback(), 0);
    auto resolved = co_await Resolve(*dest.address, dest.port);
    if (!resolved) co_return corvane::Fail(resolved.take_error());
    udp::endpoint to(resolved->front(), dest.port.Value());
    // For example, an IPv6 loopback destination has just been given the IPv4 loopback source. The
    // unspecified address set instead makes OpenUDP try a dual-stack socket.
    if (local.address().is_v4() != to.address().is_v4() && !local.address().is_unspecified()) {
      local = udp::endpoint(asio::ip::address_v4::any(), 0);  // a source of the other family cannot send there
    }
    boost::system::error_code ec;
    auto s = OpenUDP(ex, local, c, sockopt, ec);
    if (!s) co_return corvane::Fail(corvane::Error(DialText("udp", dest.NetAddr(), ec.message()), ec.value()));
    if (has_bind) {
      s->connect(ForSocket(*s, to), ec);
      if (ec) co_return corvane::Fail(corvane::Error(DialText("udp", dest.NetAddr(), ec.message()), ec.value()));
    }
    co_return std::make_shared<UDPConnection>(std::move(s), to);
  }
  if (dest.network != net::Network::TCP)
    co_return corvane::Fail("dial: unknown network " + net::NetworkName(dest.network));

  std::optional<asio::ip::address> local = ResolveSrcAddr(source);
  if (auto st = SendThroughIP()) local = *st;
  // The same precedence as for UDP. For an IPv6 loopback destination this IPv4 address is simply
  // not bound, because the connect code compares the families first.
  if (IsLoopback(dest)) local = asio::ip::address_v4::loopback();

  // Taken before the lookup, so that name resolution uses up part of the limit: with the default
  // 16 s, a lookup of 5 s leaves 11 s to connect.
  auto deadline = Clock::now() + options_.connect_timeout;
  auto resolved = co_await Resolve(*dest.address, dest.port);
  if (!resolved) co_return corvane::Fail(resolved.take_error());
  const auto& ips = *resolved;
  // The family of the first address goes first; the other family is the fallback.
  std::vector<tcp::endpoint> primaries, fallbacks;
  for (const auto& ip : ips) {
    (ip.is_v4() == ips.front().is_v4() ? primaries : fallbacks).emplace_back(ip, dest.port.Value());
  }

  if (fallbacks.empty() && primaries.size() == 1) {
    co_return co_await ConnectOne(ex, primaries.front(), local, sockopt, c, deadline);
  }
  auto race = std::make_shared<Race>(ex);
  Launch(race, ex, std::move(primaries), local, sockopt, c, true);
  // Having no fallback addresses counts as already started, so the loop below needs no separate
  // case for it.
  bool fallback_started = fallbacks.empty();
  auto fallback_at = Clock::now() + options_.fallback_delay;
  for (;;) {
    // Checked before the time limit, so a connection made just as the deadline passes is still
    // returned.
    if (race->winner) {
      race->CloseAllBut(race->winner);
      co_return std::make_shared<TCPConnection>(race->winner);
    }
    // Must precede the check for zero running attempts: when the first family fails early, this
    // starts the other at once instead of ending the dial.
    if (!fallback_started && (race->running == 0 || Clock::now() >= fallback_at)) {
      fallback_started = true;
      Launch(race, ex, std::move(fallbacks), local, sockopt, c, false);
      continue;
    }
    if (race->running == 0) {
      race->finished = true;
      // The first family's error is preferred even when the fallback failed later.
      co_return corvane::Fail(race->primary_error ? *race->primary_error : *race->fallback_error);
    }
    if (Clock::now() >= deadline) {
      race->finished = true;
      race->CloseAllBut(nullptr);
      co_return corvane::Fail(DialText("tcp", dest.NetAddr(), "i/o timeout"));
    }
    // Sleeps until the next moment that matters. With default options and an instant lookup, that
    // is 300 ms at first, then 16 s once the fallback is running.
    race->wake.expires_at(fallback_started ? deadline : std::min(deadline, fallback_at));
    // The result is ignored, because expiry and an attempt's cancel both just lead to another look
    // at the state.
    co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (corvane::exec::Cancelled(co_await asio::this_coro::cancellation_state)) {
      // Set before the sockets are closed, so that attempts woken by the close stop instead of
      // trying their next address.
      race->finished = true;
      race->CloseAllBut(nullptr);
      co_return corvane::Fail(corvane::io::ErrCanceled());
    }
  }
}

}  // namespace ondrix::transport::internet
