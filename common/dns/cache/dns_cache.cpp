/*
 * Keeps DNS answers in a map until the TTL of their first answer record runs out. Store and Query
 * put their message through the same summary step and build the key from its first question in the
 * same way, so a matching query finds the answer. Parsing happens before the mutex is taken; the
 * map, the expiry check and the sweep stay under it.
 */
#include "common/dns/cache/dns_cache.h"

#include <algorithm>

#include "common/dns/message.h"
#include "common/dns/parser.h"
#include "common/log/log.h"

namespace corvane::dns::cache {

std::shared_ptr<DnsCache> dnsCache;

namespace {

constexpr std::size_t kEncodeBuffer = 1024;

// The first question of a message that decodes whole, and the TTL of its first answer record
// when it has one.
struct Summary {
  bool ok = false;
  Header header;
  Question question;
  bool has_question = false;
  bool has_answer = false;
  std::uint32_t first_answer_ttl = 0;
};

// Walks every section to the end, since ok is set only after the last record decodes. An early
// return can leave other fields filled in, so callers must test ok first.
Summary summarize(std::span<const std::byte> msg) {
  Summary s;
  auto parser = Parser::Start(msg);
  if (!parser) return s;
  s.header = parser->header();
  while (parser->section() == Section::Question) {
    auto q = parser->NextQuestion();
    if (!q) return s;
    if (!s.has_question) s.question = *q;
    s.has_question = true;
  }
  while (parser->section() != Section::End) {
    auto rr = parser->NextRecord();
    if (!rr) return s;
    if (rr->section == Section::Answer && !s.has_answer) {
      s.has_answer = true;
      s.first_answer_ttl = rr->ttl;
    }
  }
  s.ok = true;
  return s;
}

}  // namespace

std::string CacheKey(const std::string& name_text, std::uint16_t type) {
  std::string key = name_text;
  key.push_back(static_cast<char>(type >> 8));
  key.push_back(static_cast<char>(type & 0xFF));
  return key;
}

// lastCleanup_ calls now_, so now_ must stay declared before it in the class. An empty function is
// replaced by the steady clock, as calling it would throw.
simpleDnsCache::simpleDnsCache(NowFn now)
    : now_(now ? std::move(now) : NowFn([] { return Clock::now(); })), lastCleanup_(now_()) {}

std::size_t simpleDnsCache::size() const {
  std::lock_guard lock(mutex_);
  return storage_.size();
}

void simpleDnsCache::Store(std::span<const std::byte> answer) {
  Summary s = summarize(answer);
  if (!s.ok || s.header.rcode() != 0 || !s.has_question || !s.has_answer) return;
  std::string key = CacheKey(s.question.name.ToString(), static_cast<std::uint16_t>(s.question.type));
  std::lock_guard lock(mutex_);
  Clock::time_point now = now_();
  // Replaces an entry already under this key, so a newer answer brings its own expiry.
  storage_[key] = dnsCacheEntry{std::vector<std::byte>(answer.begin(), answer.end()),
                                now + std::chrono::seconds(s.first_answer_ttl)};
  log::Debugf("stored dns answer with key: {}, ttl: {} sec", key, s.first_answer_ttl);
  if (now - lastCleanup_ > kSweepInterval) {
    sweep(now);
    lastCleanup_ = now;
  }
}

void simpleDnsCache::sweep(Clock::time_point now) {
  log::Debugf("cleaning up dns {} cache entries", storage_.size());
  std::unordered_map<std::string, dnsCacheEntry> kept;
  for (auto& [key, entry] : storage_) {
    // Keys are const inside the map, so they are copied while the messages are moved.
    if (entry.exp > now) kept.emplace(key, std::move(entry));
  }
  storage_ = std::move(kept);
  log::Debugf("cleanup done, remaining {} entries", storage_.size());
}

std::vector<std::byte> simpleDnsCache::Query(std::span<const std::byte> query) {
  Summary s = summarize(query);
  if (!s.ok || !s.has_question) return {};
  std::string key = CacheKey(s.question.name.ToString(), static_cast<std::uint16_t>(s.question.type));
  std::vector<std::byte> stored;
  {
    std::lock_guard lock(mutex_);
    auto it = storage_.find(key);
    if (it == storage_.end()) return {};
    // Strictly later than the expiry, so a TTL of 0 can still hit at the instant of storing.
    if (now_() > it->second.exp) {
      storage_.erase(it);
      return {};
    }
    // Copied under the lock so that decoding and encoding can run without it.
    stored = it->second.msg;
  }
  // Re-encoded rather than patched, so the answer is a fresh, uncompressed message; it decoded
  // when it was stored, so only an encoding failure can make this a miss.
  auto m = DecodeMessage(stored);
  if (!m) return {};
  m->header.id = s.header.id;
  std::vector<std::byte> out;
  out.reserve(std::max(kEncodeBuffer, stored.size()));
  if (!EncodeMessage(*m, out)) return {};
  log::Debugf("got dns answer from cache with key: {}", key);
  return out;
}

}  // namespace corvane::dns::cache
