// The request side of a UDP flow as its packet dispatcher writes it: the counting writer of the
// flow's statistics Session for writes that may wait, and a direct, non-suspending hand-off into
// the request pipe that counts the same way (bytes, and the DNS query of a datagram to port 53).
#pragma once

#include <memory>

#include "common/stats/session.h"
#include "engine/common/buf/roles.h"
#include "engine/common/common.h"
#include "engine/transport/internet/udp/try_writer.h"
#include "engine/transport/pipe/pipe.h"

namespace ondrix::app::dispatcher {

class UDPRequestWriter final : public common::buf::LinkWriter,
                               public transport::internet::udp::PacketTryWriter,
                               public common::Closable,
                               public common::Interruptible {
 public:
  // `counted` writes into `pipe` and counts into `session` (either may be the pipe itself and
  // none when the flow has no session).
  UDPRequestWriter(std::shared_ptr<transport::pipe::Writer> pipe, std::shared_ptr<common::buf::LinkWriter> counted,
                   std::shared_ptr<corvane::stats::Session> session)
      : pipe_(std::move(pipe)), counted_(std::move(counted)), session_(std::move(session)) {}

  boost::asio::awaitable<corvane::Result<void>> WriteMultiBuffer(common::buf::MultiBuffer mb) override {
    return counted_->WriteMultiBuffer(std::move(mb));
  }
  boost::asio::awaitable<corvane::Result<void>> WritePacket(common::buf::BufferPtr b,
                                                            std::optional<common::buf::UDPAddr> addr) override {
    return counted_->WritePacket(std::move(b), addr);
  }
  corvane::Result<void> TryWritePacket(common::buf::BufferPtr b, std::optional<common::buf::UDPAddr> addr) override;
  corvane::Result<void> Close() override { return pipe_->Close(); }
  void Interrupt() override { pipe_->Interrupt(); }

 private:
  std::shared_ptr<transport::pipe::Writer> pipe_;
  std::shared_ptr<common::buf::LinkWriter> counted_;
  std::shared_ptr<corvane::stats::Session> session_;
};

}  // namespace ondrix::app::dispatcher
