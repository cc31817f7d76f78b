// SizeStatWriter: counts the bytes written through it into a stats Counter (per-user traffic),
// forwarding Close and Interrupt to the writer it wraps.
#pragma once

#include <memory>

#include "engine/common/buf/roles.h"
#include "engine/common/common.h"
#include "engine/features/stats/stats.h"

namespace ondrix::app::dispatcher {

// Holds a share of both the wrapped writer and the counter. Bytes are counted as they are handed
// on, before the inner write has finished, so the count does not depend on the outcome of that
// write.
class SizeStatWriter final : public common::buf::LinkWriter, public common::Closable, public common::Interruptible {
 public:
  SizeStatWriter(std::shared_ptr<common::buf::LinkWriter> inner, std::shared_ptr<features::stats::Counter> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}
  boost::asio::awaitable<corvane::Result<void>> WriteMultiBuffer(common::buf::MultiBuffer mb) override {
    // The length has to be read before the move below, which gives mb away.
    counter_->Add(common::buf::Len(mb));
    return inner_->WriteMultiBuffer(std::move(mb));
  }
  boost::asio::awaitable<corvane::Result<void>> WritePacket(common::buf::BufferPtr b,
                                                            std::optional<common::buf::UDPAddr> addr) override {
    // A null b adds nothing to the counter but is still passed on to the inner writer.
    if (b) counter_->Add(b->Len());
    return inner_->WritePacket(std::move(b), addr);
  }
  corvane::Result<void> Close() override {
    // Closing is optional for the inner writer: with one that is not Closable this succeeds and
    // does nothing.
    if (auto* c = dynamic_cast<common::Closable*>(inner_.get())) return c->Close();
    return corvane::Ok();
  }
  void Interrupt() override {
    if (auto* i = dynamic_cast<common::Interruptible*>(inner_.get())) i->Interrupt();
  }

 private:
  std::shared_ptr<common::buf::LinkWriter> inner_;
  std::shared_ptr<features::stats::Counter> counter_;
};

}  // namespace ondrix::app::dispatcher
