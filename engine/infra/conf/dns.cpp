// The "dns" section: name servers with their preferred domains, the static host table, the
// client-subnet address and the tag of the client's own queries.
#include <map>

#include "engine/infra/conf/builders.h"

namespace ondrix::infra::conf {
namespace {

namespace net = common::net;
namespace dnspb = ::ondrix::core::app::dns;
namespace netpb = ::ondrix::core::common::net;

constexpr std::string_view kGeositeFile = "geosite.dat";
// Used for the string form of a server and for an object whose port is missing or 0.
constexpr uint32_t kDNSPort = 53;

// Translates the router's rule types into the DNS ones, whose names differ: Plain becomes Keyword
// and Domain_ becomes Subdomain.
dnspb::DomainMatchingType MatchingTypeOf(router::Domain::Type t) {
  switch (t) {
    case router::Domain::Plain: return dnspb::Keyword;
    case router::Domain::Regex: return dnspb::Regex;
    case router::Domain::Domain_: return dnspb::Subdomain;
    case router::Domain::Full: return dnspb::Full;
    // A type not listed above is treated as Full rather than refused.
    default: return dnspb::Full;
  }
}

// Common form of both server notations. Here port 0 means "not given", and an empty address is
// refused later, in BuildNameServer.
struct NameServerSpec {
  std::optional<net::Address> address;
  uint32_t port = 0;
  std::vector<std::string> domains;
};

// A string is a server on port 53; an object gives address, port and preferred domains.
Result<NameServerSpec> ParseNameServer(const Value& raw) {
  NameServerSpec spec;
  if (raw.is_string()) {
    spec.address = net::ParseAddress(raw.text());
    spec.port = kDNSPort;
    return spec;
  }
  // Run as a lambda so that a failure in any of the CORVANE_TRY steps lands in `parsed` and can be
  // wrapped below, instead of leaving ParseNameServer directly.
  auto parsed = [&]() -> Result<NameServerSpec> {
    CORVANE_TRY(o, Object::From(raw, "servers"));
    CORVANE_TRY(address, AddressOf(o, "address"));
    CORVANE_TRY(port, o.Uint16("port"));
    CORVANE_TRY(domains, StringListOf(o, "domains"));
    spec.address = std::move(address);
    spec.port = port.value_or(0);
    spec.domains = std::move(domains);
    return spec;
  }();
  // The kind is tested separately from `parsed`, so a value that is not an object is refused even
  // if the lambda produced a spec. The inner error is attached only if there is one.
  if (!raw.is_object() || !parsed) {
    auto e = newError("failed to parse name server: ", raw.Serialize());
    if (!parsed) e.Base(parsed.take_error());
    return corvane::Fail(e);
  }
  return parsed;
}

// Expands each domain rule into its prioritized entries. One rule may yield several, and a single
// bad rule fails the whole server.
Result<dnspb::NameServer> BuildNameServer(const NameServerSpec& spec, const AssetReader& assets) {
  if (!spec.address) return corvane::Fail(newError("NameServer address is not specified."));
  dnspb::NameServer ns;
  auto* endpoint = ns.mutable_address();
  endpoint->set_network(netpb::UDP);
  *endpoint->mutable_address() = net::NewIPOrDomain(*spec.address);
  // A server object without a port means the DNS port, as the plain string form does.
  endpoint->set_port(spec.port == 0 ? kDNSPort : spec.port);
  for (const auto& entry : spec.domains) {
    auto domains = ParseDomainRule(entry, assets);
    if (!domains) return corvane::Fail(newError("invalid domain rule: ", entry).Base(domains.take_error()));
    for (const auto& d : *domains) {
      auto* p = ns.add_prioritized_domain();
      p->set_type(MatchingTypeOf(d.type()));
      p->set_domain(d.value());
    }
  }
  return ns;
}

// A domain target is stored as a proxied domain; an IP is stored as its raw address bytes, not as
// text.
void SetTarget(dnspb::HostMapping& m, const net::Address& a) {
  if (a.IsDomain()) {
    m.set_proxied_domain(a.Domain());
  } else {
    auto ip = a.IP();
    m.add_ip(std::string(reinterpret_cast<const char*>(ip.data()), ip.size()));
  }
}

// Appends to `c` as it goes, so after a failure `c` may hold some of the hosts; Build discards it
// in that case.
Result<void> BuildHosts(const Object& dns, dnspb::Config& c, const AssetReader& assets) {
  CORVANE_TRY(hosts, dns.Obj("hosts"));
  if (!hosts.present()) return corvane::Ok();
  // Repeated keys: the last counts; the table is built in ascending byte order of the keys.
  std::map<std::string, const Value*> table;
  // The table points into the members of `hosts`, which stay alive for the whole function.
  for (const auto& [key, value] : hosts.value()->members()) table[key] = &value;
  for (const auto& [key, value] : table) {
    // Tested after the repeats are merged, so a final null also cancels an earlier address for the
    // same key.
    if (value->is_null()) continue;
    CORVANE_TRY(target, AddressOf(*value));
    struct Prefix {
      std::string_view text;
      dnspb::DomainMatchingType type;
    };
    // Tried in order against the key, case-sensitively. "domain:example.com" gives type Subdomain
    // and domain "example.com".
    const Prefix prefixes[] = {
        {"domain:", dnspb::Subdomain},
        {"regexp:", dnspb::Regex},
        {"keyword:", dnspb::Keyword},
        {"full:", dnspb::Full},
    };
    if (key.starts_with("geosite:")) {
      // 8 is the length of "geosite:". The rest of the key is upper-cased before the lookup, and
      // every domain found gets its own mapping to the same target.
      auto domains = LoadGeositeWithAttr(kGeositeFile, Upper(std::string_view(key).substr(8)), assets);
      if (!domains) return corvane::Fail(newError("invalid geosite settings: ", key).Base(domains.take_error()));
      for (const auto& d : *domains) {
        auto* m = c.add_static_hosts();
        m->set_type(MatchingTypeOf(d.type()));
        m->set_domain(d.value());
        SetTarget(*m, target);
      }
      continue;
    }
    auto* m = c.add_static_hosts();
    // Default for a key with no known prefix: the whole key, matched as Full. The loop overwrites
    // both fields when a prefix fits.
    m->set_type(dnspb::Full);
    m->set_domain(key);
    for (const auto& p : prefixes) {
      if (key.starts_with(p.text)) {
        m->set_type(p.type);
        m->set_domain(key.substr(p.text.size()));
        break;
      }
    }
    SetTarget(*m, target);
  }
  return corvane::Ok();
}

// Errors leave here without the section's name; BuildDNS adds that around all of them.
Result<dnspb::Config> Build(const Object& dns, const AssetReader& assets) {
  dnspb::Config c;
  CORVANE_TRY(tag, dns.String("tag"));
  c.set_tag(tag.value_or(""));
  CORVANE_TRY(client_ip, AddressOf(dns, "clientIp"));
  if (client_ip) {
    // A domain name parses as an address too, so it has to be refused here before IP() is used.
    if (!client_ip->IsIP()) return corvane::Fail(newError("not an IP address:", client_ip->String()));
    auto ip = client_ip->IP();
    c.set_client_ip(std::string(reinterpret_cast<const char*>(ip.data()), ip.size()));
  }
  CORVANE_TRY(servers, dns.Array("servers"));
  for (const Value* raw : servers) {
    CORVANE_TRY(spec, ParseNameServer(*raw));
    auto ns = BuildNameServer(spec, assets);
    if (!ns) return corvane::Fail(newError("failed to build name server").Base(ns.take_error()));
    *c.add_name_server() = std::move(*ns);
  }
  if (auto r = BuildHosts(dns, c, assets); !r) return corvane::Fail(r.take_error());
  return c;
}

}  // namespace

Result<dnspb::Config> BuildDNS(const Object& dns, const AssetReader& assets) {
  auto c = Build(dns, assets);
  if (!c) return corvane::Fail(newError("failed to parse DNS config").Base(c.take_error()));
  return c;
}

}  // namespace ondrix::infra::conf
