// The routing Dispatcher role: the door through which every flow enters the engine.
#pragma once

#include "engine/common/ctx/context.h"
#include "engine/common/net/destination.h"
#include "engine/features/feature.h"
#include "engine/features/routing/link.h"

namespace ondrix::features::routing {

class Dispatcher : public Feature {
 public:
  static constexpr FeatureType kType{"routing.Dispatcher"};
  const FeatureType& Type() const override { return kType; }
  // Returns the inbound side of the flow's link at once (reads responses, writes requests);
  // routing and the outbound run on tasks of their own.
  virtual corvane::Result<transport::Link> Dispatch(ctx::Context c, common::net::Destination dest) = 0;
};

}  // namespace ondrix::features::routing
