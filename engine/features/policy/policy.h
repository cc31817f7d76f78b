// The policy Manager role: per-user-level time-outs, statistics switches and buffer sizes (the
// built-in default used when the configuration has no policy: default_manager.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/features/feature.h"

namespace ondrix::features::policy {

using Duration = std::chrono::nanoseconds;

struct Timeout {
  Duration Handshake{};
  Duration ConnectionIdle{};
  Duration UplinkOnly{};
  Duration DownlinkOnly{};
  friend bool operator==(const Timeout&, const Timeout&) = default;
};

struct SessionStats {
  bool UserUplink = false;
  bool UserDownlink = false;
  friend bool operator==(const SessionStats&, const SessionStats&) = default;
};

struct SystemStats {
  bool InboundUplink = false;
  bool InboundDownlink = false;
  friend bool operator==(const SystemStats&, const SystemStats&) = default;
};

struct Buffer {
  int32_t PerConnection = 0;  // bytes; negative means unlimited
  friend bool operator==(const Buffer&, const Buffer&) = default;
};

struct Session {
  Timeout Timeouts;
  policy::SessionStats Stats;
  policy::Buffer Buffer;
  friend bool operator==(const Session&, const Session&) = default;
};

struct System {
  policy::SystemStats Stats;
  policy::Buffer Buffer;
  friend bool operator==(const System&, const System&) = default;
};

class Manager : public Feature {
 public:
  static constexpr FeatureType kType{"policy.Manager"};
  const FeatureType& Type() const override { return kType; }
  virtual Session ForLevel(uint32_t level) const = 0;
  virtual System ForSystem() const = 0;
};

// From "ondrix.ray.buffer.size" (whole MiB), read once: unset or not an integer gives 512 KiB,
// 0 gives -1 (unlimited). Sizes beyond what 32 bits hold are capped there rather than wrapped.
int32_t DefaultBufferSize();
// Parsing rule of DefaultBufferSize for a given setting value (none: unset).
int32_t BufferSizeFromSetting(std::optional<int32_t> mib);

// Handshake 4 s, idle 300 s, uplink-only and downlink-only 1 s, no statistics, default buffer.
Session SessionDefault();

}  // namespace ondrix::features::policy
