// The domain-list and IP-range asset files: one serialised GeoSiteList or GeoIPList each.
//
// Pure decoding of bytes that come from outside: malformed input (truncated, wrong wire types,
// bytes after the message) gives an error, never a crash.
#pragma once

#include <string_view>

#include "common/result/result.h"
#include "engine/app/router/config.pb.h"

namespace ondrix::app::router {

corvane::Result<core::app::router::GeoSiteList> DecodeGeoSiteList(std::string_view bytes);
corvane::Result<core::app::router::GeoIPList> DecodeGeoIPList(std::string_view bytes);

}  // namespace ondrix::app::router
