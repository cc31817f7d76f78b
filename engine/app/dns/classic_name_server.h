// A plain DNS server spoken to over UDP through the engine itself, with its answer cache.
//
// Owns: the cache (fully qualified domain, lower case, to the A and AAAA answers with their
// expiry; at most `cache_names` names, the least recently used going first), the pending table
// (message id to the question asked; at most `pending` entries), and the waiters of lookups for
// each name.
//
// Queries go out through a sender, in production the UDP packet dispatcher, so they are routed
// like any flow. Message ids come from a cryptographic random source. A reply is used only when
// it comes from the server's own address and port, carries a pending id and answers exactly the
// question sent under that id; anything else is dropped and counted, and leaves the pending entry
// in place for the real answer. A reply that is truncated or malformed fails the query at this
// server at once. Lookups of a name already asked for wait for that query's answer instead of
// sending another.
//
// Lookups run on their callers' loops, replies arrive on the query flows' loops: the tables sit
// behind one mutex held only for short sections that never suspend; a waiting lookup is woken by
// a handler posted to its own executor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/dns/name.h"
#include "engine/app/dns/name_server.h"
#include "engine/common/buf/buffer.h"
#include "engine/common/net/destination.h"

namespace ondrix::app::dns {

class ClassicNameServer final : public NameServer, public std::enable_shared_from_this<ClassicNameServer> {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends one query datagram with the query's own context.
  using Sender =
      std::function<void(const ctx::Context& c, const common::net::Destination& to, common::buf::BufferPtr query)>;
  struct Limits {
    std::size_t cache_names = 10000;
    std::size_t pending = 4096;
  };
  struct Counters {
    std::uint64_t sent = 0;     // query datagrams handed to the sender
    std::uint64_t dropped = 0;  // replies not taken (stranger, unknown id, other question, unreadable)
    std::uint64_t failed = 0;   // taken replies that were truncated or malformed
  };

  // `client_ip` (4 or 16 bytes, or empty) is announced in the EDNS client-subnet option.
  ClassicNameServer(common::net::Destination address, std::string client_ip, Limits limits);
  ClassicNameServer(common::net::Destination address, std::string client_ip)
      : ClassicNameServer(std::move(address), std::move(client_ip), Limits{}) {}
  ~ClassicNameServer() override;

  // Where queries leave (in production a UDP packet dispatcher, whose replies come back to
  // HandleResponse). Until then a query fails with "DNS server <name> is not ready".
  void SetSender(Sender sender);

  const std::string& Name() const override { return name_; }
  boost::asio::awaitable<corvane::Result<IPList>> QueryIP(ctx::Context c, std::string domain, bool v4,
                                                          bool v6) override;

  // A datagram that arrived from `from` on one of the query flows. Never throws.
  void HandleResponse(const common::net::Destination& from, std::span<const std::byte> msg);

  // Registers and sends the queries for `fqdn` (lower case, final dot) that are not already in
  // flight. Fails when the name is not a domain, the pending table is full, or nothing can send.
  corvane::Result<void> SendQuery(const ctx::Context& c, const std::string& fqdn, bool v4, bool v6);
  // The cache as a lookup sees it: addresses, an answer error, "empty response", or
  // RecordNotFound(). With `every_family`, a wanted family not cached yet makes the whole
  // result RecordNotFound().
  corvane::Result<IPList> FindIPsForDomain(const std::string& fqdn, bool v4, bool v6, bool every_family = false);

  Counters Stats() const;
  std::size_t CachedNames() const;
  std::size_t PendingQueries() const;

 private:
  struct IPRecord {
    IPList ips;
    Clock::time_point expire;
    std::uint8_t rcode = 0;
  };
  struct CacheEntry {
    std::optional<IPRecord> a, aaaa;
    std::list<std::string>::iterator lru;
  };
  struct Pending {
    corvane::dns::Name name;
    std::string fqdn;
    std::uint16_t type = 0;
    Clock::time_point sent, expire;
    // Ends the query's flow: it carries this one query and nothing else.
    std::function<void()> end_flow;
  };
  struct Waiter;

  bool FromServer(const common::net::Destination& from) const;
  void UpdateIP(const std::string& fqdn, std::uint16_t type, IPRecord record);
  // Wakes the waiters of `fqdn`; with `failure`, tells them that family's query failed.
  void Publish(const std::string& fqdn, std::optional<std::uint16_t> failed_type, const corvane::Error* failure);
  void Subscribe(const std::string& fqdn, const std::shared_ptr<Waiter>& w);
  void Unsubscribe(const std::string& fqdn, const Waiter* w);
  // Under mu_; the flows of dropped queries are appended to `ended`, to be ended after unlocking.
  void SweepLocked(Clock::time_point now, std::vector<std::function<void()>>& ended);
  void ErasePendingLocked(std::unordered_map<std::uint16_t, Pending>::iterator it);
  std::optional<std::uint16_t> NewIDLocked();

  common::net::Destination address_;
  std::string name_;
  std::string client_ip_;
  Limits limits_;

  mutable std::mutex mu_;
  Sender sender_;
  std::unordered_map<std::string, CacheEntry> ips_;
  std::list<std::string> lru_;  // most recently used first
  std::unordered_map<std::uint16_t, Pending> requests_;
  std::unordered_map<std::string, std::uint16_t> inflight_;  // type letter + fqdn -> id
  std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>> subs_;
  Clock::time_point last_sweep_ = Clock::now();
  Counters counters_;
};

// "udp:" + address + ":" + port.
std::string NameServerName(const common::net::Destination& address);

// The query message as sent: recursion desired, one question, and the client-subnet option
// when `client_ip` is set.
corvane::Result<std::vector<std::byte>> BuildQuery(std::uint16_t id, const corvane::dns::Name& name, std::uint16_t type,
                                                   const std::string& client_ip);

}  // namespace ondrix::app::dns
