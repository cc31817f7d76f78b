// Per-flow session data carried in the flow's context.
//
// Owns the session keys and the records stored under them. The records under Inbound, Outbound,
// ProxyRecord, the statistics session and Content are shared, mutable objects: whoever finds one
// in the context updates it in place; whoever finds none creates one and derives a context that
// carries it. They are filled by one task after another (handler, dispatcher, outbound), never
// concurrently, so they carry no lock.
//
// The proxy record and the statistics session are defined by the statistics module
// (common/stats); their slots here are typed by the caller so this module does not depend on it.
// Those two are read by the statistics page while the flow updates them, so they guard their own
// texts and count bytes atomically.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/common/ctx/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/destination.h"
#include "engine/common/protocol/user.h"

namespace ondrix::common::session {

// A flow's session ID; never 0.
using ID = uint32_t;

// A pseudo-random, non-zero ID. Not meant to be unpredictable.
ID NewID();

// An export option that tags an error written to the log with the context's session ID.
errors::ExportOption ExportIDToError(const ctx::Context& c);

struct Inbound {
  net::Destination Source;   // the flow's originator
  net::Destination Gateway;  // where it arrived
  std::string Tag;
  std::shared_ptr<protocol::MemoryUser> User;
  bool NoSource = false;  // the source does not identify the flow
};

struct Outbound {
  net::Destination Target;
  std::optional<net::Address> Gateway;  // local address for outgoing sockets
  std::vector<net::Address> ResolvedIPs;
  std::chrono::nanoseconds Timeout{0};  // UDP idle time-out; 0 = default
};

struct SniffingRequest {
  std::vector<std::string> OverrideDestinationForProtocol;
  bool Enabled = false;
};

struct Content {
  std::string Protocol;  // empty when unknown
  session::SniffingRequest SniffingRequest;
  std::vector<std::string> Application;
  std::string Network;  // "tcp" or "udp"
  std::string LocalAddr;
  std::string RemoteAddr;
  std::string Extra;
  std::string OutboundTag;

  void SetAttribute(std::string name, std::any value);
  // None when absent.
  const std::any* Attribute(std::string_view name) const;
  // The whole table; null until the first SetAttribute.
  const std::unordered_map<std::string, std::any>* Attributes() const { return attributes_.get(); }

 private:
  std::unique_ptr<std::unordered_map<std::string, std::any>> attributes_;
};

ctx::Context ContextWithID(const ctx::Context& c, ID id);
ID IDFromContext(const ctx::Context& c);  // 0 when absent

ctx::Context ContextWithInbound(const ctx::Context& c, std::shared_ptr<Inbound> v);
std::shared_ptr<Inbound> InboundFromContext(const ctx::Context& c);

ctx::Context ContextWithOutbound(const ctx::Context& c, std::shared_ptr<Outbound> v);
std::shared_ptr<Outbound> OutboundFromContext(const ctx::Context& c);

ctx::Context ContextWithContent(const ctx::Context& c, std::shared_ptr<Content> v);
std::shared_ptr<Content> ContentFromContext(const ctx::Context& c);

namespace detail {
extern const ctx::Key kProxyRecordKey;
extern const ctx::Key kProxySessionKey;
}  // namespace detail

// Null when absent or when the slot holds another type than R.
template <class R>
ctx::Context ContextWithProxyRecord(const ctx::Context& c, std::shared_ptr<R> record) {
  return ctx::WithValue(c, detail::kProxyRecordKey, std::move(record));
}
template <class R>
std::shared_ptr<R> ProxyRecordFromContext(const ctx::Context& c) {
  const auto* p = c.Get<std::shared_ptr<R>>(detail::kProxyRecordKey);
  return p ? *p : nullptr;
}

template <class S>
ctx::Context ContextWithProxySession(const ctx::Context& c, std::shared_ptr<S> s) {
  return ctx::WithValue(c, detail::kProxySessionKey, std::move(s));
}
template <class S>
std::shared_ptr<S> ProxySessionFromContext(const ctx::Context& c) {
  const auto* p = c.Get<std::shared_ptr<S>>(detail::kProxySessionKey);
  return p ? *p : nullptr;
}

}  // namespace ondrix::common::session
