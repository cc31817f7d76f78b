// The routing Router role and its built-in default.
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
};

// Used when the configuration holds no router: it never has a clue.
class DefaultRouter final : public Router {
 public:
  boost::asio::awaitable<corvane::Result<std::string>> PickRoute(ctx::Context c) override;
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }
};

}  // namespace ondrix::features::routing
