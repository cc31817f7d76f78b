// The sniffing configuration the daemon attaches to every flow it hands to the engine, and the
// parsing of the "sniffingType" option into it.
//
// Pure values: built once at start-up and only read afterwards, so they carry no lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/ctx/context.h"

namespace corvane::proxy::ondrix {

struct SniffingConfig {
  bool Enabled = false;
  // Protocols whose sniffed domain replaces the flow's destination.
  std::vector<std::string> DestinationOverride;
};

// Keeps, in order, the comma-separated pieces that are exactly "http" or "tls" (a repeated piece
// stays as often as it occurs); the configuration is enabled when any piece is kept.
SniffingConfig ParseSniffingType(std::string_view text);

// Creates the flow's session Content (when the context has none) and copies the configuration
// into its sniffing request; returns the context carrying that Content.
::ondrix::ctx::Context ContextWithSniffingConfig(const ::ondrix::ctx::Context& c, const SniffingConfig& config);

}  // namespace corvane::proxy::ondrix
