// The whole configuration loader on arbitrary bytes: comment filter, JSON decoding, every
// section's build and the check of what the engine runs. Asset files come from memory: a
// small domain list and IP list, so that "geosite:" and "ext:" references are exercised too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/infra/conf/loader.h"

namespace {

namespace router = ::ondrix::core::app::router;

std::string MakeGeosite() {
  router::GeoSiteList list;
  auto* cn = list.add_entry();
  cn->set_country_code("CN");
  auto* d = cn->add_domain();
  d->set_type(router::Domain::Domain_);
  d->set_value("cn.test");
  d->add_attribute()->set_key("ads");
  return list.SerializeAsString();
}

std::string MakeGeoip() {
  router::GeoIPList list;
  auto* e = list.add_entry();
  e->set_country_code("TEST");
  auto* c = e->add_cidr();
  c->set_ip(std::string("\x0a\x00\x00\x00", 4));
  c->set_prefix(8);
  return list.SerializeAsString();
}

ondrix::infra::conf::Result<std::string> ReadAsset(std::string_view name) {
  static const std::string geosite = MakeGeosite();
  static const std::string geoip = MakeGeoip();
  if (name == "geosite.dat") return geosite;
  if (name == "ip.dat") return geoip;
  return corvane::Fail("no such asset");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view document(reinterpret_cast<const char*>(data), size);
  auto config = ondrix::infra::conf::DecodeJSONConfig(document, &ReadAsset);
  if (config) {
    (void)ondrix::infra::conf::CheckSupported(*config);
    (void)config->SerializeAsString();
  } else {
    (void)config.error().text();
  }
  return 0;
}
