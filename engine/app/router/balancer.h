// What the router needs of a balancer: a tag on each call, or an error. How balancers choose
// (random, latency) is theirs; the router only builds them through the builder it is given.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result/result.h"
#include "engine/app/router/config.pb.h"
#include "engine/features/outbound/outbound.h"

namespace ondrix::app::router {

class Balancer {
 public:
  virtual ~Balancer() = default;
  virtual corvane::Result<std::string> PickOutbound() = 0;
  // Background work (latency measurement) begins with the router's start and ends with its
  // close; Close returns once none of it still runs.
  virtual void Start() {}
  virtual void Close() {}
};

using BalancerBuilder = std::function<corvane::Result<std::shared_ptr<Balancer>>(
    const core::app::router::BalancingRule&, features::outbound::Manager*)>;

// The builder that the router's configuration creator uses: NewBalancer (balancing.h) unless
// replaced. Without one, a configuration that names balancers fails to build.
void SetBalancerBuilder(BalancerBuilder builder);
const BalancerBuilder& GetBalancerBuilder();

}  // namespace ondrix::app::router
