// The "routing" section: rules, balancers and the domain strategy of the router, with the
// domain and IP lists that rules name by reference to asset files.
#include <charconv>

#include "engine/infra/conf/builders.h"

namespace ondrix::infra::conf {
namespace {

namespace net = common::net;

// Asset name passed to the reader for "geosite:" entries and "chinasites" rules; an "ext:" entry
// brings its own file name instead.
constexpr std::string_view kGeositeFile = "geosite.dat";

// Private, loopback, link-local, shared and documentation ranges of both families.
constexpr std::string_view kLocalIPs[] = {
    "0.0.0.0/8",       "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",    "169.254.0.0/16",
    "172.16.0.0/12",   "192.0.0.0/24",   "192.0.2.0/24",  "192.168.0.0/16", "198.18.0.0/15",
    "198.51.100.0/24", "203.0.113.0/24", "::1/128",       "fc00::/7",       "fe80::/10",
};

// Any widely reachable web server that answers TLS on port 443 does as the probe's target.
constexpr std::string_view kDefaultProbeTarget = "tls:www.apple.com:443";
// The second CRLF is the blank line that ends the request head; without it an HTTP server would go
// on waiting for more header lines.
constexpr std::string_view kDefaultProbeContent = "HEAD / HTTP/1.1\r\n\r\n";

// "file:code" after an "ext:" prefix, split in exactly two.
bool SplitExternal(std::string_view rest, std::string* file, std::string* code) {
  auto parts = Split(rest, ':');
  // The outputs are written only after this check, so on false they keep what they held.
  // "my.dat:cn:x" has three parts and is refused.
  if (parts.size() != 2) return false;
  *file = parts[0];
  *code = parts[1];
  return true;
}

// Reads the whole asset through the injected reader and puts the file name in front of the
// reader's own error. Nothing is cached here, so each list entry that names a file reads it again.
Result<std::string> OpenAsset(std::string_view file, const AssetReader& assets) {
  auto bytes = assets(file);
  if (!bytes) return corvane::Fail(newError("failed to open file: ", file).Base(bytes.take_error()));
  return std::move(*bytes);
}

Result<router::CIDR> ParseIP(std::string_view entry) {
  size_t slash = entry.find('/');
  // Without a slash the position is npos, and substr then takes the entire entry.
  net::Address addr = net::ParseAddress(entry.substr(0, slash));
  if (addr.IsDomain()) return corvane::Fail(newError("unsupported address for router: ", entry));
  uint32_t max = addr.IsIPv4() ? 32 : 128;
  // An entry without a mask covers the single address: 32 for IPv4, 128 for IPv6.
  uint32_t prefix = max;
  if (slash != std::string_view::npos) {
    std::string_view text = entry.substr(slash + 1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), prefix);
    // The number must use up all of the text. "24x" stops at the x and is refused, and so is "-1",
    // since from_chars takes no minus sign for an unsigned target.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return corvane::Fail(newError("invalid network mask for router: ", text)
                               .Base(corvane::Error("strconv: parsing \"" + std::string(text) + "\": invalid syntax")));
    }
    // The limit depends on the family: 33 fails for an IPv4 address but is a valid IPv6 prefix.
    if (prefix > max) return corvane::Fail(newError("invalid network mask for router: ", prefix));
  }
  router::CIDR cidr;
  auto ip = addr.IP();
  cidr.set_ip(std::string(reinterpret_cast<const char*>(ip.data()), ip.size()));
  cidr.set_prefix(prefix);
  return cidr;
}

// Parses the entire list file and copies out the ranges of one country. The caller must pass the
// code in the case the file uses, as ToCidrList does with Upper.
Result<std::vector<router::CIDR>> LoadIP(std::string_view file, std::string_view code, const AssetReader& assets) {
  CORVANE_TRY(bytes, OpenAsset(file, assets));
  router::GeoIPList list;
  if (!list.ParseFromString(bytes)) return corvane::Fail("proto: " + std::string(file) + " is not a GeoIPList");
  for (const auto& entry : list.entry()) {
    // The comparison is exact and the first matching entry wins; a later entry with the same code
    // is not merged in.
    if (entry.country_code() == code) return std::vector<router::CIDR>(entry.cidr().begin(), entry.cidr().end());
  }
  return corvane::Fail(newError("country not found: ", code));
}

