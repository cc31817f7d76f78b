/*
 * Turns a rule's tag prefixes into one outbound tag per pick. StrategyBalancer takes the matching
 * tags from the manager, or from its stored Selection while the generation is unchanged, and hands
 * them to the strategy. An empty list or an empty answer becomes an error, so a successful pick
 * always carries a tag.
 */
#include "engine/app/router/balancing.h"

#include "engine/app/router/errors.h"
#include "engine/app/router/latency_strategy.h"
#include "engine/common/dice/dice.h"
#include "engine/features/outbound/selector.h"

namespace ondrix::app::router {

namespace proto = core::app::router;

std::string PickRandom(const std::vector<std::string>& tags) {
  if (tags.empty()) return {};
  if (tags.size() == 1) return tags.front();
  return tags[common::dice::Roll(static_cast<uint32_t>(tags.size()))];
}

std::string RandomStrategy::PickOutbound(const std::vector<std::string>& tags) { return PickRandom(tags); }

// The cast leaves selector_ null for a null manager or one without the selector role; the error
// then comes from PickOutbound, not from construction.
StrategyBalancer::StrategyBalancer(std::vector<std::string> selectors, std::shared_ptr<BalancingStrategy> strategy,
                                   features::outbound::Manager* ohm)
    : selectors_(std::move(selectors)),
      strategy_(std::move(strategy)),
      selector_(dynamic_cast<features::outbound::HandlerSelector*>(ohm)) {}

// A router dropped without Close still ends its balancers' background work before the manager
// they measure through goes away.
StrategyBalancer::~StrategyBalancer() { strategy_->Close(); }

// If generation 4 is read and a handler is added before Select, the new list is stored under 4;
// the next pick reads 5 and selects again. A selector that reports no generation is asked on each
// pick. A stored Selection is never modified, so concurrent picks can share it.
std::shared_ptr<const StrategyBalancer::Selection> StrategyBalancer::Selected(
    features::outbound::HandlerSelector& selector) {
  // The generation is read before Select: a change in between makes the stored answer look old,
  // never a stale answer look current.
  const std::optional<std::uint64_t> generation = selector.Generation();
  if (generation) {
    auto cached = selection_.load(std::memory_order_acquire);
    if (cached && cached->generation == *generation) return cached;
  }
  auto fresh = std::make_shared<const Selection>(Selection{generation.value_or(0), selector.Select(selectors_)});
  if (generation) selection_.store(fresh, std::memory_order_release);
  return fresh;
}

corvane::Result<std::string> StrategyBalancer::PickOutbound() {
  if (selector_ == nullptr) return corvane::Fail(newError("outbound.Manager is not a HandlerSelector").AtInfo());
  // This pointer keeps the tags alive if another pick replaces the stored Selection meanwhile.
  const auto selection = Selected(*selector_);
  const std::vector<std::string>& tags = selection->tags;
  if (tags.empty()) return corvane::Fail(newError("no available outbounds selected").AtInfo());
  std::string tag = strategy_->PickOutbound(tags);
  if (tag.empty()) return corvane::Fail(newError("balancing strategy returns empty tag").AtInfo());
  return tag;
}

corvane::Result<std::shared_ptr<Balancer>> NewBalancer(const proto::BalancingRule& rule,
                                                       features::outbound::Manager* ohm) {
  std::vector<std::string> selectors(rule.outbound_selector().begin(), rule.outbound_selector().end());
  std::shared_ptr<BalancingStrategy> strategy;
  if (rule.balancing_strategy() == proto::BalancingRule::Latency) {
    // The prefixes are copied here because the balancer still takes them by move below.
    strategy = std::make_shared<LatencyStrategy>(ohm, selectors, LatencySettingsFrom(rule));
  } else {
    strategy = std::make_shared<RandomStrategy>();
  }
  return std::shared_ptr<Balancer>(std::make_shared<StrategyBalancer>(std::move(selectors), std::move(strategy), ohm));
}

}  // namespace ondrix::app::router
