// ActiveSessions: the concurrent table of active sessions, keyed by flow identity.
//
// Sharded by key so that flows on different threads rarely meet on one lock; each shard's lock
// is held only to insert, find, erase or copy out pointers.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/stats/session.h"

namespace corvane::stats {

class ActiveSessions {
 public:
  void Put(SessionKey key, std::shared_ptr<Session> s);
  std::shared_ptr<Session> Get(SessionKey key) const;
  // Removes and returns the session under key (null when none).
  std::shared_ptr<Session> Take(SessionKey key);
  // Every session, in no particular order.
  std::vector<std::shared_ptr<Session>> All() const;

 private:
  static constexpr std::size_t kShards = 32;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<SessionKey, std::shared_ptr<Session>> sessions;
  };
  Shard& ShardOf(SessionKey key) const;

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace corvane::stats
