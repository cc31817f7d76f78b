// The HandlerSelector role: which outbound tags match a list of prefixes (for balancers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/common.h"

namespace ondrix::features::outbound {

class HandlerSelector : public virtual common::Object {
 public:
  // The tags of tagged handlers that begin with any of `prefixes`.
  virtual std::vector<std::string> Select(const std::vector<std::string>& prefixes) = 0;
  // A number that changes whenever a later Select could answer differently (handlers added or
  // removed), so callers may keep an answer until it changes; none when the selector cannot say.
  virtual std::optional<std::uint64_t> Generation() const { return std::nullopt; }
};

}  // namespace ondrix::features::outbound
