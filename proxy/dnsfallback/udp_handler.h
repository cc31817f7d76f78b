// The DNS fallback handler: takes the place of the engine's UDP handler and answers every DNS
// query at once with an empty truncated response, so that the application's resolver asks again
// over TCP, which then takes the ordinary TCP road. Refuses all other UDP flows.
//
// Stateless: it keeps no flow, closes each flow once its reply is written, and never blocks (its
// ReceiveTo runs inside the stack's receive callback with lwipMutex held).
#pragma once

#include "common/exec/exec.h"

#include <memory>

#include "core/udp_conn.h"

namespace corvane::proxy::dnsfallback {

class udpHandler final : public core::UDPConnHandler {
 public:
  // Accepts flows to port 53; others fail with "Cannot handle non-DNS packet".
  boost::asio::awaitable<Result<void>> Connect(std::shared_ptr<core::UDPConn> conn, core::UDPAddr target) override;
  // Writes the truncated reply back from the address the query was sent to and closes the flow;
  // returns the write's error, or "Received malformed DNS query" for a datagram shorter than a
  // header (the flow then stays, as the bridge decides for failed datagrams).
  Result<void> ReceiveTo(const std::shared_ptr<core::UDPConn>& conn, std::span<const std::byte> data,
                         const core::UDPAddr& dest) override;
};

// The set-up action: registers a new udpHandler, replacing the UDP handler registered before.
// `executor` runs the handler's Connect coroutines.
void RegisterDnsFallback(corvane::exec::SerialExecutor executor);

}  // namespace corvane::proxy::dnsfallback
