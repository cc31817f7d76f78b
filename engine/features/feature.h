// Features: the services one engine instance holds, each filling one role.
//
// A role is an abstract class with a static identity `kType`; a feature's Type() names its role,
// never its implementation class, so the instance can find "the Router" whatever implements it.
// Roles live in this tree; implementations live in their own modules and derive from the role.
#pragma once

#include <concepts>
#include <string_view>

#include "common/result/result.h"
#include "engine/common/common.h"

namespace ondrix::features {

// Identity of a role: compared by address; the name is for messages only.
struct FeatureType {
  std::string_view name;
};

class Feature : public common::Closable {
 public:
  virtual corvane::Result<void> Start() = 0;
  virtual const FeatureType& Type() const = 0;
};

template <class R>
concept FeatureRole = std::derived_from<R, Feature> && requires {
  { R::kType } -> std::convertible_to<const FeatureType&>;
};

}  // namespace ondrix::features
