/*
 * Looks a counter up by name and registers it when the lookup returns null.
 */
#include "engine/features/stats/stats.h"

namespace ondrix::features::stats {

corvane::Result<std::shared_ptr<Counter>> GetOrRegisterCounter(Manager& m, std::string_view name) {
  if (auto c = m.GetCounter(name)) return c;
  return m.RegisterCounter(name);
}

}  // namespace ondrix::features::stats
