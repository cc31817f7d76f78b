// The outbound protocol role: what an outbound handler runs for every flow routed to it.
//
// A protocol reads the flow's requests from the outbound link and writes its responses back,
// opening whatever connections it needs through the handler's Dialer (local address, transport
// and proxy chaining are the dialer's business). Process completes when the flow is over; it runs
// on the flow's engine executor and never blocks it.
#pragma once

#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/result/result.h"
#include "engine/common/common.h"
#include "engine/common/ctx/context.h"
#include "engine/common/ctx/spawn.h"
#include "engine/features/routing/link.h"
#include "engine/transport/internet/dialer.h"

namespace ondrix::proxy {

class Outbound : public virtual common::Object {
 public:
  virtual boost::asio::awaitable<corvane::Result<void>> Process(ctx::Context c, features::routing::Link link,
                                                                transport::internet::Dialer& dialer) = 0;

  // Process without being awaited: returns at once and calls `done` with Process's outcome on
  // `ex` once the flow is over. `dialer` and this protocol must outlive the flow (the caller keeps
  // them in `done`). The default runs Process on a task of its own; a protocol that carries its
  // flows on callbacks overrides it, so that an idle flow holds no coroutine frame.
  using Done = std::function<void(corvane::Result<void>)>;
  virtual void Launch(ctx::Context c, ctx::SerialExecutor ex, features::routing::Link link,
                      transport::internet::Dialer& dialer, Done done) {
    auto task = Process(c, std::move(link), dialer);
    ctx::Spawn(c, ex, std::move(task), [done = std::move(done)](std::exception_ptr e, corvane::Result<void> r) {
      if (e) r = corvane::Fail(corvane::Error("outbound task ended by an exception"));
      done(std::move(r));
    });
  }
};

}  // namespace ondrix::proxy
