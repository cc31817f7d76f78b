// The inbound Manager role and the inbound Handler it holds by tag.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/common/ctx/context.h"
#include "engine/features/feature.h"

namespace ondrix::features::inbound {

// Has no Type(), unlike a Feature, so it is found by its tag and not by role.
class Handler : public common::Closable {
 public:
  virtual corvane::Result<void> Start() = 0;
  virtual std::string Tag() const = 0;
};

class Manager : public Feature {
 public:
  static constexpr FeatureType kType{"inbound.Manager"};
  const FeatureType& Type() const override { return kType; }
  // Ownership is shared, so a handler obtained earlier from GetHandler stays valid for its holder
  // after removal.
  virtual corvane::Result<void> AddHandler(const ctx::Context& c, std::shared_ptr<Handler> h) = 0;
  // Failure arrives as an error, whereas the outbound Manager's GetHandler returns a bare pointer.
  virtual corvane::Result<std::shared_ptr<Handler>> GetHandler(const ctx::Context& c, std::string_view tag) = 0;
  virtual corvane::Result<void> RemoveHandler(const ctx::Context& c, std::string_view tag) = 0;
};

}  // namespace ondrix::features::inbound
