// The policy Manager the instance installs when the configuration holds no policy.
#pragma once

#include "engine/features/policy/policy.h"

namespace ondrix::features::policy {

class DefaultManager final : public Manager {
 public:
  // As SessionDefault, except that level 1 idles for 600 s.
  Session ForLevel(uint32_t level) const override;
  System ForSystem() const override;
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }
};

}  // namespace ondrix::features::policy
