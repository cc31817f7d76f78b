/*
 * Turns a routing configuration into an ordered rule list and picks an outbound tag for a flow
 * from it. Init builds the balancers first and then the rules that refer to them, so it has to
 * finish before a pick or Start. A pick fills a Context from the flow's session, walks the rules
 * through pickRouteInternal and FirstMatch, and ends in the matching rule's tag, its balancer's
 * choice or ErrNoClue. The domain strategy decides when the DNS client enters the Context; without
 * a client NeedsLookup is false and no name is resolved. NewRouter, registered at program start,
 * runs Init once the features it needs exist.
 */
#include "engine/app/router/router.h"

#include "engine/app/router/balancing.h"
#include "engine/app/router/errors.h"
#include "engine/common/common.h"
#include "engine/common/type.h"
#include "engine/instance.h"

namespace ondrix::app::router {

namespace proto = core::app::router;

namespace {

// The function-local static is built on first use, so setting a builder from another file's static
// initializer works whatever the start-up order.
BalancerBuilder& BuilderSlot() {
  static BalancerBuilder builder = &NewBalancer;
  return builder;
}

}  // namespace

void SetBalancerBuilder(BalancerBuilder builder) { BuilderSlot() = std::move(builder); }
const BalancerBuilder& GetBalancerBuilder() { return BuilderSlot(); }

corvane::Result<void> Router::Init(const proto::Config& config, std::shared_ptr<features::dns::Client> dns,
                                   features::outbound::Manager* ohm, const BalancerBuilder& builder,
                                   GeoIPDatabase* db) {
  domainStrategy = config.domain_strategy();
  dns_ = std::move(dns);
  // Emptied first, so a second Init keeps nothing of the earlier configuration.
  balancers_.clear();
  rules_.clear();
  uses_application_ = false;
  for (const proto::BalancingRule& b : config.balancing_rule()) {
    if (!builder) return corvane::Fail(newError("no balancer implementation for balancer ", b.tag()).AtError());
    CORVANE_TRY(balancer, builder(b, ohm));
    // Assignment lets a later balancer replace an earlier one with the same tag. Rules are bound
    // after this loop, so they get the last one.
    balancers_[b.tag()] = std::move(balancer);
  }
  rules_.reserve(config.rule_size());
  for (const proto::RoutingRule& r : config.rule()) {
    CORVANE_TRY(cond, BuildCondition(r, db));
    if (r.application_size() > 0) uses_application_ = true;
    Rule rule;
    rule.Condition = std::move(cond);
    if (r.target_tag_case() == proto::RoutingRule::kTag) {
      rule.Tag = r.tag();
    } else if (r.target_tag_case() == proto::RoutingRule::kBalancingTag && !r.balancing_tag().empty()) {
      // Resolved once here, so an unknown tag fails Init instead of a flow, and PickRoute follows
      // the pointer without a map lookup.
      auto it = balancers_.find(r.balancing_tag());
      if (it == balancers_.end()) return corvane::Fail(newError("balancer ", r.balancing_tag(), " not found"));
      rule.balancer = it->second;
    }
    rules_.push_back(std::move(rule));
  }
  return corvane::Ok();
}

corvane::Result<void> Router::Start() {
  for (auto& [tag, b] : balancers_) b->Start();
  return corvane::Ok();
}

corvane::Result<void> Router::Close() {
  for (auto& [tag, b] : balancers_) b->Close();
  return corvane::Ok();
}

boost::asio::awaitable<void> Router::ResolveTarget(Context& c) {
  if (!NeedsLookup(c)) co_return;
  // Set before the wait and kept on failure, so a name that does not resolve costs one lookup per
  // Context, not one per IP condition.
  c.lookupTried = true;
  const std::string domain = c.Outbound->Target.address->Domain();
  auto ips = co_await c.dnsClient->LookupIP(domain);
  if (!ips) {
    newError("resolve ip for ", domain).Base(ips.take_error()).WriteToLog({common::session::ExportIDToError(c.Flow)});
    co_return;
  }
  c.Outbound->ResolvedIPs = std::move(ips).value();
}

bool Router::NeedsLookup(const Context& c) {
  return c.dnsClient != nullptr && !c.lookupTried && c.TargetIsDomain() && c.Outbound->ResolvedIPs.empty();
}

boost::asio::awaitable<const Rule*> Router::FirstMatch(Context& c) {
  // Plain loops rather than a coroutine per rule: most calls never suspend and should not pay
  // for a frame per rule.
  for (const Rule& r : rules_) {
    bool holds = true;
    for (const auto& cond : r.Condition.Conditions()) {
      // Checked per condition, so a rule that already failed on an earlier condition breaks out
      // without causing a DNS query.
      if (cond->NeedsTargetIPs() && NeedsLookup(c)) co_await ResolveTarget(c);
      if (!cond->Apply(c)) {
        holds = false;
        break;
      }
    }
    if (holds) co_return &r;
  }
  co_return nullptr;
}

boost::asio::awaitable<const Rule*> Router::pickRouteInternal(Context& c) {
  // Setting the client before the first pass lets any IP condition reached there resolve the
  // domain. IpIfNonMatch sets it only after a pass without a match.
  if (domainStrategy == proto::Config::IpOnDemand) c.dnsClient = dns_.get();
  if (const Rule* r = co_await FirstMatch(c)) co_return r;
  if (domainStrategy != proto::Config::IpIfNonMatch || !c.TargetIsDomain()) co_return nullptr;
  // Second pass: now the IP conditions may resolve the domain.
  c.dnsClient = dns_.get();
  co_return co_await FirstMatch(c);
}

boost::asio::awaitable<corvane::Result<std::string>> Router::PickRoute(Context& c) {
  const Rule* r = co_await pickRouteInternal(c);
  if (r == nullptr) co_return corvane::Fail(common::ErrNoClue());
  if (r->balancer) co_return r->balancer->PickOutbound();
  co_return r->Tag;
}

boost::asio::awaitable<corvane::Result<std::string>> Router::PickRoute(ctx::Context flow) {
  Context c;
  c.Inbound = common::session::InboundFromContext(flow);
  c.Outbound = common::session::OutboundFromContext(flow);
  c.Content = common::session::ContentFromContext(flow);
  // Moved last, because the three reads above still need the flow.
  c.Flow = std::move(flow);
  co_return co_await PickRoute(c);
}

}  // namespace ondrix::app::router

namespace ondrix::app::router {
namespace {

// The router is built once the DNS client and the outbound manager exist.
corvane::Result<common::ObjectPtr> NewRouter(const ctx::Context& c, const proto::Config& config) {
  auto router = std::make_shared<Router>();
  // The callback can run after NewRouter has returned, so it holds its own copy of the
  // configuration and a share of the router.
  auto copy = std::make_shared<proto::Config>(config);
  auto r = RequireFeatures(c,
                           [router, copy](std::shared_ptr<features::dns::Client> dns,
                                          std::shared_ptr<features::outbound::Manager> ohm) -> corvane::Result<void> {
                             // The manager outlives the router: both are features of one instance.
                             return router->Init(*copy, std::move(dns), ohm.get());
                           });
  if (!r) return corvane::Fail(r.take_error());
  return common::ObjectPtr(router);
}

}  // namespace
}  // namespace ondrix::app::router

// Registers the creator at start; the library's link option keeps this object in every binary.
extern "C" const int ondrix_app_router_anchor =
    ondrix::common::RegisterConfigAtStart<ondrix::core::app::router::Config>(&ondrix::app::router::NewRouter);
