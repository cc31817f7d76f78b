#include "common/stats/size_writer.h"

#include <fmt/format.h>

#include "common/dns/query.h"

namespace corvane::stats {

countingWriter::countingWriter(std::shared_ptr<buf::LinkWriter> inner, std::shared_ptr<Session> session)
    : inner_(std::move(inner)), session_(std::move(session)) {}

// Looked up when called (once or twice in a flow's life) rather than kept: every flow holds two
// of these writers.
Result<void> countingWriter::Close() {
  auto* closable = dynamic_cast<ondrix::common::Closable*>(inner_.get());
  return closable ? closable->Close() : Ok();
}

void countingWriter::Interrupt() {
  if (auto* interruptible = dynamic_cast<ondrix::common::Interruptible*>(inner_.get())) interruptible->Interrupt();
}

std::optional<Result<void>> countingWriter::TryWriteMultiBuffer(buf::MultiBuffer& mb) {
  auto* inner = dynamic_cast<buf::NonBlockingWriter*>(inner_.get());
  if (inner == nullptr) return std::nullopt;
  const std::int32_t n = buf::Len(mb);
  auto r = inner->TryWriteMultiBuffer(mb);
  if (r) Count(n);
  return r;
}

// Not coroutines: they count, then hand back the inner writer's awaitable, which the caller
// awaits while this writer (and so the inner one) is alive.
boost::asio::awaitable<Result<void>> InboundSizeWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  session_->AddUploadBytes(buf::Len(mb));
  return inner_->WriteMultiBuffer(std::move(mb));
}

boost::asio::awaitable<Result<void>> InboundSizeWriter::WritePacket(buf::BufferPtr b,
                                                                    std::optional<buf::UDPAddr> addr) {
  if (b) {
    session_->AddUploadBytes(b->Len());
    if (addr && addr->port() == 53) {
      if (auto q = dns::ParseDNSQuery(b->Bytes())) session_->SetExtra(fmt::format("{}:{}", q->type, q->domain));
    }
  }
  return inner_->WritePacket(std::move(b), addr);
}

boost::asio::awaitable<Result<void>> OutboundSizeWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  session_->AddDownloadBytes(buf::Len(mb));
  return inner_->WriteMultiBuffer(std::move(mb));
}

boost::asio::awaitable<Result<void>> OutboundSizeWriter::WritePacket(buf::BufferPtr b,
                                                                     std::optional<buf::UDPAddr> addr) {
  session_->AddDownloadBytes(b ? b->Len() : 0);
  return inner_->WritePacket(std::move(b), addr);
}

}  // namespace corvane::stats
