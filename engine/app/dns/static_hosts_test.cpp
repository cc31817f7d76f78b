// The static host table: matching types, family filtering, proxied domains and bad entries.
#include "engine/app/dns/static_hosts.h"

#include <gtest/gtest.h>

namespace ondrix::app::dns {
namespace {

namespace pb = ::ondrix::core::app::dns;

// Builds the raw byte form that the ip fields hold. Appending one char at a time keeps zero bytes,
// which a C string literal would end at: {10, 0, 0, 1} gives four bytes.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// An empty proxied domain counts as not set, so leaving out the last argument together with an
// empty ips makes an entry that maps to nothing.
void Map(Config& c, pb::DomainMatchingType type, const std::string& domain, std::vector<std::string> ips,
         const std::string& proxied = "") {
  auto* m = c.add_static_hosts();
  m->set_type(type);
  m->set_domain(domain);
  for (auto& ip : ips) m->add_ip(ip);
  m->set_proxied_domain(proxied);
}

// Keeps the order of the result, so the expected strings also check that addresses come back as
// configured.
std::string Text(const std::optional<std::vector<common::net::Address>>& r) {
  if (!r) return "none";
  std::string out;
  for (const auto& a : *r) out += (out.empty() ? "" : ",") + a.String();
  return out;
}

TEST(StaticHosts, MatchingTypesAndFamilies) {
  Config c;
  Map(c, pb::Full, "Exact.TEST", {Bytes({10, 0, 0, 1})});  // looked up in lower case
  // Two families under one entry, so the cases can ask for both, or for either alone, and see the
  // filter at work.
  Map(c, pb::Subdomain, "zone.test",
      {Bytes({10, 0, 0, 2}), Bytes({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})});
  Map(c, pb::Keyword, "kw", {Bytes({10, 0, 0, 3})});
  // Anchored at both ends: re42.test matches, while re42.test.org fails at the $.
  Map(c, pb::Regex, "^re[0-9]+\\.test$", {Bytes({10, 0, 0, 4})});
  // One IPv4 loopback address is configured, yet the table holds two: New appends ::1, which is
  // what the IPv6-only case gets back.
  Map(c, pb::Full, "loop.test", {Bytes({127, 0, 0, 1})});
  Map(c, pb::Full, "alias.test", {}, "exact.test");
  (*c.mutable_hosts())["legacy.test"].set_ip(Bytes({10, 0, 0, 9}));
  auto h = StaticHosts::New(c);
  // Stops the test here on failure, as the loop below dereferences h.
  ASSERT_TRUE(h) << h.error().text();

  struct Case {
    const char* domain;
    bool v4, v6;
    const char* want;
  };
  const Case cases[] = {
      {"exact.test", true, true, "10.0.0.1"},
      {"www.exact.test", true, true, "none"},
      {"zone.test", true, true, "10.0.0.2,[2001:db8::2]"},
      {"a.b.zone.test", true, false, "10.0.0.2"},
      {"a.zone.test", false, true, "[2001:db8::2]"},
      {"notzone.test", true, true, "none"},
      {"my-kw-host.test", true, true, "10.0.0.3"},
      {"my-kw-host.test", false, true, "none"},  // no address of the wanted family
      {"re42.test", true, true, "10.0.0.4"},
      {"re42.test.org", true, true, "none"},
      {"loop.test", false, true, "[::1]"},
      {"loop.test", true, false, "127.0.0.1"},
      {"alias.test", false, true, "exact.test"},  // a domain stands whatever the families
      {"legacy.test", true, true, "10.0.0.9"},
      {"other.test", true, true, "none"},
  };
  for (const auto& k : cases) EXPECT_EQ(Text(h->Lookup(k.domain, k.v4, k.v6)), k.want) << k.domain;
}

// Each entry is bad in one way and otherwise valid, so the error can only come from the check
// under test.
TEST(StaticHosts, BadEntriesFailWithTheirReason) {
  struct Case {
    const char* what;
    std::function<void(Config&)> fill;
    const char* error;
  };
  const Case cases[] = {
      {"IP of 5 bytes",
       [](Config& c) {
         // Five bytes fit neither an IPv4 address (4) nor an IPv6 one (16). The message shows them
         // in decimal.
         Map(c, pb::Full, "a.test", {Bytes({1, 2, 3, 4, 5})});
       },
       "invalid IP address in static hosts: [1 2 3 4 5]"},
      {"nothing to map to", [](Config& c) { Map(c, pb::Full, "b.test", {}); },
       "neither IP address nor proxied domain specified for domain: b.test"},
      {"bad regex",
       [](Config& c) {
         // The unclosed group makes the pattern fail to compile; the address is good but is never
         // reached, as the matcher is made first.
         Map(c, pb::Regex, "(", {Bytes({1, 2, 3, 4})});
       },
       "failed to create domain matcher"},
      {"unknown type",
       [](Config& c) {
         // The cast puts a number into the field that no enumerator has, which MatcherTypeOf
         // answers with none.
         Map(c, static_cast<pb::DomainMatchingType>(9), "c.test", {Bytes({1, 2, 3, 4})});
       },
       "unknown mapping type 9"},
      {"legacy domain value", [](Config& c) { (*c.mutable_hosts())["d.test"].set_domain("e.test"); },
       "invalid domain address in static hosts: d.test"},
  };
  for (const auto& k : cases) {
    Config c;
    k.fill(c);
    auto h = StaticHosts::New(c);
    ASSERT_FALSE(h) << k.what;
    // Looks for the reason as a substring, since the text may carry more around it, such as the
    // cause from the matcher.
    EXPECT_NE(h.error().text().find(k.error), std::string::npos) << k.what << ": " << h.error().text();
  }
}

}  // namespace
}  // namespace ondrix::app::dns
