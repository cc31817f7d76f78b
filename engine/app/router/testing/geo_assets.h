// Test assets made by our own hands: domain-list and IP-range files written with protobuf, and
// CIDR messages from text. For tests and benchmarks only.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/app/router/config.pb.h"

namespace ondrix::app::router::testing {

namespace proto = ::ondrix::core::app::router;

// "10.0.0.0/8", "2001:db8::/32"; an address without a prefix is a single host.
inline proto::CIDR MakeCIDR(std::string_view text) {
  // When there is no slash, find gives npos and substr(0, npos) is the whole text, so both forms
  // share this path. make_address throws on text that is no address.
  const size_t slash = text.find('/');
  const auto addr = boost::asio::ip::make_address(std::string(text.substr(0, slash)));
  proto::CIDR c;
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    c.set_ip(std::string(b.begin(), b.end()));
  } else {
    const auto b = addr.to_v6().to_bytes();
    c.set_ip(std::string(b.begin(), b.end()));
  }
  c.set_prefix(slash == std::string_view::npos
                   ? (addr.is_v4() ? 32 : 128)
                   : static_cast<uint32_t>(std::stoul(std::string(text.substr(slash + 1)))));
  return c;
}

inline proto::Domain MakeDomain(proto::Domain::Type type, std::string value, std::vector<std::string> attributes = {}) {
  proto::Domain d;
  d.set_type(type);
  d.set_value(std::move(value));
  // Each attribute becomes a key with the boolean value true. The vector is a by-value parameter,
  // so its strings can be moved out.
  for (auto& a : attributes) {
    auto* attr = d.add_attribute();
    attr->set_key(std::move(a));
    attr->set_bool_value(true);
  }
  return d;
}

struct SiteEntry {
  std::string code;
  std::vector<proto::Domain> domains;
};

struct IPEntry {
  std::string code;
  std::vector<std::string> cidrs;
};

// Entries and their domains keep the order given, and codes go in exactly as written, with no
// change of case.
inline std::string GeoSiteBytes(const std::vector<SiteEntry>& entries) {
  proto::GeoSiteList list;
  for (const auto& e : entries) {
    auto* site = list.add_entry();
    site->set_country_code(e.code);
    for (const auto& d : e.domains) *site->add_domain() = d;
  }
  return list.SerializeAsString();
}

inline std::string GeoIPBytes(const std::vector<IPEntry>& entries) {
  proto::GeoIPList list;
  for (const auto& e : entries) {
    auto* g = list.add_entry();
    g->set_country_code(e.code);
    // One malformed address throws out of MakeCIDR, so no bytes are returned at all.
    for (const auto& c : e.cidrs) *g->add_cidr() = MakeCIDR(c);
  }
  return list.SerializeAsString();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open also sets the stream's fail state and turns the insertion into a no-op, so this
  // check catches both.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace ondrix::app::router::testing
