/*
 * Refuses every counter registration with a "not implemented" error, so callers must be ready to
 * go on without a counter.
 */
#include "engine/features/stats/noop_manager.h"

#include "engine/common/errors/errors.h"

namespace ondrix::features::stats {
namespace {
constexpr common::errors::Module newError{"features/stats"};
}

corvane::Result<std::shared_ptr<Counter>> NoopManager::RegisterCounter(std::string_view) {
  return corvane::Fail(newError("not implemented"));
}

}  // namespace ondrix::features::stats
