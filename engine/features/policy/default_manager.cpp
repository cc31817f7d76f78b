/*
 * Builds each policy afresh from the built-in defaults, so callers receive independent values;
 * only the buffer size is computed once.
 */
#include "engine/features/policy/default_manager.h"

namespace ondrix::features::policy {

Session DefaultManager::ForLevel(uint32_t level) const {
  Session s = SessionDefault();
  if (level == 1) s.Timeouts.ConnectionIdle = std::chrono::seconds(600);
  return s;
}

System DefaultManager::ForSystem() const {
  System s;
  s.Buffer.PerConnection = DefaultBufferSize();
  return s;
}

}  // namespace ondrix::features::policy
