// The UDP half of the bridge (bridge-internal): the flow record behind UDPConn, the flow table
// and the receive callback of the stack's one UDP block.
//
// Lock order: lwipMutex, then a flow's own lock, then the table's shard lock. The own lock is
// never held while calling a handler or the stack.
#pragma once

#include "core/buffer_pool.h"
#include "core/conn_table.h"
#include "core/udp_conn.h"
#include "core/stack/ip_addr.h"
#include "core/stack/udp.h"

#include <array>
#include <mutex>

namespace corvane::core {

enum udpConnState : unsigned { udpAwaitingConnect = 0, udpLive = 1, udpShut = 2 };

// A datagram held while Connect runs: its own copy of the payload and its destination.
struct udpPacket {
  Bytes data;
  UDPAddr addr;
};

class udpConn final : public UDPConn, public std::enable_shared_from_this<udpConn> {
 public:
  static constexpr std::size_t kEarlyQueue = 4;
  // The largest payload one datagram carries: IPv6's payload length field counts the UDP header
  // and the payload; IPv4's total length counts its own 20-byte header too.
  static constexpr std::size_t kMaxPayload = 65535 - 8;
  static constexpr std::size_t kMaxPayloadV4 = 65535 - 20 - 8;

  udpConn(stack::udp_pcb* pcb, std::shared_ptr<UDPConnHandler> handler, UDPAddr local);

  Result<void> Close() override;
  UDPAddr LocalAddr() const override { return localAddr_; }
  Result<std::size_t> WriteFrom(std::span<const std::byte> data, const UDPAddr& source) override;

  // One datagram from the application; with lwipMutex held (from the receive callback).
  Result<void> ReceiveTo(std::span<const std::byte> data, const UDPAddr& dest);

  // The connect coroutine: Connect, then the queued datagrams in arrival order. Holds the
  // record for its whole run.
  static boost::asio::awaitable<void> connectTask(std::shared_ptr<udpConn> self, UDPAddr target);

  udpConnState state() const;

 private:
  boost::asio::awaitable<void> connectFlow(std::shared_ptr<udpConn> self, UDPAddr target);
  std::optional<Error> checkState() const;  // caller holds mu_

  mutable std::mutex mu_;
  stack::udp_pcb* const pcb_;
  const std::shared_ptr<UDPConnHandler> handler_;
  const UDPAddr localAddr_;
  const stack::ip_addr localIP_;
  udpConnState state_ = udpAwaitingConnect;
  std::array<udpPacket, kEarlyQueue> pending_;
  std::size_t pendingHead_ = 0, pendingCount_ = 0;
};

ConnTable<UDPAddr, udpConn, UDPAddrHash>& udpConns();

// Installs udpRecvFn on the stack's UDP block.
void installUDPRecvCallback(stack::udp_pcb* pcb);

}  // namespace corvane::core
