#include "engine/common/buf/relay.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>

namespace ondrix::common::buf {

void Relay::Begin() {
  Run<kUp>();
  Run<kDown>();
}

template <Relay::Direction D>
void Relay::Run() {
  // The direction is in the type, so the parked callback is the relay's pointer alone and fits
  // the callback's own storage: an idle flow's two waits allocate nothing for it.
  Wait(D, [self = shared_from_this()] {
    // The task lives for one burst only: while the flow is idle only the parked wait is left.
    asio::co_spawn(self->executor(), self->Burst(D), [self](std::exception_ptr e, bool more) {
      if (!e && more) {
        self->Run<D>();
      } else {
        self->Ended(D, e != nullptr);
      }
    });
  });
}

}  // namespace ondrix::common::buf