// Splits an address list by how far it is resolved: groups hold actual ranges, while codes hold
// country names that are passed on without being looked up here.
struct IPConditions {
  std::vector<router::GeoIP> groups;
  std::vector<std::string> codes;
};

// Sorts each entry into one of four kinds: private ranges, a country code, a list from an external
// file, or a literal address. One bad entry fails the whole list.
Result<IPConditions> ToCidrList(const std::vector<std::string>& entries, const AssetReader& assets) {
  IPConditions out;
  router::GeoIP plain;
  for (const auto& entry : entries) {
    // This test must come before the "geoip:" one, or "geoip:private" would be passed on as a
    // country code named PRIVATE. It ignores case, unlike the tests below it.
    if (Lower(entry).starts_with("geoip:private")) {
      for (auto range : kLocalIPs) {
        // The result is used unchecked, which holds only as long as each range in kLocalIPs
        // parses. A range added to that table must be well formed.
        auto cidr = ParseIP(range);
        *plain.add_cidr() = std::move(*cidr);
      }
    } else if (entry.starts_with("geoip:")) {
      // Six is the length of "geoip:", so "geoip:cn" yields "CN".
      out.codes.push_back(Upper(std::string_view(entry).substr(6)));
    } else if (entry.starts_with("ext:")) {
      std::string file, code;
      if (!SplitExternal(std::string_view(entry).substr(4), &file, &code)) {
        return corvane::Fail(newError("invalid external resource: ", entry));
      }
      // Only the lookup uses upper case; the error below shows the code as the user wrote it.
      auto cidrs = LoadIP(file, Upper(code), assets);
      if (!cidrs) {
        return corvane::Fail(newError("failed to load IPs: ", code, " from ", file).Base(cidrs.take_error()));
      }
      router::GeoIP group;
      // Names the group after both file and code, so the same code from two files stays distinct:
      // "ext:my.dat:cn" becomes "MY.DAT_CN".
      group.set_country_code(Upper(file + "_" + code));
      for (auto& c : *cidrs) *group.add_cidr() = std::move(c);
      out.groups.push_back(std::move(group));
    } else {
      auto cidr = ParseIP(entry);
      if (!cidr) return corvane::Fail(newError("invalid IP: ", entry).Base(cidr.take_error()));
      *plain.add_cidr() = std::move(*cidr);
    }
  }
  // Literal and private ranges share one group without a country code, placed after the external
  // ones. It is left out when empty, so an empty list yields no groups at all.
  if (plain.cidr_size() > 0) out.groups.push_back(std::move(plain));
  return out;
}

