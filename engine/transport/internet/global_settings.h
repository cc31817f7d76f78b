// The process-wide, deprecated global transport settings: transport configurations that apply
// to every handler lacking its own. Set once while the engine is built; read by dialers.
#pragma once

#include <vector>

#include "engine/transport/internet/config.pb.h"

namespace ondrix::transport::internet {

using TransportConfig = ::ondrix::core::transport::internet::TransportConfig;

// Replaces the global settings; logs the deprecation warning.
void ApplyGlobalTransportSettings(std::vector<TransportConfig> settings);
std::vector<TransportConfig> GlobalTransportSettings();

}  // namespace ondrix::transport::internet
