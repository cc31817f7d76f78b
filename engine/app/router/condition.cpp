/*
 * Turns a routing rule into a chain of conditions and tests a flow's records against them.
 * BuildCondition looks at the rule's fields in a fixed order and adds one matcher for each kind
 * that is set; a bad domain, address range or expression stops the build with an error. The
 * matchers hold data prepared at build time, and Apply reads the inbound, outbound and content
 * records, answering false when the one it needs is absent. Conditions on target IPs see a
 * domain's addresses only after the caller has filled ResolvedIPs. Run-time lookup and evaluation
 * errors are logged and count as no match.
 */
#include "engine/app/router/condition.h"

#include <algorithm>
#include <any>

#include "engine/app/router/errors.h"
#include "engine/app/router/wildcard.h"

namespace ondrix::app::router {
namespace {

namespace proto = core::app::router;
namespace strmatcher = common::strmatcher;

// Dropping empty entries matters most for prefixes, since every string starts with "". A list
// holding nothing but empty strings still yields a matcher, and that matcher accepts no flow.
std::vector<std::string> NonEmpty(const google::protobuf::RepeatedPtrField<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

// A number outside the four known kinds becomes an error carrying that number, so one such entry
// fails the whole rule.
corvane::Result<strmatcher::Type> MatcherTypeOf(proto::Domain::Type t) {
  switch (t) {
    case proto::Domain::Plain: return strmatcher::Type::Substr;
    case proto::Domain::Regex: return strmatcher::Type::Regex;
    case proto::Domain::Domain_: return strmatcher::Type::Domain;
    case proto::Domain::Full: return strmatcher::Type::Full;
    default: break;
  }
  return corvane::Fail(newError("unsupported domain type", static_cast<int>(t)));
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void LogFor(const Context& c, const common::errors::Error& e) {
  e.WriteToLog({common::session::ExportIDToError(c.Flow)});
}

}  // namespace

// An invalid target or a missing address gives an empty list, and so does a domain whose
// ResolvedIPs are still empty; the IP conditions then fail. TargetValid must come first because it
// guards the Outbound pointer.
std::vector<common::net::Address> GetTargetIPs(const Context& c) {
  if (!c.TargetValid() || !c.Outbound->Target.address) return {};
  const common::net::Address& a = *c.Outbound->Target.address;
  if (a.IsIP()) return {a};
  return c.Outbound->ResolvedIPs;
}

// A source that is a domain gives an empty list: unlike the target, it has no resolved addresses
// to fall back on.
std::vector<common::net::Address> getIPsFromSource(const Context& c) {
  if (!c.Inbound || !c.Inbound->Source.IsValid() || !c.Inbound->Source.address) return {};
  if (!c.Inbound->Source.address->IsIP()) return {};
  return {*c.Inbound->Source.address};
}

// Entries are alternatives within one group, and the first bad one abandons the build. Build runs
// once, after the last Add and before any Match.
corvane::Result<std::unique_ptr<DomainMatcher>> DomainMatcher::New(
    const google::protobuf::RepeatedPtrField<proto::Domain>& domains) {
  auto out = std::make_unique<DomainMatcher>();
  for (const proto::Domain& d : domains) {
    CORVANE_TRY(type, MatcherTypeOf(d.type()));
    auto m = strmatcher::New(type, d.value());
    if (!m) return corvane::Fail(newError("failed to create domain matcher").Base(m.take_error()));
    out->group_.Add(std::move(m).value());
  }
  out->group_.Build();
  return out;
}

// An IP target never matches here, even if its text would fit a pattern. Match returns a number,
// and zero means that no pattern hit.
bool DomainMatcher::Apply(Context& c) const {
  if (!c.TargetIsDomain()) return false;
  return group_.Match(c.Outbound->Target.address->Domain()) > 0;
}

corvane::Result<std::unique_ptr<MultiGeoIPMatcher>> MultiGeoIPMatcher::New(
    const google::protobuf::RepeatedPtrField<proto::GeoIP>& geoips, IPSource from) {
  auto out = std::make_unique<MultiGeoIPMatcher>();
  out->from_ = from;
  for (const proto::GeoIP& g : geoips) {
    CORVANE_TRY(m, globalGeoIPContainer().Add(g));
    out->matchers_.push_back(std::move(m));
  }
  return out;
}

// One hit between any address and any matcher is enough. With an empty address list the loops do
// not run and the answer is false.
bool MultiGeoIPMatcher::Apply(Context& c) const {
  const auto ips = from_ == IPSource::Target ? GetTargetIPs(c) : getIPsFromSource(c);
  for (const auto& ip : ips) {
    for (const auto& m : matchers_) {
      if (m->Match(ip.IP())) return true;
    }
  }
  return false;
}

// Addresses are tried in order. A failed lookup ends the test as no match without trying the later
// ones, while a hit on an earlier address has already returned true. An address with no country
// code is passed over.
bool CustomGeoIPMatcher::Apply(Context& c) const {
  for (const auto& ip : GetTargetIPs(c)) {
    auto code = db_->LookupCountry(ip.IP());
    if (!code) {
      LogFor(c, newError("failed to lookup GeoIP").Base(code.take_error()));
      return false;
    }
    if (!code->empty() && Contains(geoipCodes, *code)) return true;
  }
  return false;
}

bool PortMatcher::Apply(Context& c) const { return c.TargetValid() && ports_.Contains(c.Outbound->Target.port); }

NetworkMatcher::NetworkMatcher(const std::vector<common::net::Network>& networks) {
  for (auto n : networks) {
    const auto i = static_cast<int32_t>(n);
    // The network's number is the index into list_, so the bounds check keeps an unlisted enum
    // value from writing outside the eight slots. Apply repeats it before reading.
    if (i >= 0 && i < 8) list_[i] = true;
  }
}

bool NetworkMatcher::Apply(Context& c) const {
  if (!c.TargetValid()) return false;
  const auto i = static_cast<int32_t>(c.Outbound->Target.network);
  return i >= 0 && i < 8 && list_[i];
}

UserMatcher::UserMatcher(const google::protobuf::RepeatedPtrField<std::string>& users) : user_(NonEmpty(users)) {}

bool UserMatcher::Apply(Context& c) const {
  // An empty e-mail cannot match, because NonEmpty removed empty entries from user_.
  return c.Inbound && c.Inbound->User && Contains(user_, c.Inbound->User->Email);
}

InboundTagMatcher::InboundTagMatcher(const google::protobuf::RepeatedPtrField<std::string>& tags)
    : tags_(NonEmpty(tags)) {}

bool InboundTagMatcher::Apply(Context& c) const {
  return c.Inbound && !c.Inbound->Tag.empty() && Contains(tags_, c.Inbound->Tag);
}

ProtocolMatcher::ProtocolMatcher(const google::protobuf::RepeatedPtrField<std::string>& protocols)
    : protocols_(NonEmpty(protocols)) {}

bool ProtocolMatcher::Apply(Context& c) const {
  if (!c.Content || c.Content->Protocol.empty()) return false;
  for (const auto& p : protocols_) {
    // Configured values are prefixes of the sniffed name: "http" accepts "http/1.1", but "http1"
    // does not accept "http2".
    if (c.Content->Protocol.starts_with(p)) return true;
  }
  return false;
}

ApplicationMatcher::ApplicationMatcher(const google::protobuf::RepeatedPtrField<std::string>& patterns)
    : patterns_(NonEmpty(patterns)) {}

bool ApplicationMatcher::Apply(Context& c) const {
  if (!c.Content) return false;
  for (const auto& pattern : patterns_) {
    for (const auto& name : c.Content->Application) {
      // The name is the text and the configured entry the pattern; any pattern matching any listed
      // name suffices.
      if (WildcardPatternMatch(name, pattern)) return true;
    }
  }
  return false;
}

corvane::Result<std::unique_ptr<AttributeMatcher>> AttributeMatcher::New(const std::string& expression) {
  namespace starlark = common::starlark;
  // The expression becomes the value of a global that Match reads back. The parentheses let it
  // continue over line breaks, and the 11 characters before it shift reported columns: its first
  // character is column 12.
  auto file = starlark::Parse("attr.star", "satisfied=(" + expression + ")");
  if (!file) return corvane::Fail(newError("attr rule").Base(file.take_error()));
  // attrs is the one name the host supplies, so any other unknown name is rejected when the rule
  // is built rather than when a flow arrives.
  auto program = starlark::FileProgram(std::move(file).value(), [](std::string_view name) { return name == "attrs"; });
  if (!program) return corvane::Fail(program.take_error());
  auto out = std::make_unique<AttributeMatcher>();
  out->program_ = std::move(program).value();
  return out;
}

corvane::Result<bool> AttributeMatcher::Match(const std::unordered_map<std::string, std::any>* attributes) const {
  namespace starlark = common::starlark;
  std::vector<std::pair<starlark::Value, starlark::Value>> entries;
  if (attributes) {
    entries.reserve(attributes->size());
    for (const auto& [key, value] : *attributes) {
      // The pointer form of any_cast gives null for another type instead of throwing, so
      // non-string attributes are left out and look missing to the expression.
      if (const auto* s = std::any_cast<std::string>(&value)) {
        entries.emplace_back(starlark::String(key), starlark::String(*s));
      }
    }
  }
  starlark::Thread thread("matcher");
  const std::pair<std::string_view, starlark::Value> predeclared[] = {{"attrs", starlark::Dict(std::move(entries))}};
  CORVANE_TRY(satisfied, program_->InitGlobal(thread, predeclared, "satisfied"));
  // The result need not be a boolean: Starlark truth applies, so an empty string or 0 counts as
  // false.
  return satisfied && starlark::Truth(*satisfied);
}

bool AttributeMatcher::Apply(Context& c) const {
  if (!c.Content) return false;
  // A missing attribute table is passed on as null and evaluated as an empty dict, so an
  // expression can still hold without attributes.
  auto r = Match(c.Content->Attributes());
  if (!r) {
    LogFor(c, newError("attr matcher").Base(r.take_error()));
    return false;
  }
  return *r;
}

// The order of the Add calls is the order of evaluation. Domain, user, tag, port and network come
// before the target IP conditions, so a flow they reject never needs its domain resolved.
corvane::Result<ConditionChan> BuildCondition(const proto::RoutingRule& rule, GeoIPDatabase* db) {
  ConditionChan chan;
  if (rule.domain_size() > 0) {
    auto m = DomainMatcher::New(rule.domain());
    if (!m) return corvane::Fail(newError("failed to build domain condition").Base(m.take_error()));
    chan.Add(std::move(m).value());
  }
  if (rule.user_email_size() > 0) chan.Add(std::make_unique<UserMatcher>(rule.user_email()));
  if (rule.inbound_tag_size() > 0) chan.Add(std::make_unique<InboundTagMatcher>(rule.inbound_tag()));
  // Presence decides, not content: once port_list is set, port_range is ignored. A lone range is
  // wrapped in a list so that both take the same path.
  if (rule.has_port_list()) {
    chan.Add(std::make_unique<PortMatcher>(common::net::PortListFromProto(rule.port_list())));
  } else if (rule.has_port_range()) {
    core::common::net::PortList one;
    *one.add_range() = rule.port_range();
    chan.Add(std::make_unique<PortMatcher>(common::net::PortListFromProto(one)));
  }
  if (rule.networks_size() > 0 || (rule.has_network_list() && rule.network_list().network_size() > 0)) {
    std::vector<common::net::Network> nets;
    const auto& src = rule.networks_size() > 0 ? rule.networks() : rule.network_list().network();
    for (int n : src) nets.push_back(static_cast<common::net::Network>(n));
    chan.Add(std::make_unique<NetworkMatcher>(nets));
  }
  // Groups win over bare CIDRs, which are used only when no group is given and are then wrapped in
  // a single GeoIP. With neither, nothing is added and the call succeeds.
  auto add_geoip = [&](const google::protobuf::RepeatedPtrField<proto::GeoIP>& groups,
                       const google::protobuf::RepeatedPtrField<proto::CIDR>& cidrs,
                       IPSource from) -> corvane::Result<void> {
    if (groups.size() > 0) {
      CORVANE_TRY(m, MultiGeoIPMatcher::New(groups, from));
      chan.Add(std::move(m));
    } else if (cidrs.size() > 0) {
      google::protobuf::RepeatedPtrField<proto::GeoIP> one;
      *one.Add()->mutable_cidr() = cidrs;
      CORVANE_TRY(m, MultiGeoIPMatcher::New(one, from));
      chan.Add(std::move(m));
    }
    return corvane::Ok();
  };
  if (auto r = add_geoip(rule.geoip(), rule.cidr(), IPSource::Target); !r) return corvane::Fail(r.take_error());
  if (auto r = add_geoip(rule.source_geoip(), rule.source_cidr(), IPSource::Source); !r) {
    return corvane::Fail(r.take_error());
  }
  if (rule.custom_geoip_size() > 0) {
    chan.Add(std::make_unique<CustomGeoIPMatcher>(
        std::vector<std::string>(rule.custom_geoip().begin(), rule.custom_geoip().end()), db ? db : &geoipDB()));
  }
  if (rule.protocol_size() > 0) chan.Add(std::make_unique<ProtocolMatcher>(rule.protocol()));
  if (!rule.attributes().empty()) {
    CORVANE_TRY(m, AttributeMatcher::New(rule.attributes()));
    chan.Add(std::move(m));
  }
  if (rule.application_size() > 0) chan.Add(std::make_unique<ApplicationMatcher>(rule.application()));
  // An empty chain would hold for every flow, so a rule that sets only, say, a balancing tag is
  // refused, at warning severity.
  if (chan.Len() == 0) return corvane::Fail(newError("this rule has no effective fields").AtWarning());
  return chan;
}

}  // namespace ondrix::app::router
