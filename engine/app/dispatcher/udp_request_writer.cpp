/*
 * Hands a datagram to the request pipe without suspending, after counting its bytes and noting a
 * DNS query in the session.
 */
#include "engine/app/dispatcher/udp_request_writer.h"

#include <fmt/format.h>

#include "common/dns/query.h"

namespace ondrix::app::dispatcher {

corvane::Result<void> UDPRequestWriter::TryWritePacket(common::buf::BufferPtr b,
                                                       std::optional<common::buf::UDPAddr> addr) {
  // Counting comes first because b is moved into the pipe below; without a session or a buffer it
  // is skipped.
  if (session_ && b) {
    session_->AddUploadBytes(b->Len());
    if (addr && addr->port() == 53) {
      if (auto q = corvane::dns::ParseDNSQuery(b->Bytes()))
        session_->SetExtra(fmt::format("{}:{}", q->type, q->domain));
    }
  }
  auto r = pipe_->TryWritePacket(std::move(b), addr);
  if (!r && r.error().is(transport::pipe::ErrPipeFull())) return corvane::Ok();  // dropped, as a full network would
  return r;
}

}  // namespace ondrix::app::dispatcher
