// The static host table of the DNS client: domains to fixed addresses, or to another domain to
// resolve instead.
//
// Built once from the settings, then only read (concurrently, without locks).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"
#include "engine/app/dns/config.pb.h"
#include "engine/common/net/address.h"
#include "engine/common/strmatcher/strmatcher.h"

namespace ondrix::app::dns {

using Config = ::ondrix::core::app::dns::Config;

class StaticHosts {
 public:
  // Errors: "invalid domain address in static hosts: <domain>", "failed to create domain matcher",
  // "invalid IP address in static hosts: <bytes>", "neither IP address nor proxied domain
  // specified for domain: <domain>", "unknown mapping type <n>".
  static corvane::Result<StaticHosts> New(const Config& config);

  // The addresses for `domain` of the wanted families, or the one domain that stands in for it
  // (returned whatever the families). None when nothing matches or no address of a wanted
  // family is left.
  std::optional<std::vector<common::net::Address>> Lookup(std::string_view domain, bool v4, bool v6) const;

 private:
  common::strmatcher::MatcherGroup matchers_;
  std::vector<std::vector<common::net::Address>> ips_;  // by matcher id - 1
};

// The string matcher type of a domain matching type; none for values outside the enumeration.
std::optional<common::strmatcher::Type> MatcherTypeOf(int type);

// A matcher for domains as lookups see them (lower case): plain patterns are folded to lower
// case too; regular expressions are taken as written.
corvane::Result<std::unique_ptr<common::strmatcher::Matcher>> NewDomainMatcher(common::strmatcher::Type type,
                                                                               std::string pattern);

}  // namespace ondrix::app::dns
