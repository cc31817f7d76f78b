// The counting writers the dispatcher puts in front of a flow's two pipe writers.
//
// InboundSizeWriter counts what the application sends (UploadBytes) and names the DNS query of a
// datagram to port 53 in the session's Extra; OutboundSizeWriter counts what comes back
// (DownloadBytes, stamping the first chunk). Each write costs one atomic add and forwards the
// inner writer's own awaitable, so no coroutine frame is added. Close and Interrupt go to the
// inner writer when it has them, so the flow's ends behave as without the wrapper.
#pragma once

#include <memory>

#include "common/stats/session.h"
#include "engine/common/buf/nonblocking.h"
#include "engine/common/buf/roles.h"
#include "engine/common/common.h"

namespace corvane::stats {

namespace buf = ondrix::common::buf;

class countingWriter : public buf::LinkWriter,
                       public buf::NonBlockingWriter,
                       public ondrix::common::Closable,
                       public ondrix::common::Interruptible {
 public:
  Result<void> Close() override;
  void Interrupt() override;
  // The inner writer's write that never waits, counted once it is done; none when the inner
  // writer has no such write or it would wait.
  std::optional<Result<void>> TryWriteMultiBuffer(buf::MultiBuffer& mb) override;

 protected:
  countingWriter(std::shared_ptr<buf::LinkWriter> inner, std::shared_ptr<Session> session);

  // What a write of `n` stream bytes adds to the session.
  virtual void Count(std::int32_t n) = 0;

  std::shared_ptr<buf::LinkWriter> inner_;
  std::shared_ptr<Session> session_;

};

class InboundSizeWriter final : public countingWriter {
 public:
  InboundSizeWriter(std::shared_ptr<buf::LinkWriter> inner, std::shared_ptr<Session> session)
      : countingWriter(std::move(inner), std::move(session)) {}
  boost::asio::awaitable<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Result<void>> WritePacket(buf::BufferPtr b, std::optional<buf::UDPAddr> addr) override;

 private:
  void Count(std::int32_t n) override { session_->AddUploadBytes(n); }
};

class OutboundSizeWriter final : public countingWriter {
 public:
  OutboundSizeWriter(std::shared_ptr<buf::LinkWriter> inner, std::shared_ptr<Session> session)
      : countingWriter(std::move(inner), std::move(session)) {}
  boost::asio::awaitable<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Result<void>> WritePacket(buf::BufferPtr b, std::optional<buf::UDPAddr> addr) override;

 private:
  void Count(std::int32_t n) override { session_->AddDownloadBytes(n); }
};

}  // namespace corvane::stats