// Builds a rule from its target and its optional conditions. The tags come from ParseRule, which
// has already read them; the first condition that fails to parse abandons the rule.
Result<router::RoutingRule> ParseFieldRule(const Object& rule, const std::string& outbound_tag,
                                           const std::string& balancer_tag, const AssetReader& assets) {
  router::RoutingRule r;
  // When both tags are given the outbound tag wins and balancerTag is not stored.
  if (!outbound_tag.empty()) {
    r.set_tag(outbound_tag);
  } else if (!balancer_tag.empty()) {
    r.set_balancing_tag(balancer_tag);
  } else {
    return corvane::Fail(newError("neither outboundTag nor balancerTag is specified in routing rule"));
  }

  CORVANE_TRY(domains, StringListOf(rule, "domain"));
  // One entry may expand to many domains, as a "geosite:" reference does; all of them end up in
  // the rule's single domain list.
  for (const auto& entry : domains) {
    auto parsed = ParseDomainRule(entry, assets);
    if (!parsed) return corvane::Fail(newError("failed to parse domain rule: ", entry).Base(parsed.take_error()));
    for (auto& d : *parsed) *r.add_domain() = std::move(d);
  }

  // Ranges and country codes may both land on this rule; BuildRouter later splits such a rule in
  // two.
  if (rule.Get("ip")) {
    CORVANE_TRY(ips, StringListOf(rule, "ip"));
    CORVANE_TRY(cond, ToCidrList(ips, assets));
    for (auto& g : cond.groups) *r.add_geoip() = std::move(g);
    for (auto& c : cond.codes) r.add_custom_geoip(std::move(c));
  }

  if (const Value* port = rule.Get("port")) {
    CORVANE_TRY(list, PortListOf(*port));
    *r.mutable_port_list() = std::move(list);
  }
  if (const Value* network = rule.Get("network")) {
    CORVANE_TRY(networks, NetworkList(*network));
    for (auto n : networks) r.add_networks(n);
  }

  if (rule.Get("source")) {
    CORVANE_TRY(sources, StringListOf(rule, "source"));
    // Source addresses are never looked up in the country database: codes are dropped.
    CORVANE_TRY(cond, ToCidrList(sources, assets));
    // Literal addresses, "geoip:private" and "ext:" lists all arrive as groups, so these are what
    // a source condition can hold.
    for (auto& g : cond.groups) *r.add_source_geoip() = std::move(g);
  }

  CORVANE_TRY(users, StringListOf(rule, "user"));
  for (auto& u : users) r.add_user_email(std::move(u));
  CORVANE_TRY(inbound_tags, StringListOf(rule, "inboundTag"));
  for (auto& t : inbound_tags) r.add_inbound_tag(std::move(t));
  CORVANE_TRY(protocols, StringListOf(rule, "protocol"));
  for (auto& p : protocols) r.add_protocol(std::move(p));
  CORVANE_TRY(apps, StringListOf(rule, "app"));
  for (auto& a : apps) r.add_application(std::move(a));
  CORVANE_TRY(attrs, rule.String("attrs"));
  // An empty "attrs" string counts as absent and leaves the field unset.
  if (attrs && !attrs->empty()) r.set_attributes(*attrs);
  return r;
}

// Reads the type and the two tags first, then builds the rule in the way its type asks for.
Result<router::RoutingRule> ParseRule(const Value& raw, const AssetReader& assets) {
  // Running these steps in a lambda called on the spot lets each of them return early, while one
  // place below wraps whichever error comes out.
  auto header = [&]() -> Result<std::array<std::string, 3>> {
    CORVANE_TRY(rule, Object::From(raw, "rule"));
    CORVANE_TRY(type, rule.String("type"));
    CORVANE_TRY(outbound, rule.String("outboundTag"));
    CORVANE_TRY(balancer, rule.String("balancerTag"));
    return std::array<std::string, 3>{type.value_or(""), outbound.value_or(""), balancer.value_or("")};
  }();
  if (!header) {
    auto e = newError("invalid router rule").Base(header.take_error());
    // A "chinasites" rule reads nothing but its tag, so a fault there is a broken document.
    if (const Value* type = raw.is_object() ? Object::From(raw, "rule")->Get("type") : nullptr;
        type && type->is_string() && type->text() == "chinasites") {
      e.AtError();
    }
    return corvane::Fail(e);
  }
  const auto& [type, outbound_tag, balancer_tag] = *header;
  // The same conversion already succeeded inside the header lambda, so it is dereferenced without
  // a check.
  Object rule = *Object::From(raw, "rule");

  // A rule with no type, or an empty one, is treated as a field rule.
  if (type == "field" || type.empty()) {
    auto r = ParseFieldRule(rule, outbound_tag, balancer_tag, assets);
    if (!r) return corvane::Fail(newError("invalid field rule").Base(r.take_error()));
    return r;
  }
  // Reads nothing beyond the outbound tag; the only condition is the country code, left unresolved
  // like the codes from ToCidrList.
  if (type == "chinaip") {
    router::RoutingRule r;
    r.set_tag(outbound_tag);
    r.add_custom_geoip("CN");
    return r;
  }
  if (type == "chinasites") {
    // "CN" carries no "@" attribute, so no domain of that site is filtered out.
    auto domains = LoadGeositeWithAttr(kGeositeFile, "CN", assets);
    if (!domains) {
      return corvane::Fail(
          newError("invalid chinasites rule").Base(newError("failed to load geosite:cn.").Base(domains.take_error())));
    }
    router::RoutingRule r;
    r.set_tag(outbound_tag);
    for (auto& d : *domains) *r.add_domain() = std::move(d);
    return r;
  }
  // Type names are compared exactly, so "Field" ends here as well.
  return corvane::Fail(newError("unknown router rule type: ", type));
}

