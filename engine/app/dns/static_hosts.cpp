/*
 * Turns the two host tables of the settings into one matcher group plus a list of address lists,
 * and answers lookups from the pair. New adds a matcher and its address list together for each
 * entry, so the id a match yields, less one, is the index of its addresses. The first bad entry
 * ends the build with an error and no table is returned. Only patterns are folded to lower case,
 * not the names looked up, so callers of Lookup must pass lower-case names.
 */
#include "engine/app/dns/static_hosts.h"

#include <algorithm>

#include "engine/common/errors/errors.h"

namespace ondrix::app::dns {
namespace {

namespace net = common::net;
namespace strmatcher = common::strmatcher;
namespace pb = ::ondrix::core::app::dns;
constexpr common::errors::Module newError{"app/dns"};

std::string Printable(const std::string& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    // Through unsigned char, since a plain char may be signed: byte 200 would print as -56.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

}  // namespace

std::optional<strmatcher::Type> MatcherTypeOf(int type) {
  switch (type) {
    case pb::Full: return strmatcher::Type::Full;
    case pb::Subdomain: return strmatcher::Type::Domain;
    case pb::Keyword: return strmatcher::Type::Substr;
    case pb::Regex: return strmatcher::Type::Regex;
    default: return std::nullopt;
  }
}

corvane::Result<std::unique_ptr<strmatcher::Matcher>> NewDomainMatcher(strmatcher::Type type, std::string pattern) {
  // Folding a regular expression could change its meaning: \D (not a digit) would become \d (a
  // digit).
  if (type != strmatcher::Type::Regex) {
    for (char& ch : pattern) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  return strmatcher::New(type, std::move(pattern));
}

corvane::Result<StaticHosts> StaticHosts::New(const Config& config) {
  StaticHosts h;
  // The older table is a protobuf map, whose order is unspecified: sorted, so ids do not depend
  // on it.
  std::vector<std::string> keys;
  for (const auto& [domain, _] : config.hosts()) keys.push_back(domain);
  std::sort(keys.begin(), keys.end());
  for (const auto& domain : keys) {
    auto ip = net::AsAddress(&config.hosts().at(domain));
    // Entries of this table must hold an IP; a domain as the value is refused, while the second
    // table takes one as its proxied domain.
    if (!ip || !ip->IsIP()) {
      return corvane::Fail(newError("invalid domain address in static hosts: ", domain).AtWarning());
    }
    auto m = NewDomainMatcher(strmatcher::Type::Full, domain);
    if (!m) return corvane::Fail(newError("failed to create domain matcher").Base(m.take_error()).AtWarning());
    h.matchers_.Add(std::move(*m));
    h.ips_.push_back({*ip});
  }
  for (const auto& mapping : config.static_hosts()) {
    auto type = MatcherTypeOf(mapping.type());
    if (!type) return corvane::Fail(newError("unknown mapping type ", mapping.type()).AtWarning());
    auto m = NewDomainMatcher(*type, mapping.domain());
    if (!m) return corvane::Fail(newError("failed to create domain matcher").Base(m.take_error()).AtWarning());
    std::vector<net::Address> ips;
    for (const auto& raw : mapping.ip()) {
      auto ip = net::IPAddress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
      if (!ip) return corvane::Fail(newError("invalid IP address in static hosts: ", Printable(raw)).AtWarning());
      ips.push_back(*ip);
    }
    // The proxied domain counts only when the entry lists no IP; with both set, the IPs win and
    // the domain is ignored.
    if (ips.empty()) {
      if (mapping.proxied_domain().empty()) {
        return corvane::Fail(
            newError("neither IP address nor proxied domain specified for domain: ", mapping.domain()).AtWarning());
      }
      ips.push_back(net::DomainAddress(mapping.proxied_domain()));
    }
    // A name mapped to the IPv4 loopback alone is the loopback for IPv6 users too.
    if (ips.size() == 1 && ips[0] == net::LocalHostIP()) ips.push_back(net::LocalHostIPv6());
    h.matchers_.Add(std::move(*m));
    h.ips_.push_back(std::move(ips));
  }
  // Comes after the last Add, as the group is only matched against once built.
  h.matchers_.Build();
  return h;
}

std::optional<std::vector<net::Address>> StaticHosts::Lookup(std::string_view domain, bool v4, bool v6) const {
  uint32_t id = matchers_.Match(domain);
  if (id == 0) return std::nullopt;
  const auto& ips = ips_[id - 1];
  if (ips.size() == 1 && ips[0].IsDomain()) return ips;
  std::vector<net::Address> out;
  for (const auto& ip : ips) {
    if ((ip.IsIPv4() && v4) || (ip.IsIPv6() && v6)) out.push_back(ip);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace ondrix::app::dns
