// The HandlerSelector role: which outbound tags match a list of prefixes (for balancers).
#pragma once

#include <string>
#include <vector>

#include "engine/common/common.h"

namespace ondrix::features::outbound {

class HandlerSelector : public virtual common::Object {
 public:
  // The tags of tagged handlers that begin with any of `prefixes`.
  virtual std::vector<std::string> Select(const std::vector<std::string>& prefixes) = 0;
};

}  // namespace ondrix::features::outbound