// Tag and selector are required; every other setting has a fallback.
Result<router::BalancingRule> ParseBalancer(const Value& raw) {
  CORVANE_TRY(b, Object::From(raw, "balancers"));
  router::BalancingRule r;
  CORVANE_TRY(tag, b.String("tag"));
  if (!tag || tag->empty()) return corvane::Fail(newError("empty balancer tag"));
  r.set_tag(*tag);
  CORVANE_TRY(selector, StringListOf(b, "selector"));
  if (selector.empty()) return corvane::Fail(newError("empty selector list"));
  for (auto& s : selector) r.add_outbound_selector(std::move(s));
  CORVANE_TRY(strategy, b.String("strategy"));
  // A missing strategy compares unequal to "latency", so it gives Random, as does any other
  // spelling, "Latency" included.
  r.set_balancing_strategy(strategy == "latency" ? router::BalancingRule::Latency : router::BalancingRule::Random);

  // Ties a JSON key to its fallback and setter, so the loop below needs no code of its own per
  // option.
  struct Number {
    std::string_view key;
    uint32_t fallback;
    void (router::BalancingRule::*set)(uint32_t);
  };
  const Number numbers[] = {
      {"totalMeasures", 3, &router::BalancingRule::set_total_measures},
      {"interval", 120, &router::BalancingRule::set_interval},
      {"delay", 1, &router::BalancingRule::set_delay},
      {"timeout", 5, &router::BalancingRule::set_timeout},
      {"tolerance", 300, &router::BalancingRule::set_tolerance},
  };
  // Zero means the same as absent: "interval": 0 is stored as 120, while "interval": 10 stays 10.
  for (const auto& n : numbers) {
    CORVANE_TRY(v, b.Uint32(n.key));
    (r.*n.set)(v && *v != 0 ? *v : n.fallback);
  }
  CORVANE_TRY(target, b.String("probeTarget"));
  // An empty string also takes the default, so a document cannot ask for an empty probe target.
  r.set_probe_target(target && !target->empty() ? *target : std::string(kDefaultProbeTarget));
  CORVANE_TRY(content, b.String("probeContent"));
  r.set_probe_content(content && !content->empty() ? *content : std::string(kDefaultProbeContent));
  return r;
}

// Ignores case, so "IPIfNonMatch" is recognised. Unknown or empty text falls back to AsIs without
// an error.
router::Config::DomainStrategy DomainStrategyOf(std::string_view name) {
  std::string s = Lower(name);
  if (s == "alwaysip") return router::Config::UseIp;
  if (s == "ipifnonmatch") return router::Config::IpIfNonMatch;
  if (s == "ipondemand") return router::Config::IpOnDemand;
  return router::Config::AsIs;
}

}  // namespace

// Loads the domains of one site, optionally narrowed by attributes. "cn@ads@x" means site CN,
// keeping only domains that carry both the "ads" and the "x" attribute.
Result<std::vector<router::Domain>> LoadGeositeWithAttr(std::string_view file, std::string_view code_text,
                                                        const AssetReader& assets) {
  if (code_text.empty()) return corvane::Fail(newError("empty site"));
  auto parts = Split(code_text, '@');
  std::string code = Upper(parts[0]);
  std::vector<std::string> attrs;
  // ParseDomainRule upper-cases the whole text of a "geosite:" entry, so "cn@ads" arrives as
  // "CN@ADS". Lower-casing restores the attribute, which is then compared exactly with the keys in
  // the file.
  for (size_t i = 1; i < parts.size(); ++i) attrs.push_back(Lower(parts[i]));

  CORVANE_TRY(bytes, OpenAsset(file, assets));
  router::GeoSiteList list;
  if (!list.ParseFromString(bytes)) return corvane::Fail("proto: " + std::string(file) + " is not a GeoSiteList");
  // Points into list, so it stays valid only while list is alive and unchanged.
  const router::GeoSite* site = nullptr;
  for (const auto& entry : list.entry()) {
    if (entry.country_code() == code) {
      site = &entry;
      break;
    }
  }
  if (!site) return corvane::Fail(newError("country not found: ", code));

  std::vector<router::Domain> out;
  for (const auto& d : site->domain()) {
    // Starts true, so without wanted attributes each domain passes. With "ads" and "x" wanted, a
    // domain that has only "ads" turns false on the second round. Only the attribute's key counts,
    // not its value.
    bool keep = true;
    for (const auto& want : attrs) {
      bool has = false;
      for (const auto& a : d.attribute()) has = has || a.key() == want;
      keep = keep && has;
    }
    if (keep) out.push_back(d);
  }
  return out;
}

