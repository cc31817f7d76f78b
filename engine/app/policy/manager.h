// The configured policy Manager, made from ondrix.core.app.policy.Config.
//
// Every configured level is merged over the default policy once, at creation; lookups then only
// read immutable tables.
#pragma once

#include <unordered_map>

#include "engine/app/policy/config.pb.h"
#include "engine/features/policy/policy.h"

namespace ondrix::app::policy {

namespace proto = ::ondrix::core::app::policy;
namespace fp = features::policy;

// A level's settings laid over the default policy.
fp::Session MergeOverDefault(const proto::Policy& p);

class Manager final : public fp::Manager {
 public:
  explicit Manager(const proto::Config& config);
  // The merged policy of a configured level; any other level gets the default policy.
  fp::Session ForLevel(uint32_t level) const override;
  fp::System ForSystem() const override { return system_; }
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }

 private:
  std::unordered_map<uint32_t, fp::Session> levels_;
  fp::System system_;
};

}  // namespace ondrix::app::policy
