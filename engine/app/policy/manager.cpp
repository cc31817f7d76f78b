/*
 * Turns the configured policy levels into complete session policies and serves them by level
 * number. The constructor lays each level over the default session once, so a lookup is just a map
 * find and a copy. System settings are built beside them from the default buffer size and the
 * inbound traffic flags.
 */
#include "engine/app/policy/manager.h"

#include "engine/common/type.h"

namespace ondrix::app::policy {

// Timeouts are replaced one by one, and presence decides, not value: a handshake of 10 changes
// just that timeout, and a present 0 gives zero seconds. Stats and buffer are taken as whole
// groups, so once stats is present, a flag left out of it reads as false.
fp::Session MergeOverDefault(const proto::Policy& p) {
  fp::Session s = fp::SessionDefault();
  auto seconds = [](const proto::Second& v) { return std::chrono::seconds(v.value()); };
  if (p.has_timeout()) {
    const auto& t = p.timeout();
    if (t.has_handshake()) s.Timeouts.Handshake = seconds(t.handshake());
    if (t.has_connection_idle()) s.Timeouts.ConnectionIdle = seconds(t.connection_idle());
    if (t.has_uplink_only()) s.Timeouts.UplinkOnly = seconds(t.uplink_only());
    if (t.has_downlink_only()) s.Timeouts.DownlinkOnly = seconds(t.downlink_only());
  }
  if (p.has_stats()) {
    s.Stats.UserUplink = p.stats().user_uplink();
    s.Stats.UserDownlink = p.stats().user_downlink();
  }
  if (p.has_buffer()) s.Buffer.PerConnection = p.buffer().connection();
  return s;
}

Manager::Manager(const proto::Config& config) {
  for (const auto& [level, p] : config.level()) levels_.emplace(level, MergeOverDefault(p));
  // Set whether or not the configuration has a system part, since the message is read for the
  // stats flags alone.
  system_.Buffer.PerConnection = fp::DefaultBufferSize();
  if (config.has_system() && config.system().has_stats()) {
    system_.Stats.InboundUplink = config.system().stats().inbound_uplink();
    system_.Stats.InboundDownlink = config.system().stats().inbound_downlink();
  }
}

fp::Session Manager::ForLevel(uint32_t level) const {
  if (auto it = levels_.find(level); it != levels_.end()) return it->second;
  // An unknown level is not an error; callers get a usable policy for any number.
  return fp::SessionDefault();
}

}  // namespace ondrix::app::policy

// Registers the creator at start; the library's link option keeps this object in every binary.
extern "C" const int ondrix_app_policy_anchor =
    ondrix::common::RegisterConfigAtStart<ondrix::app::policy::proto::Config>(
        [](const ondrix::ctx::Context&,
           const ondrix::app::policy::proto::Config& config) -> corvane::Result<ondrix::common::ObjectPtr> {
          return ondrix::common::ObjectPtr(std::make_shared<ondrix::app::policy::Manager>(config));
        });
