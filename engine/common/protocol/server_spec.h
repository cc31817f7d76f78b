// Remote servers of an outbound protocol: one server with its users (ServerSpec) and the
// ordered list of them (ServerList), shared by every flow of the outbound.
//
// Configured servers are always valid; servers learned from a peer (a switch-account command)
// are valid until a time and dropped when GetServer meets them expired. Every member is
// thread-safe; nothing here blocks beyond its own short locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "common/result/result.h"
#include "engine/common/net/destination.h"
#include "engine/common/protocol/server_spec.pb.h"
#include "engine/common/protocol/user.h"

namespace ondrix::common::protocol {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Validity of a server: none means always valid (alwaysValidStrategy), a time means valid
// while the clock is before it (timeoutValidStrategy).
struct ValidStrategy {
  std::optional<std::chrono::system_clock::time_point> until;

  static ValidStrategy Always() { return {}; }
  static ValidStrategy Until(std::chrono::system_clock::time_point t) { return {t}; }
};

class ServerSpec {
 public:
  ServerSpec(net::Destination dest, ValidStrategy valid, std::vector<MemoryUser> users = {}, Clock clock = {});

  const net::Destination& Destination() const { return dest_; }

  bool IsValid() const;
  // Expires a server learned from a peer now; a configured server stays valid.
  void Invalidate();
  // A learned server stays valid until the later of its current time and `until`.
  void ExtendTo(std::chrono::system_clock::time_point until);
  bool IsTimeLimited() const;
  std::optional<std::chrono::system_clock::time_point> Until() const;

  bool HasUser(const MemoryUser& user) const;
  void AddUser(MemoryUser user);
  // None for no users, the only one, or a random one.
  std::optional<MemoryUser> PickUser() const;

 private:
  mutable std::shared_mutex mu_;
  net::Destination dest_;
  ValidStrategy valid_;            // guarded by mu_
  std::vector<MemoryUser> users_;  // guarded by mu_
  Clock clock_;
};

using ServerSpecPtr = std::shared_ptr<ServerSpec>;

// The address, port (as TCP) and users of a configured server; the users' errors unchanged.
corvane::Result<ServerSpecPtr> ServerSpecFromEndpoint(const ::ondrix::core::common::protocol::ServerEndpoint& ep);

class ServerList {
 public:
  void AddServer(ServerSpecPtr server);
  // A learned server: when the list already holds a time-limited server with the same
  // destination and a user with the same account, that entry is extended instead, so that a
  // peer repeating the command cannot grow the list without bound.
  void AddOrExtendServer(ServerSpecPtr server);
  size_t Size() const;
  // Entry i, or none past the end; expired entries met on the way are replaced by the last one.
  ServerSpecPtr GetServer(size_t i);

 private:
  mutable std::shared_mutex mu_;
  std::vector<ServerSpecPtr> servers_;  // guarded by mu_
};

}  // namespace ondrix::common::protocol
