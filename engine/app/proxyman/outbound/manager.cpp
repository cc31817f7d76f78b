/*
 * Keeps outbound handlers in a table by tag, with a separate list for untagged ones, and answers
 * lookups by tag and by prefix. AddHandler takes the write lock, lets FindCycle walk the
 * newcomer's proxy chain, and stores the handler only if the walk finds no loop. Changes to the
 * tagged table move the generation counter, so a balancer can tell whether an earlier Select
 * result still holds. RegisterAtStart ties the two configuration types to the functions that build
 * a manager and a handler.
 */
#include "engine/app/proxyman/outbound/manager.h"

#include <mutex>
#include <set>

#include "engine/app/proxyman/config.pb.h"
#include "engine/app/proxyman/outbound/handler.h"
#include "engine/common/errors/errors.h"
#include "engine/common/type.h"

namespace ondrix::app::proxyman::outbound {
namespace {

constexpr common::errors::Module newError{"app/proxyman/outbound"};

// Another implementation of the interface fails the cast and yields an empty tag, which ends
// FindCycle's walk there.
std::string ProxyTagOf(const features::outbound::Handler& h) {
  if (const auto* ours = dynamic_cast<const Handler*>(&h)) return ours->ProxyTag();
  return {};
}

}  // namespace

// A handler names at most one next hop, so the walk either runs out or meets a tag again. Example:
// b, chaining to a, is accepted while a is missing; adding a, which chains to b, then gives "a > b
// > a" and is refused. The caller must hold access_, as tagged_ is read here without locking.
std::optional<std::string> Manager::FindCycle(const features::outbound::Handler& h) const {
  std::string path = h.Tag();
  std::set<std::string> seen{h.Tag()};
  std::string next = ProxyTagOf(h);
  while (!next.empty()) {
    path += " > " + next;
    if (!seen.insert(next).second) return path;
    const features::outbound::Handler* step = nullptr;
    if (next == h.Tag()) {
      step = &h;
    } else if (auto it = tagged_.find(next); it != tagged_.end()) {
      step = it->second.get();
    }
    if (!step) return std::nullopt;  // a missing tag falls back to dialling directly
    next = ProxyTagOf(*step);
  }
  return std::nullopt;
}

corvane::Result<void> Manager::AddHandler(const ctx::Context&, std::shared_ptr<features::outbound::Handler> h) {
  std::unique_lock lock(access_);
  std::string tag = h->Tag();
  // No proxy tag can name an untagged handler, so no chain can lead back to it.
  if (!tag.empty()) {
    if (auto cycle = FindCycle(*h)) {
      return corvane::Fail(newError("outbound [", tag, "] chains its connections back to itself: ", *cycle).AtError());
    }
  }
  if (!default_) default_ = h;
  if (!tag.empty()) {
    tagged_[tag] = h;
    generation_.fetch_add(1, std::memory_order_acq_rel);
  } else {
    untagged_.push_back(h);
  }
  if (running_) return h->Start();
  return corvane::Ok();
}

std::shared_ptr<features::outbound::Handler> Manager::GetDefaultHandler() {
  std::shared_lock lock(access_);
  return default_;
}

std::shared_ptr<features::outbound::Handler> Manager::GetHandler(std::string_view tag) {
  std::shared_lock lock(access_);
  auto it = tagged_.find(std::string(tag));
  return it == tagged_.end() ? nullptr : it->second;
}

corvane::Result<void> Manager::RemoveHandler(const ctx::Context&, std::string_view tag) {
  if (tag.empty()) return corvane::Fail(common::ErrNoClue());
  std::unique_lock lock(access_);
  if (tagged_.erase(std::string(tag)) > 0) generation_.fetch_add(1, std::memory_order_acq_rel);
  // No stored handler is promoted: GetDefaultHandler gives null until the next AddHandler fills
  // the place.
  if (default_ && default_->Tag() == tag) default_.reset();
  return corvane::Ok();
}

std::vector<std::string> Manager::Select(const std::vector<std::string>& prefixes) {
  std::shared_lock lock(access_);
  std::vector<std::string> tags;
  for (const auto& [tag, h] : tagged_) {
    for (const auto& p : prefixes) {
      if (tag.starts_with(p)) {
        tags.push_back(tag);
        // Without the break, a tag matching two prefixes would be listed twice and drawn twice as
        // often.
        break;
      }
    }
  }
  return tags;
}

corvane::Result<void> Manager::Start() {
  std::unique_lock lock(access_);
  running_ = true;
  for (const auto& [tag, h] : tagged_) {
    if (auto r = h->Start(); !r) return r;
  }
  for (const auto& h : untagged_) {
    if (auto r = h->Start(); !r) return r;
  }
  return corvane::Ok();
}

// Start returns at the first failure; Close goes through both collections regardless and combines
// the results.
corvane::Result<void> Manager::Close() {
  std::unique_lock lock(access_);
  running_ = false;
  std::vector<corvane::Result<void>> results;
  for (const auto& [tag, h] : tagged_) results.push_back(h->Close());
  for (const auto& h : untagged_) results.push_back(h->Close());
  return common::errors::Combine(results);
}

namespace {

corvane::Result<common::ObjectPtr> NewManager(const ctx::Context&,
                                              const ::ondrix::core::app::proxyman::OutboundConfig&) {
  return common::ObjectPtr(std::make_shared<Manager>());
}

corvane::Result<common::ObjectPtr> NewHandler(const ctx::Context& c,
                                              const ::ondrix::core::OutboundHandlerConfig& config) {
  CORVANE_TRY(h, Handler::New(c, config));
  return common::ObjectPtr(h);
}

}  // namespace

int RegisterAtStart() {
  return common::RegisterConfigAtStart<::ondrix::core::app::proxyman::OutboundConfig>(&NewManager) +
         common::RegisterConfigAtStart<::ondrix::core::OutboundHandlerConfig>(&NewHandler);
}

}  // namespace ondrix::app::proxyman::outbound

// Registers the creators at start; the library's link option keeps this object in every binary.
extern "C" const int ondrix_app_proxyman_outbound_anchor = ondrix::app::proxyman::outbound::RegisterAtStart();
