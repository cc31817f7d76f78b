// The conditions of routing rules and the routing context they read.
//
// Conditions are built once from a rule and never change; Apply reads the flow's records and
// may only write the outbound record's ResolvedIPs (through the router, never here). Apply never
// blocks and never suspends: a condition that tests target IPs says so (NeedsTargetIPs) and the
// router resolves the domain before asking it, so that the resolution happens exactly when such
// a condition is reached.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result/result.h"
#include "engine/app/router/config.pb.h"
#include "engine/app/router/geoip_db.h"
#include "engine/app/router/geoip_matcher.h"
#include "engine/common/ctx/context.h"
#include "engine/common/net/port.h"
#include "engine/common/session/session.h"
#include "engine/common/starlark/starlark.h"
#include "engine/common/strmatcher/strmatcher.h"
#include "engine/features/dns/client.h"

namespace ondrix::app::router {

namespace session = common::session;

// One per PickRoute call.
struct Context {
  ctx::Context Flow;  // the flow's session context, for log lines
  std::shared_ptr<session::Inbound> Inbound;
  std::shared_ptr<session::Outbound> Outbound;
  std::shared_ptr<session::Content> Content;
  features::dns::Client* dnsClient = nullptr;  // set only when the strategy allows resolving
  bool lookupTried = false;                    // one resolution per flow, even when it fails

  // The outbound is present and its target's network known.
  bool TargetValid() const { return Outbound && Outbound->Target.IsValid(); }
  bool TargetIsDomain() const {
    return TargetValid() && Outbound->Target.address && Outbound->Target.address->IsDomain();
  }
};

// The target's IP, or the IPs already resolved for its domain.
std::vector<common::net::Address> GetTargetIPs(const Context& c);
std::vector<common::net::Address> getIPsFromSource(const Context& c);

class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool Apply(Context& c) const = 0;
  // True when Apply tests the target's IPs, so a domain target may need resolving first.
  virtual bool NeedsTargetIPs() const { return false; }
};

// All must hold, tried in order.
class ConditionChan {
 public:
  void Add(std::unique_ptr<Condition> c) { conditions_.push_back(std::move(c)); }
  size_t Len() const { return conditions_.size(); }
  const std::vector<std::unique_ptr<Condition>>& Conditions() const { return conditions_; }

 private:
  std::vector<std::unique_ptr<Condition>> conditions_;
};

class DomainMatcher final : public Condition {
 public:
  // "failed to create domain matcher" or "unsupported domain type <n>" for a bad entry.
  static corvane::Result<std::unique_ptr<DomainMatcher>> New(
      const google::protobuf::RepeatedPtrField<core::app::router::Domain>& domains);
  bool Apply(Context& c) const override;
  const common::strmatcher::MatcherGroup& Group() const { return group_; }

 private:
  common::strmatcher::MatcherGroup group_;
};

enum class IPSource { Source, Target };

class MultiGeoIPMatcher final : public Condition {
 public:
  static corvane::Result<std::unique_ptr<MultiGeoIPMatcher>> New(
      const google::protobuf::RepeatedPtrField<core::app::router::GeoIP>& geoips, IPSource from);
  bool Apply(Context& c) const override;
  bool NeedsTargetIPs() const override { return from_ == IPSource::Target; }

 private:
  std::vector<std::shared_ptr<const GeoIPMatcher>> matchers_;
  IPSource from_ = IPSource::Target;
};

class CustomGeoIPMatcher final : public Condition {
 public:
  CustomGeoIPMatcher(std::vector<std::string> codes, GeoIPDatabase* db) : geoipCodes(std::move(codes)), db_(db) {}
  bool Apply(Context& c) const override;
  bool NeedsTargetIPs() const override { return true; }

 private:
  std::vector<std::string> geoipCodes;
  GeoIPDatabase* db_;
};

class PortMatcher final : public Condition {
 public:
  explicit PortMatcher(common::net::PortList ports) : ports_(std::move(ports)) {}
  bool Apply(Context& c) const override;

 private:
  common::net::PortList ports_;
};

class NetworkMatcher final : public Condition {
 public:
  explicit NetworkMatcher(const std::vector<common::net::Network>& networks);
  bool Apply(Context& c) const override;

 private:
  bool list_[8] = {};
};

// The string-list conditions: user e-mail, inbound tag, protocol prefix, application pattern.
// Empty strings of the configuration are dropped.
class UserMatcher final : public Condition {
 public:
  explicit UserMatcher(const google::protobuf::RepeatedPtrField<std::string>& users);
  bool Apply(Context& c) const override;

 private:
  std::vector<std::string> user_;
};

class InboundTagMatcher final : public Condition {
 public:
  explicit InboundTagMatcher(const google::protobuf::RepeatedPtrField<std::string>& tags);
  bool Apply(Context& c) const override;

 private:
  std::vector<std::string> tags_;
};

class ProtocolMatcher final : public Condition {
 public:
  explicit ProtocolMatcher(const google::protobuf::RepeatedPtrField<std::string>& protocols);
  bool Apply(Context& c) const override;

 private:
  std::vector<std::string> protocols_;
};

class ApplicationMatcher final : public Condition {
 public:
  explicit ApplicationMatcher(const google::protobuf::RepeatedPtrField<std::string>& patterns);
  bool Apply(Context& c) const override;

 private:
  std::vector<std::string> patterns_;
};

class AttributeMatcher final : public Condition {
 public:
  // "attr rule" wrapping a syntax error; a compile error (an undefined name) as it is.
  static corvane::Result<std::unique_ptr<AttributeMatcher>> New(const std::string& expression);
  bool Apply(Context& c) const override;
  // The evaluation itself, for a table of attributes; a run-time error is returned.
  corvane::Result<bool> Match(const std::unordered_map<std::string, std::any>* attributes) const;

 private:
  std::shared_ptr<const common::starlark::Program> program_;
};

// The conditions of one rule, in their fixed order; "this rule has no effective fields" when
// none applies. `db` serves the country conditions (the process-wide database by default).
corvane::Result<ConditionChan> BuildCondition(const core::app::router::RoutingRule& rule, GeoIPDatabase* db = nullptr);

}  // namespace ondrix::app::router
