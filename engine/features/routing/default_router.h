// The Router the instance installs when the configuration holds none: it never has a clue.
#pragma once

#include "engine/features/routing/router.h"

namespace ondrix::features::routing {

class DefaultRouter final : public Router {
 public:
  // Always ErrNoClue.
  boost::asio::awaitable<corvane::Result<std::string>> PickRoute(ctx::Context c) override;
  // It has no rules, so none looks at the owning program.
  bool UsesApplication() const override { return false; }
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }
};

}  // namespace ondrix::features::routing
