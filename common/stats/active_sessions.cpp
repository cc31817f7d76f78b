/*
 * Spreads sessions over separately locked shards: each keyed call first hashes its key to a shard,
 * then works under that shard's lock alone. Callers receive shared pointers, so a session stays
 * alive after its removal while someone still holds it.
 */
#include "common/stats/active_sessions.h"

#include <cstdint>
#include <functional>

namespace corvane::stats {

ActiveSessions::Shard& ActiveSessions::ShardOf(SessionKey key) const {
  // Keys are heap addresses: the low bits are alignment, so mix before picking a shard.
  auto h = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(key) * 0x9E3779B97F4A7C15ull >> 32);
  return shards_[h % kShards];
}

void ActiveSessions::Put(SessionKey key, std::shared_ptr<Session> s) {
  Shard& sh = ShardOf(key);
  std::lock_guard lock(sh.mu);
  sh.sessions.insert_or_assign(key, std::move(s));
}

std::shared_ptr<Session> ActiveSessions::Get(SessionKey key) const {
  Shard& sh = ShardOf(key);
  std::lock_guard lock(sh.mu);
  auto it = sh.sessions.find(key);
  return it == sh.sessions.end() ? nullptr : it->second;
}

std::shared_ptr<Session> ActiveSessions::Take(SessionKey key) {
  Shard& sh = ShardOf(key);
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(sh.mu);
    auto it = sh.sessions.find(key);
    if (it == sh.sessions.end()) return nullptr;
    s = std::move(it->second);
    sh.sessions.erase(it);
  }
  return s;
}

// Shards are locked one after another, so this is not a snapshot of one instant: a session put or
// taken meanwhile may or may not appear.
std::vector<std::shared_ptr<Session>> ActiveSessions::All() const {
  std::vector<std::shared_ptr<Session>> out;
  for (Shard& sh : shards_) {
    std::lock_guard lock(sh.mu);
    out.reserve(out.size() + sh.sessions.size());
    for (const auto& [key, s] : sh.sessions) out.push_back(s);
  }
  return out;
}

}  // namespace corvane::stats
