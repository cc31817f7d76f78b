/*
 * Supplies the built-in policy values and derives the per-connection buffer size from an
 * environment setting.
 */
#include "engine/features/policy/policy.h"

#include <limits>

#include "engine/common/platform/env.h"

namespace ondrix::features::policy {

int32_t BufferSizeFromSetting(std::optional<int32_t> mib) {
  if (!mib) return 512 * 1024;
  if (*mib == 0) return -1;
  // Widened before multiplying: 4096 MiB is 4294967296 bytes, which is then capped at 2147483647.
  // At the other end, -2049 MiB falls below the 32-bit range and becomes -1, still negative and so
  // still unlimited.
  int64_t bytes = int64_t{*mib} * 1024 * 1024;
  if (bytes > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (bytes < std::numeric_limits<int32_t>::min()) return -1;
  return static_cast<int32_t>(bytes);
}

int32_t DefaultBufferSize() {
  // Initialised on the first call, safely across threads; later changes to the setting have no
  // effect.
  static const int32_t size = [] {
    auto flag = common::platform::NewEnvFlag("ondrix.ray.buffer.size");
    // Any value that is not an integer reads as unset.
    constexpr int32_t kUnset = std::numeric_limits<int32_t>::min();
    int32_t v = flag.GetValueAsInt(kUnset);
    return BufferSizeFromSetting(v == kUnset ? std::nullopt : std::optional<int32_t>(v));
  }();
  return size;
}

Session SessionDefault() {
  using std::chrono::seconds;
  Session s;
  s.Timeouts.Handshake = seconds(4);
  s.Timeouts.ConnectionIdle = seconds(300);
  s.Timeouts.UplinkOnly = seconds(1);
  s.Timeouts.DownlinkOnly = seconds(1);
  s.Buffer.PerConnection = DefaultBufferSize();
  return s;
}

}  // namespace ondrix::features::policy
