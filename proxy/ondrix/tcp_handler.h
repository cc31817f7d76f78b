// The engine TCP handler: takes every TCP flow the userspace stack terminates into the proxy
// engine and relays it there and back.
//
// Owns the table of proxy records of the flows being relayed (one mutex guards it; it is never
// held while reading or writing). Handle runs on the stack loop and never blocks it: the owner
// lookup runs on the blocking pool, before the flow is dispatched only when a rule routes by
// program (or the host is still to be sniffed), else beside the outbound's connect, with the
// outbound's bytes held from the application until the owner is named (its ancestors are named
// after that, beside the reply). Each flow's relay runs on
// the flow's engine executor.
// Each direction of a flow ends on its own (the application's FIN becomes a write-close toward
// the outbound and the outbound's end of stream a FIN toward the application); the flow ends
// when both have ended or either fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/dns/fakedns/fakedns.h"
#include "common/exec/exec.h"
#include "common/lsof/lsof.h"
#include "common/stats/proxy_record.h"
#include "common/stats/session.h"
#include "core/tcp_conn.h"
#include "engine/common/net/destination.h"
#include "engine/dial.h"
#include "engine/instance.h"
#include "proxy/ondrix/sniffing.h"

namespace corvane::proxy::ondrix {

inline constexpr const char* kInboundTag = "corvane";
inline constexpr const char* kUnknownProcess = "unknown process";

// The owning program and its ancestors for the application's socket of a flow (its own end and
// the destination), "unknown process" when the lookup fails. Blocks: run it on the blocking pool.
std::vector<std::string> OwnerOf(std::string_view network, const boost::asio::ip::address& ip, std::uint16_t port,
                                 const boost::asio::ip::address& remote_ip, std::uint16_t remote_port);

// The same lookup in two steps, for a flow whose reply waits for its owner: the owning program
// alone (FirstOwnerOf, "unknown process" with parent 0 when the lookup fails), then the whole
// list from that answer (OwnerChain: the owner first, then its ancestors, as OwnerOf gives them).
// The reply needs only the first: the application's socket must still be open for it, while
// its ancestors outlive the socket. Both block: run them on the blocking pool.
lsof::PpidAndCommand FirstOwnerOf(std::string_view network, const boost::asio::ip::address& ip, std::uint16_t port,
                                  const boost::asio::ip::address& remote_ip, std::uint16_t remote_port);
std::vector<std::string> OwnerChain(lsof::PpidAndCommand owner);

// Whether a routing rule of `v` looks at the program that owns a flow: only then does a flow wait
// for its whole owner chain before the engine sees it.
bool RoutesByProgram(const ::ondrix::Instance& v);

// Names the owner of a flow that went on without it, once FirstOwnerOf has answered: writes the
// flow's access line and puts the program in its statistics session at once, its ancestors later
// (looked up on the blocking pool, handed in on `ex`). Gives the program's name.
std::string NameOwner(lsof::PpidAndCommand owner, std::shared_ptr<stats::Session> stats, std::string_view network,
                      std::string_view local, std::string_view target, const boost::asio::any_io_executor& ex);

// Where a flow to `ip` goes: the domain fake DNS handed that address out for, the address itself
// when it is not fake (or fake DNS is off), or nothing for a fake IPv4 address with no domain.
// Only IPv4 addresses are mapped: a real IPv6 destination can share the last four bytes with a
// fake address.
std::optional<::ondrix::common::net::Address> RestoreDomain(const std::shared_ptr<dns::fakedns::FakeDns>& fake_dns,
                                                            const boost::asio::ip::address& ip);

class tcpHandler final : public core::TCPConnHandler, public std::enable_shared_from_this<tcpHandler> {
 public:
  tcpHandler(std::shared_ptr<::ondrix::Instance> v, SniffingConfig sniffing,
             std::shared_ptr<dns::fakedns::FakeDns> fake_dns);

  boost::asio::awaitable<Result<void>> Handle(std::shared_ptr<core::TCPConn> conn, core::TCPAddr target) override;

  // Flows being relayed now.
  std::size_t Active() const;

 private:
  struct Flow;
  // Dials the flow's destination, enters its record and writes its access line.
  Result<void> dial(Flow& flow);
  // Waits for an owner lookup started beside the dispatch, then names the flow's owner in its
  // session and its access line.
  boost::asio::awaitable<void> awaitOwner(Flow& flow);
  boost::asio::awaitable<void> relay(std::shared_ptr<Flow> flow);
  // Counts the bytes of the flow of `conn` into its record and retires the record.
  void finish(const core::TCPConn* conn, std::int64_t up, std::int64_t down);

  std::shared_ptr<::ondrix::Instance> v_;
  const SniffingConfig sniffing_;
  std::shared_ptr<dns::fakedns::FakeDns> fake_dns_;
  mutable std::mutex mu_;  // guards records_
  std::unordered_map<const core::TCPConn*, std::shared_ptr<stats::ProxyRecord>> records_;
};

}  // namespace corvane::proxy::ondrix
