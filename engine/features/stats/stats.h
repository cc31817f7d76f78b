// The statistics Manager role and its counters (the built-in default: noop_manager.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/features/feature.h"

namespace ondrix::features::stats {

class Counter {
 public:
  virtual ~Counter() = default;
  virtual int64_t Add(int64_t delta) = 0;  // returns the new value
  virtual int64_t Set(int64_t value) = 0;  // returns the old value
  virtual int64_t Value() const = 0;
};

class Manager : public Feature {
 public:
  static constexpr FeatureType kType{"stats.Manager"};
  const FeatureType& Type() const override { return kType; }
  virtual std::shared_ptr<Counter> GetCounter(std::string_view name) = 0;
  virtual corvane::Result<std::shared_ptr<Counter>> RegisterCounter(std::string_view name) = 0;
};

// The existing counter of that name, else a newly registered one.
corvane::Result<std::shared_ptr<Counter>> GetOrRegisterCounter(Manager& m, std::string_view name);

}  // namespace ondrix::features::stats
