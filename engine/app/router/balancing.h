// Balancers: a rule's choice among the outbounds whose tags start with one of its prefixes.
//
// StrategyBalancer is the router's Balancer: it asks the outbound manager for the matching tags
// at each pick and lets its strategy choose. RandomStrategy draws uniformly; LatencyStrategy
// (latency_strategy.h) keeps the outbound measured fastest. Picks never wait for the network.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/app/router/balancer.h"
#include "engine/features/outbound/selector.h"

namespace ondrix::app::router {

class BalancingStrategy {
 public:
  virtual ~BalancingStrategy() = default;
  // One of `tags`, which is never empty.
  virtual std::string PickOutbound(const std::vector<std::string>& tags) = 0;
  virtual void Start() {}
  virtual void Close() {}
};

class RandomStrategy final : public BalancingStrategy {
 public:
  std::string PickOutbound(const std::vector<std::string>& tags) override;
};

// A uniformly drawn tag from the process-wide pseudo-random source; "" for no tags.
std::string PickRandom(const std::vector<std::string>& tags);

class StrategyBalancer final : public Balancer {
 public:
  StrategyBalancer(std::vector<std::string> selectors, std::shared_ptr<BalancingStrategy> strategy,
                   features::outbound::Manager* ohm);
  ~StrategyBalancer() override;

  // Info-severity errors "outbound.Manager is not a HandlerSelector", "no available outbounds
  // selected" and "balancing strategy returns empty tag"; the dispatcher then uses the default
  // outbound.
  corvane::Result<std::string> PickOutbound() override;
  void Start() override { strategy_->Start(); }
  void Close() override { strategy_->Close(); }

  const BalancingStrategy& strategy() const { return *strategy_; }

 private:
  // The tags of the last Select and the manager's generation they belong to: picks reuse them
  // until handlers are added or removed, so a pick does not walk the manager's table.
  struct Selection {
    std::uint64_t generation = 0;
    std::vector<std::string> tags;
  };
  std::shared_ptr<const Selection> Selected(features::outbound::HandlerSelector& selector);

  std::atomic<std::shared_ptr<const Selection>> selection_;
  std::vector<std::string> selectors_;
  std::shared_ptr<BalancingStrategy> strategy_;
  features::outbound::HandlerSelector* selector_;  // the manager's selector role, or null
};

// The balancer of a rule: a LatencyStrategy for Latency, a RandomStrategy otherwise. The manager
// must outlive the balancer (both belong to one instance).
corvane::Result<std::shared_ptr<Balancer>> NewBalancer(const core::app::router::BalancingRule& rule,
                                                       features::outbound::Manager* ohm);

}  // namespace ondrix::app::router
