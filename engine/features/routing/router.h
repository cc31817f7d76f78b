// The routing Router role (its built-in default: default_router.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "engine/common/ctx/context.h"
#include "engine/features/feature.h"

namespace ondrix::features::routing {

class Router : public Feature {
 public:
  static constexpr FeatureType kType{"routing.Router"};
  const FeatureType& Type() const override { return kType; }
  // The outbound tag for the flow whose session context is given. A router may have to resolve
  // a domain on the way, hence a coroutine.
  virtual boost::asio::awaitable<corvane::Result<std::string>> PickRoute(ctx::Context c) = 0;
  // Whether a rule looks at the program that owns the flow (Content::Application): only then
  // must a flow handler name the owner before the flow is dispatched.
  virtual bool UsesApplication() const = 0;
};

}  // namespace ondrix::features::routing