// Turns one entry into domains: a file reference gives as many as the file holds, and any other
// text gives exactly one.
Result<std::vector<router::Domain>> ParseDomainRule(std::string_view entry, const AssetReader& assets) {
  std::vector<router::Domain> out;
  if (entry.starts_with("geosite:")) {
    std::string code = Upper(entry.substr(8));
    auto domains = LoadGeositeWithAttr(kGeositeFile, code, assets);
    if (!domains) return corvane::Fail(newError("failed to load geosite: ", code).Base(domains.take_error()));
    return std::move(*domains);
  }
  if (entry.starts_with("ext:")) {
    std::string file, code;
    if (!SplitExternal(entry.substr(4), &file, &code)) {
      return corvane::Fail(newError("invalid external resource: ", entry));
    }
    // The code goes in as written, because LoadGeositeWithAttr sets the case of its parts itself.
    auto domains = LoadGeositeWithAttr(file, code, assets);
    if (!domains) {
      return corvane::Fail(
          newError("failed to load external sites: ", code, " from ", file).Base(domains.take_error()));
    }
    return std::move(*domains);
  }
  struct Prefix {
    std::string_view text;
    router::Domain::Type type;
  };
  const Prefix prefixes[] = {
      {"regexp:", router::Domain::Regex},
      {"domain:", router::Domain::Domain_},
      {"full:", router::Domain::Full},
      {"keyword:", router::Domain::Plain},
  };
  router::Domain d;
  // Text without a known prefix stays a Plain match on the whole entry, so "example" means the
  // same as "keyword:example". A regular expression is not compiled or checked here.
  d.set_type(router::Domain::Plain);
  d.set_value(std::string(entry));
  for (const auto& p : prefixes) {
    if (entry.starts_with(p.text)) {
      d.set_type(p.type);
      d.set_value(std::string(entry.substr(p.text.size())));
      // Only one prefix is removed: "full:domain:x" becomes a Full match on "domain:x".
      break;
    }
  }
  out.push_back(std::move(d));
  return out;
}

// Takes settings from two levels, the section itself and its nested "settings" object, then
// converts rules and balancers in document order. Any error stops the build.
Result<router::Config> BuildRouter(const Object& routing, const AssetReader& assets) {
  router::Config c;
  CORVANE_TRY(settings, routing.Obj("settings"));
  CORVANE_TRY(strategy, routing.String("domainStrategy"));
  // The nested value is consulted only when the outer one is absent, so the outer one wins when
  // both are given.
  if (!strategy) {
    CORVANE_TRY(inner, settings.String("domainStrategy"));
    strategy = std::move(inner);
  }
  c.set_domain_strategy(DomainStrategyOf(strategy.value_or("")));

  CORVANE_TRY(rules, routing.Array("rules"));
  CORVANE_TRY(more_rules, settings.Array("rules"));
  // Outer rules come first and nested ones follow, and the output keeps that order.
  rules.insert(rules.end(), more_rules.begin(), more_rules.end());
  for (const Value* raw : rules) {
    CORVANE_TRY(rule, ParseRule(*raw, assets));
    if (rule.geoip_size() > 0 && rule.custom_geoip_size() > 0) {
      // This must be a copy, made before the next move takes the contents of rule.
      router::RoutingRule by_range = rule;
      by_range.clear_custom_geoip();
      router::RoutingRule by_country = std::move(rule);
      by_country.clear_geoip();
      *c.add_rule() = std::move(by_range);
      *c.add_rule() = std::move(by_country);
    } else {
      *c.add_rule() = std::move(rule);
    }
  }

  // Unlike rules, balancers are read only from the outer level.
  CORVANE_TRY(balancers, routing.Array("balancers"));
  for (const Value* raw : balancers) {
    CORVANE_TRY(b, ParseBalancer(*raw));
    *c.add_balancing_rule() = std::move(b);
  }
  return c;
}

}  // namespace ondrix::infra::conf
