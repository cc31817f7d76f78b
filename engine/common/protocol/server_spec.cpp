/*
 * Holds servers with their users and validity, and the list that flows pick from. Each ServerSpec
 * guards its validity and users with its own lock, and ServerList guards the vector with another.
 * List methods call into specs while holding the list lock, and specs never call back, so the
 * order is list, then spec. Expired entries stay until GetServer meets them.
 */
#include "engine/common/protocol/server_spec.h"

#include "engine/common/dice/dice.h"
#include "engine/common/errors/errors.h"

namespace ondrix::common::protocol {

namespace {

constexpr errors::Module newError{"common/protocol"};

// An empty Clock falls back to the system clock; tests pass their own to move time by hand.
std::chrono::system_clock::time_point Now(const Clock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

}  // namespace

ServerSpec::ServerSpec(net::Destination dest, ValidStrategy valid, std::vector<MemoryUser> users, Clock clock)
    : dest_(std::move(dest)), valid_(valid), users_(std::move(users)), clock_(std::move(clock)) {}

bool ServerSpec::IsValid() const {
  std::shared_lock lock(mu_);
  return !valid_.until || Now(clock_) < *valid_.until;
}

void ServerSpec::Invalidate() {
  std::unique_lock lock(mu_);
  // The epoch lies before any present-day clock reading, so the server is expired yet still counts
  // as time-limited.
  if (valid_.until) valid_.until = std::chrono::system_clock::time_point{};
}

void ServerSpec::ExtendTo(std::chrono::system_clock::time_point until) {
  std::unique_lock lock(mu_);
  // Only moves forward: with 10:05 stored, a call with 10:02 changes nothing.
  if (valid_.until && *valid_.until < until) valid_.until = until;
}

bool ServerSpec::IsTimeLimited() const { return Until().has_value(); }

std::optional<std::chrono::system_clock::time_point> ServerSpec::Until() const {
  std::shared_lock lock(mu_);
  return valid_.until;
}

bool ServerSpec::HasUser(const MemoryUser& user) const {
  std::shared_lock lock(mu_);
  for (const MemoryUser& u : users_) {
    // Users without an account match nobody, not even each other.
    if (u.Account && user.Account && u.Account->Equals(*user.Account)) return true;
  }
  return false;
}

void ServerSpec::AddUser(MemoryUser user) {
  std::unique_lock lock(mu_);
  users_.push_back(std::move(user));
}

std::optional<MemoryUser> ServerSpec::PickUser() const {
  std::shared_lock lock(mu_);
  switch (users_.size()) {
    case 0: return std::nullopt;
    case 1: return users_[0];
    default: return users_[dice::Roll(static_cast<uint32_t>(users_.size()))];
  }
}

corvane::Result<ServerSpecPtr> ServerSpecFromEndpoint(const ::ondrix::core::common::protocol::ServerEndpoint& ep) {
  std::optional<net::Address> address = ep.has_address() ? net::AsAddress(&ep.address()) : std::nullopt;
  // An endpoint with no address and one whose address does not convert both end here.
  if (!address) return corvane::Fail(newError("server address is not set").AtError());
  CORVANE_TRY(port, net::PortFromInt(ep.port()));
  std::vector<MemoryUser> users;
  for (const auto& u : ep.user()) {
    CORVANE_TRY(user, ToMemoryUser(u));
    users.push_back(std::move(user));
  }
  return std::make_shared<ServerSpec>(net::TCPDestination(*address, port), ValidStrategy::Always(), std::move(users));
}

void ServerList::AddServer(ServerSpecPtr server) {
  std::unique_lock lock(mu_);
  servers_.push_back(std::move(server));
}

void ServerList::AddOrExtendServer(ServerSpecPtr server) {
  // One user stands for the whole server in the comparison; if there is none, the destination
  // alone decides.
  std::optional<MemoryUser> user = server->PickUser();
  // Held across search and insert, so two flows learning the same server cannot both miss it and
  // both add it.
  std::unique_lock lock(mu_);
  for (const ServerSpecPtr& s : servers_) {
    // Configured servers are passed over, so a learned duplicate of one gets its own entry.
    if (!s->IsTimeLimited() || !(s->Destination() == server->Destination())) continue;
    if (user && !s->HasUser(*user)) continue;
    // An entry met expired is extended too: it is still in the list, and dropping and adding
    // it again would only reorder the list.
    if (auto until = server->Until()) s->ExtendTo(*until);
    return;
  }
  servers_.push_back(std::move(server));
}

size_t ServerList::Size() const {
  std::shared_lock lock(mu_);
  return servers_.size();
}

ServerSpecPtr ServerList::GetServer(size_t i) {
  // Exclusive even though this looks like a read, since expired entries are removed.
  std::unique_lock lock(mu_);
  while (i < servers_.size()) {
    if (servers_[i]->IsValid()) return servers_[i];
    // The last entry fills slot `i` and is tested next, so `i` does not advance: [A, expired, C]
    // with i = 1 becomes [A, C] and gives C.
    servers_[i] = std::move(servers_.back());
    servers_.pop_back();
  }
  return nullptr;
}

}  // namespace ondrix::common::protocol
