#include "engine/common/buf/relay.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>

namespace ondrix::common::buf {

void Relay::Begin() {
  Run(kUp);
  Run(kDown);
}

void Relay::Run(Direction d) {
  Wait(d, [self = shared_from_this(), d] {
    if (auto more = self->TryBurst(d)) {
      if (*more) {
        self->Run(d);
      } else {
        self->Ended(d, false);
      }
      return;
    }
    // The task lives for one burst only: while the flow is idle only the parked wait is left.
    asio::co_spawn(self->executor(), self->Burst(d), [self, d](std::exception_ptr e, bool more) {
      if (!e && more) {
        self->Run(d);
      } else {
        self->Ended(d, e != nullptr);
      }
    });
  });
}

}  // namespace ondrix::common::buf
