// The outbound Manager: the instance's outbound handlers by tag, and the default one (the first
// added).
//
// Lookups (one per flow) take the read lock; adding and removing take the write lock. A handler
// whose proxy chain leads back to itself is refused when it is added, since such a chain would
// recurse until memory runs out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/features/outbound/outbound.h"
#include "engine/features/outbound/selector.h"

namespace ondrix::app::proxyman::outbound {

class Manager final : public features::outbound::Manager, public features::outbound::HandlerSelector {
 public:
  corvane::Result<void> AddHandler(const ctx::Context& c, std::shared_ptr<features::outbound::Handler> h) override;
  std::shared_ptr<features::outbound::Handler> GetDefaultHandler() override;
  std::shared_ptr<features::outbound::Handler> GetHandler(std::string_view tag) override;
  corvane::Result<void> RemoveHandler(const ctx::Context& c, std::string_view tag) override;
  // The tags of tagged handlers that begin with any of the prefixes (for balancers).
  std::vector<std::string> Select(const std::vector<std::string>& prefixes) override;
  std::optional<std::uint64_t> Generation() const override { return generation_.load(std::memory_order_acquire); }
  corvane::Result<void> Start() override;
  corvane::Result<void> Close() override;

 private:
  // The chain of proxy tags from `h`, when it returns to a handler already on it.
  std::optional<std::string> FindCycle(const features::outbound::Handler& h) const;

  std::shared_mutex access_;
  std::shared_ptr<features::outbound::Handler> default_;
  std::unordered_map<std::string, std::shared_ptr<features::outbound::Handler>> tagged_;
  std::vector<std::shared_ptr<features::outbound::Handler>> untagged_;
  bool running_ = false;
  // Bumped under the write lock by every change of tagged_.
  std::atomic<std::uint64_t> generation_{0};
};

// Registers the module's creators; called once, at start.
int RegisterAtStart();

}  // namespace ondrix::app::proxyman::outbound
