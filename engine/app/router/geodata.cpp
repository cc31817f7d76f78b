#include "engine/app/router/geodata.h"

#include <string>

namespace ondrix::app::router {
namespace {

template <class M>
corvane::Result<M> Decode(std::string_view bytes) {
  M m;
  // The size limit of the parser is 2 GiB; a file larger than that is not a list we can hold.
  if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
      !m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return corvane::Fail("proto: cannot parse invalid wire-format data as " + M::descriptor()->name());
  }
  return m;
}

}  // namespace

corvane::Result<core::app::router::GeoSiteList> DecodeGeoSiteList(std::string_view bytes) {
  return Decode<core::app::router::GeoSiteList>(bytes);
}

corvane::Result<core::app::router::GeoIPList> DecodeGeoIPList(std::string_view bytes) {
  return Decode<core::app::router::GeoIPList>(bytes);
}

}  // namespace ondrix::app::router
