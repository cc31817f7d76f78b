// Fuzzes the asset-file decoders (GeoSiteList and GeoIPList) and what the router builds from a
// decoded file: the domain matchers (regular expressions included) and the IP-range matchers,
// each then asked about a few names and addresses. Malformed files must give errors only.
//   cmake --preset fuzz && cmake --build --preset fuzz --target geo_assets_fuzzer
//   mkdir -p /tmp/geo_corpus && build/fuzz/fuzz/geo_assets/geo_assets_fuzzer \
//       -max_total_time=600 -max_len=4096 /tmp/geo_corpus fuzz/geo_assets/corpus
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "engine/app/router/geodata.h"
#include "engine/app/router/geoip_matcher.h"
#include "engine/common/strmatcher/strmatcher.h"

namespace {

namespace proto = ondrix::core::app::router;
using namespace ondrix::app::router;
namespace strmatcher = ondrix::common::strmatcher;

void UseSites(const proto::GeoSiteList& list) {
  for (const auto& site : list.entry()) {
    strmatcher::MatcherGroup g;
    for (const auto& d : site.domain()) {
      const int t = d.type();
      if (t < 0 || t > 3) continue;
      // Plain, Regex, Domain, Full map onto substring, regex, domain, full.
      static constexpr strmatcher::Type kMap[] = {strmatcher::Type::Substr, strmatcher::Type::Regex,
                                                  strmatcher::Type::Domain, strmatcher::Type::Full};
      auto m = strmatcher::New(kMap[t], d.value());
      if (m) g.Add(std::move(m).value());
    }
    for (std::string_view host :
         {std::string_view("example.com"), std::string_view("a.b.example.com"), std::string_view(),
          std::string_view("com"), std::string_view("x..y"), std::string_view(site.country_code())}) {
      (void)g.Match(host);
    }
  }
}

void UseRanges(const proto::GeoIPList& list) {
  static const uint8_t v4[][4] = {{10, 1, 2, 3}, {0, 0, 0, 0}, {255, 255, 255, 255}, {192, 168, 0, 1}};
  static const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  for (const auto& g : list.entry()) {
    GeoIPMatcher m;
    if (!m.Init(g.cidr())) continue;
    for (const auto& ip : v4) (void)m.Match(ip);
    (void)m.Match(v6);
    for (const auto& c : g.cidr()) {
      (void)m.Match(std::span(reinterpret_cast<const uint8_t*>(c.ip().data()), c.ip().size()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Invalid UTF-8 in string fields is logged by protobuf; the log is noise here.
  static const bool quiet = [] {
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    return true;
  }();
  (void)quiet;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto sites = DecodeGeoSiteList(bytes)) UseSites(*sites);
  if (auto ranges = DecodeGeoIPList(bytes)) UseRanges(*ranges);
  return 0;
}
