/*
 * Turns CIDR lists into sorted arrays of disjoint ranges and tests addresses against them. `Init`
 * masks each address, sorts the ranges and drops nested ones; `Match` picks the family by address
 * length and bisects the matching arrays. Both sides rely on the same mask functions, and each
 * address array stays parallel to its prefix array. The container at the end builds matchers by
 * country code and hands out the shared ones.
 */
#include "engine/app/router/geoip_matcher.h"

#include <algorithm>

namespace ondrix::app::router {
namespace {

uint32_t Mask4(uint32_t x, unsigned prefix) {
  if (prefix == 0) return 0;
  if (prefix >= 32) return x;
  return x & ~((uint32_t{1} << (32 - prefix)) - 1);
}

uint64_t MaskHalf(uint64_t x, unsigned prefix) {
  if (prefix == 0) return 0;
  if (prefix >= 64) return x;
  return x & ~((uint64_t{1} << (64 - prefix)) - 1);
}

// Up to /64 the low half is zero. Beyond that the high half is kept whole, so /72 keeps the top 8
// bits of the low half.
GeoIPMatcher::ipv6 Mask6(GeoIPMatcher::ipv6 x, unsigned prefix) {
  if (prefix <= 64) return {MaskHalf(x.a, prefix), 0};
  return {x.a, MaskHalf(x.b, prefix - 64)};
}

uint64_t ReadBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

GeoIPMatcher::ipv6 Read6(const uint8_t* p) { return {ReadBE(p, 8), ReadBE(p + 8, 8)}; }

// Sorted by masked address, then by prefix, a range nested in another comes right after it
// or after other ranges nested in it, so comparing with the last kept range finds every
// nesting; what is left is disjoint and bisection over it is exact.
template <class Addr, class MaskFn>
void KeepOutermost(std::vector<std::pair<Addr, uint8_t>>& ranges, MaskFn mask, std::vector<Addr>& ips,
                   std::vector<uint8_t>& prefixes) {
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  for (const auto& [addr, prefix] : ranges) {
    if (!ips.empty() && prefixes.back() <= prefix && mask(addr, prefixes.back()) == ips.back()) {
      continue;
    }
    ips.push_back(addr);
    prefixes.push_back(prefix);
  }
}

}  // namespace

corvane::Result<void> GeoIPMatcher::Init(const google::protobuf::RepeatedPtrField<proto::CIDR>& cidrs) {
  std::vector<const proto::CIDR*> ptrs;
  ptrs.reserve(cidrs.size());
  for (const auto& c : cidrs) ptrs.push_back(&c);
  return Init(std::span<const proto::CIDR* const>(ptrs));
}

corvane::Result<void> GeoIPMatcher::Init(std::span<const proto::CIDR* const> cidrs) {
  std::vector<std::pair<uint32_t, uint8_t>> v4;
  std::vector<std::pair<ipv6, uint8_t>> v6;
  for (const proto::CIDR* c : cidrs) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c->ip().data());
    if (c->ip().size() == 4) {
      // Larger prefixes are clamped to a single address, and this happens before the narrowing to
      // 8 bits, where 256 would otherwise turn into 0 and match everything.
      const auto prefix = static_cast<uint8_t>(std::min<uint32_t>(c->prefix(), 32));
      v4.emplace_back(Mask4(static_cast<uint32_t>(ReadBE(bytes, 4)), prefix), prefix);
    } else if (c->ip().size() == 16) {
      const auto prefix = static_cast<uint8_t>(std::min<uint32_t>(c->prefix(), 128));
      v6.emplace_back(Mask6(Read6(bytes), prefix), prefix);
    } else {
      // Returns before the members are cleared, so a failed `Init` leaves the matcher as it was.
      return corvane::Fail("unexpect ip length: " + std::to_string(c->ip().size()));
    }
  }
  ip4.clear(), prefix4.clear(), ip6.clear(), prefix6.clear();
  KeepOutermost(
      v4, [](uint32_t x, uint8_t p) { return Mask4(x, p); }, ip4, prefix4);
  KeepOutermost(
      v6, [](ipv6 x, uint8_t p) { return Mask6(x, p); }, ip6, prefix6);
  return corvane::Ok();
}

bool GeoIPMatcher::Match(std::span<const uint8_t> ip) const {
  if (ip.size() == 4) return match4(static_cast<uint32_t>(ReadBE(ip.data(), 4)));
  if (ip.size() == 16) return match6(Read6(ip.data()));
  return false;
}

namespace {

// Bisection over sorted, disjoint masked ranges: the only candidate is the last range that
// starts at or below x.
template <class Addr, class MaskFn>
bool MatchSorted(const std::vector<Addr>& ips, const std::vector<uint8_t>& prefixes, Addr x, MaskFn mask) {
  if (ips.empty() || x < ips.front()) return false;
  size_t l = 0, r = ips.size();
  while (l < r) {
    const size_t m = (l + r) / 2;
    if (x < ips[m]) {
      r = m;
    } else if (mask(x, prefixes[m]) == ips[m]) {
      return true;
    } else {
      l = m + 1;
    }
  }
  return l > 0 && mask(x, prefixes[l - 1]) == ips[l - 1];
}

}  // namespace

bool GeoIPMatcher::match4(uint32_t x) const {
  return MatchSorted(ip4, prefix4, x, [](uint32_t a, uint8_t p) { return Mask4(a, p); });
}

bool GeoIPMatcher::match6(ipv6 x) const {
  return MatchSorted(ip6, prefix6, x, [](ipv6 a, uint8_t p) { return Mask6(a, p); });
}

corvane::Result<std::shared_ptr<const GeoIPMatcher>> GeoIPMatcherContainer::Add(const proto::GeoIP& geoip) {
  const std::string& code = geoip.country_code();
  if (!code.empty()) {
    std::lock_guard lock(mu_);
    if (auto it = matchers_.find(code); it != matchers_.end()) return it->second;
  }
  // Built without the lock, so a long list does not hold up other callers; the price is that two
  // threads may build the same code at once.
  auto m = std::make_shared<GeoIPMatcher>();
  m->SetCountryCode(code);
  if (auto r = m->Init(geoip.cidr()); !r) return corvane::Fail(r.take_error());
  if (code.empty()) return std::shared_ptr<const GeoIPMatcher>(m);
  std::lock_guard lock(mu_);
  // Another builder may have added the code meanwhile; the first one stays shared.
  auto [it, inserted] = matchers_.emplace(code, m);
  return it->second;
}

GeoIPMatcherContainer& globalGeoIPContainer() {
  static GeoIPMatcherContainer container;
  return container;
}

}  // namespace ondrix::app::router
