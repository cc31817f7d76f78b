// The router: the engine's routing feature built from an ordered list of rules.
//
// Built once by Init and read-only afterwards, so PickRoute runs for many flows at once without
// locks. PickRoute suspends only to resolve a flow's domain, when the domain strategy allows it
// and an IP condition is reached; everything else is plain computation on the caller's loop.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/app/router/balancer.h"
#include "engine/app/router/condition.h"
#include "engine/app/router/config.pb.h"
#include "engine/features/dns/client.h"
#include "engine/features/outbound/outbound.h"
#include "engine/features/routing/router.h"

namespace ondrix::app::router {

struct Rule {
  std::string Tag;
  std::shared_ptr<Balancer> balancer;
  ConditionChan Condition;
};

class Router final : public features::routing::Router {
 public:
  using DomainStrategy = core::app::router::Config::DomainStrategy;

  // `db` is the country database for custom country rules (the process-wide one when null).
  corvane::Result<void> Init(const core::app::router::Config& config, std::shared_ptr<features::dns::Client> dns,
                             features::outbound::Manager* ohm, const BalancerBuilder& builder = GetBalancerBuilder(),
                             GeoIPDatabase* db = nullptr);

  boost::asio::awaitable<corvane::Result<std::string>> PickRoute(ctx::Context c) override;
  // The same over routing records given directly.
  boost::asio::awaitable<corvane::Result<std::string>> PickRoute(Context& c);

  // Start and end the balancers' background measurements.
  corvane::Result<void> Start() override;
  corvane::Result<void> Close() override;

  size_t RuleCount() const { return rules_.size(); }
  bool UsesApplication() const override { return uses_application_; }

 private:
  // The first rule whose conditions all hold, or null.
  boost::asio::awaitable<const Rule*> pickRouteInternal(Context& c);
  boost::asio::awaitable<const Rule*> FirstMatch(Context& c);
  static bool NeedsLookup(const Context& c);
  boost::asio::awaitable<void> ResolveTarget(Context& c);

  DomainStrategy domainStrategy = core::app::router::Config::AsIs;
  std::vector<Rule> rules_;
  bool uses_application_ = false;  // a rule names programs
  std::unordered_map<std::string, std::shared_ptr<Balancer>> balancers_;
  std::shared_ptr<features::dns::Client> dns_;
};

}  // namespace ondrix::app::router
