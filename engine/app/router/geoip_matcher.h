// IP-range matching: sorted arrays of masked addresses searched by bisection.
//
// Ranges contained in an earlier kept range are dropped at Init, so the bisection is exact for
// any input, nested user ranges included. A built matcher never changes and is read by many
// flows at once; matchers of one country code are built once per process and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result/result.h"
#include "engine/app/router/config.pb.h"

namespace ondrix::app::router {

namespace proto = ::ondrix::core::app::router;

class GeoIPMatcher {
 public:
  struct ipv6 {
    uint64_t a = 0;  // high half
    uint64_t b = 0;  // low half
    friend auto operator<=>(const ipv6&, const ipv6&) = default;
  };

  // Fails with "unexpect ip length: <n>" for an address that is neither 4 nor 16 bytes.
  corvane::Result<void> Init(std::span<const proto::CIDR* const> cidrs);
  corvane::Result<void> Init(const google::protobuf::RepeatedPtrField<proto::CIDR>& cidrs);
  // 4-byte addresses are tested against the IPv4 ranges, 16-byte ones against the IPv6 ranges;
  // other lengths never match.
  bool Match(std::span<const uint8_t> ip) const;

  const std::string& CountryCode() const { return countryCode; }
  void SetCountryCode(std::string code) { countryCode = std::move(code); }
  size_t Size4() const { return ip4.size(); }
  size_t Size6() const { return ip6.size(); }

 private:
  bool match4(uint32_t x) const;
  bool match6(ipv6 x) const;

  std::string countryCode;
  std::vector<uint32_t> ip4;
  std::vector<uint8_t> prefix4;
  std::vector<ipv6> ip6;
  std::vector<uint8_t> prefix6;
};

// Shares one matcher among all rules that name the same non-empty country code.
class GeoIPMatcherContainer {
 public:
  corvane::Result<std::shared_ptr<const GeoIPMatcher>> Add(const proto::GeoIP& geoip);

 private:
  std::mutex mu_;  // configurations may be built on several threads (tests, reloads)
  std::unordered_map<std::string, std::shared_ptr<const GeoIPMatcher>> matchers_;
};

GeoIPMatcherContainer& globalGeoIPContainer();

}  // namespace ondrix::app::router
