// The engine UDP handler: carries every UDP flow of the userspace stack (one per application
// socket) through the engine, and answers DNS queries locally when fake DNS is on.
//
// Owns the table of open flows (one mutex guards it, never held while a datagram is read or
// written). Connect runs on the stack loop and never blocks it (the owner lookup runs on the
// blocking pool); ReceiveTo runs inside the stack's receive callback and only hands datagrams
// over without waiting; each flow's replies are read on the flow's engine executor. A flow ends
// after `timeout` without traffic (8 s once it has carried a DNS query), on a write error, or
// when the application's side goes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/dns/fakedns/fakedns.h"
#include "core/udp_conn.h"
#include "engine/dial.h"
#include "engine/instance.h"
#include "proxy/ondrix/sniffing.h"

namespace corvane::proxy::ondrix {

class udpHandler final : public core::UDPConnHandler, public std::enable_shared_from_this<udpHandler> {
 public:
  // `timeout` must be above zero (start-up refuses other values).
  udpHandler(std::shared_ptr<::ondrix::Instance> v, SniffingConfig sniffing, std::chrono::nanoseconds timeout,
             std::shared_ptr<dns::fakedns::FakeDns> fake_dns);

  boost::asio::awaitable<Result<void>> Connect(std::shared_ptr<core::UDPConn> conn, core::UDPAddr target) override;
  Result<void> ReceiveTo(const std::shared_ptr<core::UDPConn>& conn, std::span<const std::byte> data,
                         const core::UDPAddr& addr) override;
  // Ends the flow: the application's side, the engine's side and the flow's context.
  void Close(const std::shared_ptr<core::UDPConn>& conn);

  std::size_t Active() const;

 private:
  struct Entry;
  std::shared_ptr<Entry> find(const core::UDPConn* conn) const;
  boost::asio::awaitable<void> fetchInput(std::shared_ptr<core::UDPConn> conn, std::shared_ptr<Entry> entry);

  std::shared_ptr<::ondrix::Instance> v_;
  const SniffingConfig sniffing_;
  const std::chrono::nanoseconds timeout_;
  std::shared_ptr<dns::fakedns::FakeDns> fake_dns_;
  mutable std::mutex mu_;  // guards conns_
  std::unordered_map<const core::UDPConn*, std::shared_ptr<Entry>> conns_;
};

}  // namespace corvane::proxy::ondrix
