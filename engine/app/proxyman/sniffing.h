// The sniffing request of a flow, from an inbound's sniffing settings.
#pragma once

#include "engine/app/proxyman/config.pb.h"
#include "engine/common/ctx/context.h"

namespace ondrix::app::proxyman {

using SniffingConfig = ::ondrix::core::app::proxyman::SniffingConfig;

// Sets the SniffingRequest of the context's Content (creating the Content, and a context that
// carries it, when there is none): Enabled and the destination-override prefixes.
ctx::Context ContextWithSniffingConfig(const ctx::Context& c, const SniffingConfig& config);

}  // namespace ondrix::app::proxyman
