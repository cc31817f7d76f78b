// The "policy" section: time-outs, statistics switches and buffer sizes per user level.
#include <charconv>
#include <limits>

#include "engine/infra/conf/builders.h"

namespace ondrix::infra::conf {

namespace policypb = ::ondrix::core::app::policy;

namespace {

Result<policypb::Policy> BuildLevel(const Object& level) {
  policypb::Policy p;
  // Pairs a key with the protobuf accessor that creates its field, so one loop serves the four
  // time-outs.
  struct Timeout {
    std::string_view key;
    policypb::Second* (policypb::Policy::Timeout::*field)();
  };
  const Timeout timeouts[] = {
      {"handshake", &policypb::Policy::Timeout::mutable_handshake},
      {"connIdle", &policypb::Policy::Timeout::mutable_connection_idle},
      {"uplinkOnly", &policypb::Policy::Timeout::mutable_uplink_only},
      {"downlinkOnly", &policypb::Policy::Timeout::mutable_downlink_only},
  };
  for (const auto& t : timeouts) {
    CORVANE_TRY(seconds, level.Uint32(t.key));
    // The accessor is called only for a key that has a value, which leaves the other time-outs
    // unset instead of zero. The statistics switches below are written either way, false by
    // default.
    if (seconds) (p.mutable_timeout()->*t.field)()->set_value(*seconds);
  }
  CORVANE_TRY(up, level.Bool("statsUserUplink"));
  CORVANE_TRY(down, level.Bool("statsUserDownlink"));
  p.mutable_stats()->set_user_uplink(up.value_or(false));
  p.mutable_stats()->set_user_downlink(down.value_or(false));
  CORVANE_TRY(kib, level.Int64("bufferSize"));
  // The limit is tested before multiplying: 2097151 KiB is 2147482624 bytes and fits, 2097152 KiB
  // is refused.
  if (kib) {
    // A size whose bytes do not fit the field would wrap into some other size.
    if (*kib > std::numeric_limits<int32_t>::max() / 1024) {
      return corvane::Fail(
          DecodeError("json: bufferSize " + std::to_string(*kib) + " KiB is more bytes than int32 holds",
                      level.Get("bufferSize")->offset()));
    }
    // Every negative size becomes -1 and zero stays zero; 512 becomes 524288 bytes.
    p.mutable_buffer()->set_connection(*kib < 0 ? -1 : static_cast<int32_t>(*kib * 1024));
  }
  return p;
}

}  // namespace

Result<policypb::Config> BuildPolicy(const Object& policy) {
  policypb::Config c;
  CORVANE_TRY(levels, policy.Obj("levels"));
  if (levels.present()) {
    // Members come in document order with repeated keys kept, so a later entry for a level
    // replaces the earlier one.
    for (const auto& [key, value] : levels.value()->members()) {
      uint32_t level = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), level);
      // from_chars stops at the first character it can't use, so the end is checked too: "1x"
      // parses as 1 but leaves the x over. An empty key and "-1" fail through ec.
      if (ec != std::errc() || end != key.data() + key.size()) {
        return corvane::Fail(
            DecodeError("json: cannot unmarshal level \"" + key + "\" into a uint32 user level", value.offset()));
      }
      if (value.is_null()) {
        // A null takes back what an earlier entry set: level "1" given as an object and then as
        // null ends up absent. If the null comes first, the object stays.
        c.mutable_level()->erase(level);
        continue;
      }
      CORVANE_TRY(obj, Object::From(value, key));
      CORVANE_TRY(p, BuildLevel(obj));
      (*c.mutable_level())[level] = std::move(p);
    }
  }
  CORVANE_TRY(system, policy.Obj("system"));
  if (system.present()) {
    CORVANE_TRY(up, system.Bool("statsInboundUplink"));
    CORVANE_TRY(down, system.Bool("statsInboundDownlink"));
    c.mutable_system()->mutable_stats()->set_inbound_uplink(up.value_or(false));
    c.mutable_system()->mutable_stats()->set_inbound_downlink(down.value_or(false));
  }
  return c;
}

}  // namespace ondrix::infra::conf
