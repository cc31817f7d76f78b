/*
 * Keeps one process-wide list behind a mutex: setting it replaces the whole list, and reading it
 * returns a copy made under the lock, so no caller holds a reference into it.
 */
#include "engine/transport/internet/global_settings.h"

#include <mutex>

#include "engine/common/common.h"

namespace ondrix::transport::internet {
namespace {

struct Slot {
  std::mutex mu;
  std::vector<TransportConfig> settings;
};
Slot& slot() {
  // Built on first use, which the language makes thread-safe.
  static Slot s;
  return s;
}

}  // namespace

void ApplyGlobalTransportSettings(std::vector<TransportConfig> settings) {
  common::PrintDeprecatedFeatureWarning("global transport settings");
  std::lock_guard lock(slot().mu);
  slot().settings = std::move(settings);
}

std::vector<TransportConfig> GlobalTransportSettings() {
  std::lock_guard lock(slot().mu);
  return slot().settings;
}

}  // namespace ondrix::transport::internet
