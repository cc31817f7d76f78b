/*
 * Stores a flow's session data in its context under fixed keys and reads it back. Each setter
 * derives a new context, while the records are held by shared_ptr, so contexts derived from one
 * another reach the same object. The ID is a plain value and can differ between parent and child.
 * IDs come from one process-wide generator.
 */
#include "engine/common/session/session.h"

#include <ctime>
#include <mutex>
#include <random>

namespace ondrix::common::session {
namespace {

// Private keys: only this module reads and writes these slots.
const ctx::Key kIDKey{"session.id"};
const ctx::Key kInboundKey{"session.inbound"};
const ctx::Key kOutboundKey{"session.outbound"};
const ctx::Key kContentKey{"session.content"};

// mt19937 changes its state on every draw and has no locking of its own, so gen is used only with
// mu held.
struct Random {
  std::mutex mu;
  std::mt19937 gen{static_cast<uint32_t>(std::time(nullptr))};
};
Random& random() {
  static Random r;
  return r;
}

template <class T>
std::shared_ptr<T> GetShared(const ctx::Context& c, const ctx::Key& key) {
  // Get yields a pointer to the stored shared_ptr; returning a copy keeps the record alive
  // independently of the context.
  const auto* p = c.Get<std::shared_ptr<T>>(key);
  return p ? *p : nullptr;
}

}  // namespace

namespace detail {
// The extern declarations in the header give these const objects external linkage, which the
// header's templates need to reach them.
const ctx::Key kProxyRecordKey{"session.proxyrecord"};
const ctx::Key kProxySessionKey{"session.proxysession"};
}  // namespace detail

ID NewID() {
  Random& r = random();
  std::lock_guard lock(r.mu);
  for (;;) {
    // Zero is drawn again because IDFromContext returns 0 for a context without an ID.
    if (ID id = r.gen(); id != 0) return id;
  }
}

errors::ExportOption ExportIDToError(const ctx::Context& c) {
  ID id = IDFromContext(c);
  // Captures the ID by value, so the option may outlive the context.
  return [id](errors::ExportOptionHolder& h) { h.SessionID = id; };
}

void Content::SetAttribute(std::string name, std::any value) {
  if (!attributes_) attributes_ = std::make_unique<std::unordered_map<std::string, std::any>>();
  (*attributes_)[std::move(name)] = std::move(value);
}

const std::any* Content::Attribute(std::string_view name) const {
  if (!attributes_) return nullptr;
  auto it = attributes_->find(std::string(name));
  // Points into the table: adding other names leaves it valid, while setting the same name again
  // changes the value behind it.
  return it == attributes_->end() ? nullptr : &it->second;
}

ctx::Context ContextWithID(const ctx::Context& c, ID id) { return ctx::WithValue(c, kIDKey, id); }
ID IDFromContext(const ctx::Context& c) {
  const ID* id = c.Get<ID>(kIDKey);
  return id ? *id : 0;
}

ctx::Context ContextWithInbound(const ctx::Context& c, std::shared_ptr<Inbound> v) {
  return ctx::WithValue(c, kInboundKey, std::move(v));
}
std::shared_ptr<Inbound> InboundFromContext(const ctx::Context& c) { return GetShared<Inbound>(c, kInboundKey); }

ctx::Context ContextWithOutbound(const ctx::Context& c, std::shared_ptr<Outbound> v) {
  return ctx::WithValue(c, kOutboundKey, std::move(v));
}
std::shared_ptr<Outbound> OutboundFromContext(const ctx::Context& c) { return GetShared<Outbound>(c, kOutboundKey); }

ctx::Context ContextWithContent(const ctx::Context& c, std::shared_ptr<Content> v) {
  return ctx::WithValue(c, kContentKey, std::move(v));
}
std::shared_ptr<Content> ContentFromContext(const ctx::Context& c) { return GetShared<Content>(c, kContentKey); }

}  // namespace ondrix::common::session
