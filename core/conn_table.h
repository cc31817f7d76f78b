// A concurrent hash table for the bridge's flow tables (tcpConns, udpConns).
//
// Safe for concurrent use without lwipMutex. Its shard locks are the innermost locks of the
// bridge: nothing is called while one is held, so they nest under lwipMutex and under any flow
// record's own lock.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::core {

template <class K, class V, class Hash = std::hash<K>>
class ConnTable {
 public:
  std::shared_ptr<V> Load(const K& k) const {
    const Shard& s = shard(k);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(k);
    return it == s.map.end() ? nullptr : it->second;
  }

  // Stores v under k unless k is taken; true when stored.
  bool Insert(const K& k, std::shared_ptr<V> v) {
    Shard& s = shard(k);
    std::lock_guard lock(s.mu);
    return s.map.emplace(k, std::move(v)).second;
  }

  void Store(const K& k, std::shared_ptr<V> v) {
    Shard& s = shard(k);
    std::lock_guard lock(s.mu);
    s.map[k] = std::move(v);
  }

  // Removes k only while it still maps to `expected` (a newer flow may have taken the key).
  bool Remove(const K& k, const V* expected = nullptr) {
    Shard& s = shard(k);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end() || (expected && it->second.get() != expected)) return false;
    s.map.erase(it);
    return true;
  }

  bool Contains(const K& k) const { return Load(k) != nullptr; }

  std::size_t Size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  // A snapshot of the values, so callers can act on them without holding a shard lock.
  std::vector<std::shared_ptr<V>> Values() const {
    std::vector<std::shared_ptr<V>> out;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      for (const auto& [k, v] : s.map) out.push_back(v);
    }
    return out;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<K, std::shared_ptr<V>, Hash> map;
  };
  Shard& shard(const K& k) { return shards_[Hash{}(k) % kShards]; }
  const Shard& shard(const K& k) const { return shards_[Hash{}(k) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace corvane::core
