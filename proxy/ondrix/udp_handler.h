// The engine UDP handler: carries every UDP flow of the userspace stack (one per application
// socket) through the engine, and answers DNS queries locally when fake DNS is on.
//
// Owns the table of open flows (one mutex guards it, never held while a datagram is read or
// written). Connect runs on the stack loop and never blocks it: the owner lookup runs on the
// blocking pool, and Connect waits for it only when a rule routes by program. Otherwise the
// flow's datagrams go out at once, and what comes back to the application (the engine's replies
// and fake-DNS answers) waits for the owning program's name alone, not for its ancestors: the
// application still holds its socket when the lookup looks for it, and the access line is
// written then. ReceiveTo runs inside the stack's receive callback and only hands datagrams
// over without waiting; each flow's replies are read on the flow's engine executor. A flow ends
// after `timeout` without traffic (8 s once it has carried a DNS query), on a write error, or
// when the application's side goes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/dns/fakedns/fakedns.h"
#include "common/exec/exec.h"
#include "common/lsof/lsof.h"
#include "common/stats/session.h"
#include "core/udp_conn.h"
#include "engine/dial.h"
#include "engine/instance.h"
#include "proxy/ondrix/sniffing.h"
#include "proxy/ondrix/tcp_handler.h"

namespace corvane::proxy::ondrix {

class udpHandler final : public core::UDPConnHandler, public std::enable_shared_from_this<udpHandler> {
 public:
  // The first step of the owner lookup (FirstOwnerOf), run on the blocking pool.
  using OwnerLookup = std::function<lsof::PpidAndCommand(std::string_view network, const boost::asio::ip::address& ip,
                                                         std::uint16_t port, const boost::asio::ip::address& remote_ip,
                                                         std::uint16_t remote_port)>;

  // `timeout` must be above zero (start-up refuses other values).
  udpHandler(std::shared_ptr<::ondrix::Instance> v, SniffingConfig sniffing, std::chrono::nanoseconds timeout,
             std::shared_ptr<dns::fakedns::FakeDns> fake_dns, OwnerLookup first_owner = FirstOwnerOf);

  boost::asio::awaitable<Result<void>> Connect(std::shared_ptr<core::UDPConn> conn, core::UDPAddr target) override;
  Result<void> ReceiveTo(const std::shared_ptr<core::UDPConn>& conn, std::span<const std::byte> data,
                         const core::UDPAddr& addr) override;
  // Ends the flow: the application's side, the engine's side and the flow's context.
  void Close(const std::shared_ptr<core::UDPConn>& conn);

  std::size_t Active() const;

 private:
  struct Entry;
  // What names a flow's owner after Connect: the lookup, the flow's session and its access line.
  struct Naming {
    std::shared_ptr<exec::Started<lsof::PpidAndCommand>> owner;  // null when named in Connect
    std::shared_ptr<stats::Session> stats;
    std::string local, target;
  };
  std::shared_ptr<Entry> find(const core::UDPConn* conn) const;
  // Names the owner (when Connect did not), then relays the engine's replies to the application.
  boost::asio::awaitable<void> fetchInput(std::shared_ptr<core::UDPConn> conn, std::shared_ptr<Entry> entry,
                                          Naming naming);

  std::shared_ptr<::ondrix::Instance> v_;
  const SniffingConfig sniffing_;
  const std::chrono::nanoseconds timeout_;
  std::shared_ptr<dns::fakedns::FakeDns> fake_dns_;
  const OwnerLookup first_owner_;
  mutable std::mutex mu_;  // guards conns_
  std::unordered_map<const core::UDPConn*, std::shared_ptr<Entry>> conns_;
};

}  // namespace corvane::proxy::ondrix
