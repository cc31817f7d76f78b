#include "proxy/dnsfallback/udp_handler.h"

#include "proxy/dnsfallback/truncated_reply.h"

namespace corvane::proxy::dnsfallback {

boost::asio::awaitable<Result<void>> udpHandler::Connect(std::shared_ptr<core::UDPConn> /*conn*/,
                                                         core::UDPAddr target) {
  if (target.port() != 53) co_return Fail("Cannot handle non-DNS packet");
  co_return Ok();
}

Result<void> udpHandler::ReceiveTo(const std::shared_ptr<core::UDPConn>& conn, std::span<const std::byte> data,
                                   const core::UDPAddr& dest) {
  CORVANE_TRY(reply, TruncatedReply(data));
  auto written = conn->WriteFrom(reply, dest);
  if (!written) return Fail(written.take_error());
  // One query, one reply: the flow is done. Left open, every resolver source port would keep an
  // entry in the bridge's flow table for as long as the daemon runs; a later query from the same
  // port simply makes a new flow.
  return conn->Close();
}

void RegisterDnsFallback(corvane::exec::SerialExecutor executor) {
  core::RegisterUDPConnHandler(std::make_shared<udpHandler>(), std::move(executor));
}

}  // namespace corvane::proxy::dnsfallback
