// The statistics Manager the instance installs when the configuration holds none: it counts
// nothing.
#pragma once

#include "engine/features/stats/stats.h"

namespace ondrix::features::stats {

class NoopManager final : public Manager {
 public:
  std::shared_ptr<Counter> GetCounter(std::string_view) override { return nullptr; }
  // Always "not implemented".
  corvane::Result<std::shared_ptr<Counter>> RegisterCounter(std::string_view name) override;
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }
};

}  // namespace ondrix::features::stats
