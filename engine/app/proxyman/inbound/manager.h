// The inbound handler manager: the handlers of an instance by tag.
//
// This system takes its flows from the TUN interface, not from inbound servers, so the manager
// normally holds nothing; it exists because every configuration document names it and the
// engine's start needs the role filled. Handlers are added and looked up while the instance is
// built and started, from one thread; a mutex keeps lookups from flow tasks safe all the same.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/features/inbound/inbound.h"

namespace ondrix::app::proxyman::inbound {

class Manager final : public features::inbound::Manager {
 public:
  corvane::Result<void> Start() override;
  corvane::Result<void> Close() override;
  // A handler with a tag already held replaces nothing: "existing tag found: <tag>".
  corvane::Result<void> AddHandler(const ctx::Context& c, std::shared_ptr<features::inbound::Handler> h) override;
  corvane::Result<std::shared_ptr<features::inbound::Handler>> GetHandler(const ctx::Context& c,
                                                                          std::string_view tag) override;
  corvane::Result<void> RemoveHandler(const ctx::Context& c, std::string_view tag) override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<features::inbound::Handler>> handlers_;
  bool running_ = false;
};

}  // namespace ondrix::app::proxyman::inbound
