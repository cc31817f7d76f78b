// The outbound protocol role: what an outbound handler runs for every flow routed to it.
//
// A protocol reads the flow's requests from the outbound link and writes its responses back,
// opening whatever connections it needs through the handler's Dialer (local address, transport
// and proxy chaining are the dialer's business). Process completes when the flow is over; it runs
// on the flow's engine executor and never blocks it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/result/result.h"
#include "engine/common/common.h"
#include "engine/common/ctx/context.h"
#include "engine/features/routing/link.h"
#include "engine/transport/internet/dialer.h"

namespace ondrix::proxy {

class Outbound : public virtual common::Object {
 public:
  virtual boost::asio::awaitable<corvane::Result<void>> Process(ctx::Context c, features::routing::Link link,
                                                                transport::internet::Dialer& dialer) = 0;
};

}  // namespace ondrix::proxy
