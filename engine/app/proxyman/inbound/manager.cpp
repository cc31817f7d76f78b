/*
 * Keeps inbound handlers in a list, finds them by tag and carries start and close through to them.
 * One mutex guards the list and the running flag, and handlers are started and closed after it is
 * released. A handler added before Start is started by Start; one added later is started by
 * AddHandler itself.
 */
#include "engine/app/proxyman/inbound/manager.h"

#include "engine/app/proxyman/inbound/config.pb.h"
#include "engine/common/errors/errors.h"
#include "engine/common/type.h"

namespace ondrix::app::proxyman::inbound {
namespace {

constexpr common::errors::Module newError{"app/proxyman/inbound"};

}  // namespace

corvane::Result<void> Manager::Start() {
  std::vector<std::shared_ptr<features::inbound::Handler>> handlers;
  {
    // The flag is set and the list copied under one lock, so a handler added at the same time is
    // either in this copy or sees the flag, and is not missed or started twice. Starting from the
    // copy lets a handler call back into the manager without a deadlock.
    std::lock_guard lock(mu_);
    running_ = true;
    handlers = handlers_;
  }
  for (const auto& h : handlers) {
    // The first failure ends the loop, so the handlers after it are not started.
    if (auto r = h->Start(); !r) return r;
  }
  return corvane::Ok();
}

corvane::Result<void> Manager::Close() {
  std::vector<std::shared_ptr<features::inbound::Handler>> handlers;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    handlers = handlers_;
  }
  std::vector<corvane::Result<void>> results;
  // Unlike Start, this goes on past failures, so one handler that fails to close does not keep the
  // others open; the errors are combined.
  for (const auto& h : handlers) results.push_back(h->Close());
  return common::errors::Combine(results);
}

corvane::Result<void> Manager::AddHandler(const ctx::Context&, std::shared_ptr<features::inbound::Handler> h) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    std::string tag = h->Tag();
    // Only non-empty tags must be unique; any number of untagged handlers may be held.
    if (!tag.empty()) {
      for (const auto& held : handlers_) {
        if (held->Tag() == tag) return corvane::Fail(newError("existing tag found: ", tag));
      }
    }
    handlers_.push_back(h);
    start = running_;
  }
  if (start) return h->Start();
  return corvane::Ok();
}

corvane::Result<std::shared_ptr<features::inbound::Handler>> Manager::GetHandler(const ctx::Context&,
                                                                                 std::string_view tag) {
  std::lock_guard lock(mu_);
  for (const auto& h : handlers_) {
    if (h->Tag() == tag) return h;
  }
  return corvane::Fail(newError("handler not found: ", tag));
}

corvane::Result<void> Manager::RemoveHandler(const ctx::Context&, std::string_view tag) {
  // Untagged handlers cannot be told apart, so an empty tag is refused instead of removing the
  // first of them.
  if (tag.empty()) return corvane::Fail(common::ErrNoClue());
  std::shared_ptr<features::inbound::Handler> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
      if ((*it)->Tag() == tag) {
        // Copied before the erase, which drops the list's own reference; the handler is then
        // closed outside the lock.
        removed = *it;
        handlers_.erase(it);
        break;
      }
    }
  }
  if (!removed) return corvane::Fail(newError("handler not found: ", tag));
  return removed->Close();
}

}  // namespace ondrix::app::proxyman::inbound

// Registers the creator at start; the library's link option keeps this object in every binary.
extern "C" const int ondrix_app_proxyman_inbound_anchor =
    ondrix::common::RegisterConfigAtStart<::ondrix::core::app::proxyman::InboundConfig>(
        [](const ondrix::ctx::Context&,
           const ::ondrix::core::app::proxyman::InboundConfig&) -> corvane::Result<ondrix::common::ObjectPtr> {
          return ondrix::common::ObjectPtr(std::make_shared<ondrix::app::proxyman::inbound::Manager>());
        });
