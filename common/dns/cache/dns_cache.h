// The DNS answer cache: answers keyed by question name and type, kept for the TTL of their
// first answer record, for handlers that answer DNS themselves.
//
// Owns the stored copies of the answers; never asks anyone for an answer itself. In this
// daemon start-up creates it (unless "disableDNSCache" is set) and keeps it in `dnsCache`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::dns::cache {

class DnsCache {
 public:
  virtual ~DnsCache() = default;
  // The stored answer for the query's first question, with the query's message ID; empty for a
  // miss (no entry, an expired entry, or a query that does not decode).
  virtual std::vector<std::byte> Query(std::span<const std::byte> query) = 0;
  // Keeps a copy of an answer that decodes, has RCODE 0, a question and an answer record.
  virtual void Store(std::span<const std::byte> answer) = 0;
};

using Clock = std::chrono::steady_clock;
using NowFn = std::function<Clock::time_point()>;

// The one implementation. Expired entries go when a query finds them or when a Store more than
// 300 seconds after the last sweep sweeps them all. One mutex serialises everything.
class simpleDnsCache final : public DnsCache {
 public:
  // `now` is the clock (tests pass their own); the last sweep counts as now.
  explicit simpleDnsCache(NowFn now = {});

  std::vector<std::byte> Query(std::span<const std::byte> query) override;
  void Store(std::span<const std::byte> answer) override;

  std::size_t size() const;

  static constexpr std::chrono::seconds kSweepInterval{300};

 private:
  struct dnsCacheEntry {
    std::vector<std::byte> msg;
    Clock::time_point exp;
  };
  void sweep(Clock::time_point now);  // with mutex_ held

  NowFn now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, dnsCacheEntry> storage_;
  Clock::time_point lastCleanup_;
};

// The key: the question name in text form with its trailing dot and its letter case, then the
// question type as two big-endian bytes. The class is not part of it.
std::string CacheKey(const std::string& name_text, std::uint16_t type);

// The process's DNS cache, or empty: written once by the DNS cache module's post-parse action.
extern std::shared_ptr<DnsCache> dnsCache;

}  // namespace corvane::dns::cache
