/*
 * Resolves names over UDP at one name server and keeps a bounded cache of A and AAAA records.
 * QueryIP tries the cache, subscribes a Waiter and has SendQuery register and send the queries.
 * HandleResponse checks a reply against the pending table and passes its records to UpdateIP, or
 * an unreadable body to Publish as a failure; Publish wakes the waiters, which read the cache
 * again. The tables are guarded by mu_, which is released before the sender, cancel functions and
 * wake-ups run. SetSender has to come before the first lookup that needs a query.
 */
#include "engine/app/dns/classic_name_server.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/dns/edns.h"
#include "common/dns/message.h"
#include "common/exec/exec.h"
#include "common/stats/proxy_record.h"
#include "engine/app/dns/answer.h"
#include "engine/common/crypto/random.h"
#include "engine/common/errors/errors.h"
#include "engine/common/session/session.h"

namespace ondrix::app::dns {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace session = common::session;
namespace wire = corvane::dns;
constexpr common::errors::Module newError{"app/dns"};

// A pending query is kept this long for a late answer; a lookup shares a query in flight only
// while it is clearly younger than one lookup's 4 s deadline at a server. The caller's deadline
// starts a little before the query is sent, so with a window of the full 4 s a lookup that gave
// up on a silent server and asks it again could join the very query it gave up on instead of
// sending a new one, depending on how fast the machine is.
constexpr auto kPendingLife = std::chrono::seconds(8);
constexpr auto kShareQueryFor = std::chrono::milliseconds(3500);
constexpr auto kSweepEvery = std::chrono::seconds(60);
constexpr auto kQueryFlowIdle = std::chrono::seconds(8);

// Only the addresses of these three matter: an error's kind is compared by pointer, so each kind
// needs an object of its own.
const char kNotFoundKind = 0;
const char kEmptyKind = 0;
const char kServerFailureKind = 0;

// A gives 1 and AAAA gives 2, so a Waiter whose two queries both failed holds 3.
uint8_t FamilyBit(uint16_t type) { return type == kTypeA ? 1 : 2; }
const char* TypeName(uint16_t type) { return type == kTypeA ? "TypeA" : "TypeAAAA"; }
// One key per family and name: a.test. gives 4a.test. for A and 6a.test. for AAAA.
std::string InflightKey(uint16_t type, const std::string& fqdn) { return (type == kTypeA ? "4" : "6") + fqdn; }

// What a query's flow keeps of the lookup's context: its inbound, statistics record and loop.
ctx::Context QueryBase(const ctx::Context& c) {
  // Starting from Background leaves the caller's deadline and cancellation behind; only the values
  // copied below are carried over.
  ctx::Context base = ctx::Background();
  if (auto inbound = session::InboundFromContext(c)) base = session::ContextWithInbound(base, inbound);
  if (auto record = session::ProxyRecordFromContext<corvane::stats::ProxyRecord>(c)) {
    base = session::ContextWithProxyRecord(base, record);
  }
  if (auto ex = ctx::ExecutorFromContext(c)) base = ctx::ContextWithExecutor(base, *ex);
  return base;
}

}  // namespace

const corvane::Error& RecordNotFound() {
  static const corvane::Error e = corvane::Error("record not found").with_kind(&kNotFoundKind);
  return e;
}
const corvane::Error& EmptyResponse() {
  static const corvane::Error e = corvane::Error("empty response").with_kind(&kEmptyKind);
  return e;
}
corvane::Error ServerFailure(std::string text) {
  return corvane::Error(std::move(text)).with_kind(&kServerFailureKind);
}
// Follows the chain of inner errors, so a server failure wrapped in another error is still
// recognised.
bool IsServerFailure(const corvane::Error& e) {
  for (const corvane::Error* p = &e; p; p = p->inner()) {
    if (p->kind() == &kServerFailureKind) return true;
  }
  return false;
}

std::string NameServerName(const net::Destination& address) { return "udp:" + address.NetAddr(); }

corvane::Result<std::vector<std::byte>> BuildQuery(uint16_t id, const wire::Name& name, uint16_t type,
                                                   const std::string& client_ip) {
  wire::Message m;
  m.header.id = id;
  m.header.set(wire::Header::kRD, true);
  m.questions.push_back(wire::Question{name, static_cast<wire::RRType>(type), wire::RRClass::IN});
  // client_ip holds raw address bytes, not text: 4 bytes ask for a /24 client subnet, any other
  // length for /96. When it is empty the query goes out without an OPT record.
  if (!client_ip.empty()) {
    auto bytes = std::as_bytes(std::span(client_ip.data(), client_ip.size()));
    auto subnet = wire::ClientSubnet::ForAddress(bytes, client_ip.size() == 4 ? 24 : 96);
    if (!subnet) return corvane::Fail(subnet.take_error());
    wire::Opt opt;
    opt.udp_payload_size = 1350;
    opt.extended_rcode = 0xE0;
    opt.flags = wire::Opt::kDO;
    opt.options.push_back(subnet->ToOption());
    m.additionals.push_back(opt.ToRecord());
  }
  return wire::EncodeMessage(m);
}

struct ClassicNameServer::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool woken = false;  // touched on the timer's executor only
  // Under the server's mutex:
  uint8_t failed = 0;  // family bits whose query failed at this server
  std::optional<corvane::Error> failure;

  // Sets the flag and cancels the timer on the timer's own executor, where the lookup runs too.
  // The flag is needed because cancel() has no effect when no wait has started yet, and such a
  // wake-up would be lost. The captured pointer keeps the Waiter alive until the handler has run.
  static void Wake(const std::shared_ptr<Waiter>& w) {
    asio::post(w->timer.get_executor(), [w] {
      w->woken = true;
      w->timer.cancel();
    });
  }
};

ClassicNameServer::ClassicNameServer(net::Destination address, std::string client_ip, Limits limits)
    : address_(std::move(address)),
      name_(NameServerName(address_)),
      client_ip_(std::move(client_ip)),
      limits_(limits) {}

ClassicNameServer::~ClassicNameServer() = default;

// Until a sender is set, SendQuery answers with a server failure.
void ClassicNameServer::SetSender(Sender sender) {
  std::lock_guard lock(mu_);
  sender_ = std::move(sender);
}

ClassicNameServer::Counters ClassicNameServer::Stats() const {
  std::lock_guard lock(mu_);
  return counters_;
}
// Counts names, not records, including names whose records have expired but have not been swept
// yet.
std::size_t ClassicNameServer::CachedNames() const {
  std::lock_guard lock(mu_);
  return ips_.size();
}
std::size_t ClassicNameServer::PendingQueries() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool ClassicNameServer::FromServer(const net::Destination& from) const {
  if (from.port != address_.port || !from.address || !address_.address) return false;
  // A server given by name is reached at whatever address the outbound resolved: only its port
  // can be checked here.
  if (address_.address->IsDomain()) return true;
  if (!from.address->IsIP()) return false;
  auto a = from.address->ToAsio();
  auto b = address_.address->ToAsio();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = a.to_v6().to_v4();
  if (b.is_v6() && b.to_v6().is_v4_mapped()) b = b.to_v6().to_v4();
  return a == b;
}

corvane::Result<IPList> ClassicNameServer::FindIPsForDomain(const std::string& fqdn, bool v4, bool v6,
                                                            bool every_family) {
  std::lock_guard lock(mu_);
  auto it = ips_.find(fqdn);
  if (it == ips_.end()) return corvane::Fail(RecordNotFound());
  // Reading a name moves it to the front too, since eviction takes from the back. The splice keeps
  // the iterator stored in the entry valid.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  auto now = Clock::now();
  IPList out;
  std::optional<corvane::Error> last;
  bool missing = false;
  auto take = [&](const std::optional<IPRecord>& r) {
    if (!r || r->expire <= now) {
      missing = true;
      last = RecordNotFound();
    } else if (r->rcode != 0) {
      last = features::dns::RCodeError(r->rcode);
    } else {
      out.insert(out.end(), r->ips.begin(), r->ips.end());
    }
  };
  if (v4) take(it->second.a);
  if (v6) take(it->second.aaaa);
  if (missing && every_family) return corvane::Fail(RecordNotFound());
  if (!out.empty()) return out;
  if (last) return corvane::Fail(*last);
  // Reached when the asked records are live and carry no error code but hold no addresses.
  return corvane::Fail(EmptyResponse());
}

// The id is free only at this moment, so the caller must register it before releasing mu_, or
// another lookup could draw the same one. The bytes 0x12 0x34 give id 0x1234.
std::optional<uint16_t> ClassicNameServer::NewIDLocked() {
  // The table holds at most a small fraction of the id space, so a few draws always find one.
  for (int i = 0; i < 32; ++i) {
    uint8_t b[2];
    common::crypto::RandomBytes(b);
    uint16_t id = static_cast<uint16_t>((b[0] << 8) | b[1]);
    if (!requests_.contains(id)) return id;
  }
  return std::nullopt;
}

void ClassicNameServer::ErasePendingLocked(std::unordered_map<uint16_t, Pending>::iterator it) {
  auto key = InflightKey(it->second.type, it->second.fqdn);
  // The entry may by now belong to a newer query for the same name and type; it is removed only if
  // it still carries this id.
  if (auto f = inflight_.find(key); f != inflight_.end() && f->second == it->first) inflight_.erase(f);
  requests_.erase(it);
}

// Drops expired records, names left without a record, and overdue queries. Their cancel functions
// are only collected in ended, for the caller to run once mu_ is released.
void ClassicNameServer::SweepLocked(Clock::time_point now, std::vector<std::function<void()>>& ended) {
  last_sweep_ = now;
  for (auto it = ips_.begin(); it != ips_.end();) {
    auto& e = it->second;
    if (e.a && e.a->expire <= now) e.a.reset();
    if (e.aaaa && e.aaaa->expire <= now) e.aaaa.reset();
    if (!e.a && !e.aaaa) {
      // lru_ and ips_ list the same names, so the two entries have to go together.
      lru_.erase(e.lru);
      it = ips_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = requests_.begin(); it != requests_.end();) {
    // The successor is taken first because ErasePendingLocked invalidates the current iterator.
    auto next = std::next(it);
    if (it->second.expire <= now) {
      if (it->second.end_flow) ended.push_back(std::move(it->second.end_flow));
      ErasePendingLocked(it);
    }
    it = next;
  }
}

// Works in two phases: ids, messages and pending entries are made under mu_, then the sender is
// called without it. Success means the queries were handed over or an earlier one is shared, not
// that an answer has arrived.
corvane::Result<void> ClassicNameServer::SendQuery(const ctx::Context& c, const std::string& fqdn, bool v4, bool v6) {
  auto name = wire::Name::FromText(fqdn);
  // Refusing the root also covers an empty domain, which QueryIP turns into a single dot.
  if (!name || name->is_root()) return corvane::Fail(newError("invalid domain name: ", fqdn));
  newError("querying DNS for: ", fqdn).AtDebug().WriteToLog({session::ExportIDToError(c)});

  struct Out {
    uint16_t type;
    std::vector<std::byte> msg;
    ctx::Context flow;
  };
  std::vector<Out> out;
  std::vector<std::function<void()>> ended;
  Sender sender;
  // Declared outside the lock's scope, so the destructor runs the cancel functions after mu_ is
  // released, on the early returns as well.
  struct EndAfterUnlock {
    std::vector<std::function<void()>>& ended;
    ~EndAfterUnlock() {
      for (auto& f : ended) f();
    }
  } end_after_unlock{ended};
  {
    std::lock_guard lock(mu_);
    if (!sender_) return corvane::Fail(ServerFailure("DNS server " + name_ + " is not ready"));
    sender = sender_;
    auto now = Clock::now();
    if (now - last_sweep_ >= kSweepEvery) SweepLocked(now, ended);
    for (uint16_t type : {kTypeA, kTypeAAAA}) {
      if ((type == kTypeA && !v4) || (type == kTypeAAAA && !v6)) continue;
      if (auto f = inflight_.find(InflightKey(type, fqdn)); f != inflight_.end()) {
        auto p = requests_.find(f->second);
        // A query sent 2 s ago is shared and nothing new goes out; one sent 3.6 s ago is past the
        // window, so a second query is sent.
        if (p != requests_.end() && now - p->second.sent < kShareQueryFor) continue;
      }
      // At the limit a sweep is made at once, however recent the last one was, since overdue
      // queries may still take up places.
      if (requests_.size() >= limits_.pending) SweepLocked(now, ended);
      if (requests_.size() >= limits_.pending) {
        return corvane::Fail(ServerFailure("too many pending queries at DNS server " + name_));
      }
      auto id = NewIDLocked();
      if (!id) return corvane::Fail(ServerFailure("no free DNS message id at " + name_));
      auto msg = BuildQuery(*id, *name, type, client_ip_);
      if (!msg) return corvane::Fail(newError("failed to build DNS query").Base(msg.take_error()));
      // Not tied to the caller's end: a lookup that gives up leaves the answer to a later one.
      auto made = ctx::WithCancel(QueryBase(c));
      // Registered before it is sent, so that even an immediate reply finds its entry.
      requests_[*id] = Pending{*name, fqdn, type, now, now + kPendingLife, made.second};
      inflight_[InflightKey(type, fqdn)] = *id;
      counters_.sent++;
      out.push_back(Out{type, std::move(*msg), made.first});
    }
  }

  for (auto& o : out) {
    // Each query is a flow of its own: no source to share a flow by, its own content record.
    auto qc = session::ContextWithID(o.flow, session::NewID());
    // A copy, because NoSource is set below and the caller's own Inbound must not change.
    auto inbound = std::make_shared<session::Inbound>();
    if (auto caller = session::InboundFromContext(c)) *inbound = *caller;
    inbound->NoSource = true;
    qc = session::ContextWithInbound(qc, inbound);
    auto content = std::make_shared<session::Content>();
    content->Application = {"[Internal DNS]"};
    content->Network = "udp";
    content->Extra = std::string(TypeName(o.type)) + ":" + fqdn;
    qc = session::ContextWithContent(qc, content);
    auto outbound = std::make_shared<session::Outbound>();
    outbound->Timeout = kQueryFlowIdle;
    qc = session::ContextWithOutbound(qc, outbound);

    auto b = common::buf::New();
    auto space = b->Extend(static_cast<int32_t>(o.msg.size()));
    std::copy(o.msg.begin(), o.msg.end(), space.begin());
    sender(qc, address_, std::move(b));
  }
  return corvane::Ok();
}

// Checks the source address, then header and question, then the pending id, and reads the body
// last. A reply dropped on the way leaves the pending query in place, so the right answer can
// still arrive.
void ClassicNameServer::HandleResponse(const net::Destination& from, std::span<const std::byte> msg) {
  // Takes mu_ itself and so must not be called inside the locked block below; the branches there
  // count the drop directly.
  auto drop = [&](std::string_view why) {
    {
      std::lock_guard lock(mu_);
      counters_.dropped++;
    }
    newError("dropped DNS reply from ", from.NetAddr(), " for ", name_, ": ", why).AtDebug().WriteToLog();
  };
  if (!FromServer(from)) return drop("not the server's address");
  auto head = ReadReplyHead(msg);
  if (!head) {
    newError(head.error().text()).AtWarning().WriteToLog();
    return drop(head.error().text());
  }

  Pending req;
  {
    std::lock_guard lock(mu_);
    auto it = requests_.find(head->id);
    if (it == requests_.end()) {
      counters_.dropped++;
      newError("dropped DNS reply from ", from.NetAddr(), ": no pending query with id ", head->id)
          .AtDebug()
          .WriteToLog();
      return;
    }
    // If id 7 is pending for a.test. and a reply with id 7 is about b.test., the reply is dropped
    // and the query keeps waiting.
    if (!AnswersQuestion(*head, it->second.name, it->second.type)) {
      counters_.dropped++;
      newError("dropped DNS reply from ", from.NetAddr(), ": it answers another question").AtDebug().WriteToLog();
      return;
    }
    req = std::move(it->second);
    ErasePendingLocked(it);
  }
  if (req.end_flow) req.end_flow();

  auto body = ReadReplyBody(msg, req.type);
  // The pending entry is gone by now, so no later datagram can complete this query. Telling the
  // waiters spares them from waiting until their deadline.
  if (!body) {
    auto failure = ServerFailure("failed to read DNS reply for domain " + req.fqdn + " from " + name_ + ": " +
                                 body.error().text());
    newError(failure.text()).AtWarning().WriteToLog();
    {
      std::lock_guard lock(mu_);
      counters_.failed++;
    }
    Publish(req.fqdn, req.type, &failure);
    return;
  }
  IPRecord record;
  record.rcode = body->rcode;
  record.ips = std::move(body->ips);
  // A reply without answer records, such as one with rcode 3, has the default lifetime and is kept
  // for 600 s.
  record.expire = Clock::now() + body->ttl;
  UpdateIP(req.fqdn, req.type, std::move(record));
}

void ClassicNameServer::UpdateIP(const std::string& fqdn, uint16_t type, IPRecord record) {
  newError("updating IP records for domain:", fqdn).AtDebug().WriteToLog();
  bool updated = false;
  std::vector<std::function<void()>> ended;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    if (now - last_sweep_ >= kSweepEvery) SweepLocked(now, ended);
    auto [it, inserted] = ips_.try_emplace(fqdn);
    if (inserted) {
      lru_.push_front(fqdn);
      it->second.lru = lru_.begin();
    } else {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
    }
    auto& slot = type == kTypeA ? it->second.a : it->second.aaaa;
    // A live record gives way only to one that expires later: with 300 s left, a new reply good
    // for 30 s changes nothing and wakes nobody.
    if (!slot || slot->expire < record.expire) {
      slot = std::move(record);
      updated = true;
    }
    // The name just touched is at the front, so the least recently used go first. The map entry is
    // erased before pop_back destroys the string used as its key.
    while (ips_.size() > limits_.cache_names) {
      ips_.erase(lru_.back());
      lru_.pop_back();
    }
  }
  for (auto& f : ended) f();
  if (updated) Publish(fqdn, std::nullopt, nullptr);
}

// Wakes the lookups subscribed to a name. When failed_type is set, failure must point to an error,
// which is stored in each Waiter; otherwise they are only sent back to the cache.
void ClassicNameServer::Publish(const std::string& fqdn, std::optional<uint16_t> failed_type,
                                const corvane::Error* failure) {
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(fqdn);
    if (it == subs_.end()) return;
    // Copied so that the waking can happen without mu_; the shared pointers keep a Waiter alive if
    // its lookup unsubscribes in the meantime.
    wake = it->second;
    if (failed_type) {
      for (auto& w : wake) {
        w->failed |= FamilyBit(*failed_type);
        w->failure = *failure;
      }
    }
  }
  for (auto& w : wake) Waiter::Wake(w);
}

void ClassicNameServer::Subscribe(const std::string& fqdn, const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  subs_[fqdn].push_back(w);
}

void ClassicNameServer::Unsubscribe(const std::string& fqdn, const Waiter* w) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(fqdn);
  if (it == subs_.end()) return;
  std::erase_if(it->second, [w](const auto& p) { return p.get() == w; });
  // Removing an empty list keeps subs_ limited to names somebody is waiting for.
  if (it->second.empty()) subs_.erase(it);
}

asio::awaitable<corvane::Result<IPList>> ClassicNameServer::QueryIP(ctx::Context c, std::string domain, bool v4,
                                                                    bool v6) {
  std::string fqdn = std::move(domain);
  std::transform(fqdn.begin(), fqdn.end(), fqdn.begin(),
                 [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; });
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';

  auto record = session::ProxyRecordFromContext<corvane::stats::ProxyRecord>(c);
  auto cached = FindIPsForDomain(fqdn, v4, v6);
  // A cached error code or empty answer is a final result too; only RecordNotFound leads to a
  // query.
  if (cached || !cached.error().is(RecordNotFound())) {
    if (record) record->SetTag("cached");
    co_return cached;
  }

  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  // Subscribing comes before sending, or a reply arriving in between would wake nobody.
  Subscribe(fqdn, w);
  struct Unsubscriber {
    ClassicNameServer* s;
    const std::string& fqdn;
    const Waiter* w;
    ~Unsubscriber() { s->Unsubscribe(fqdn, w); }
  } unsubscribe{this, fqdn, w.get()};
  auto self = shared_from_this();  // the tables outlive this lookup

  ctx::Context qc = c;
  if (!ctx::ExecutorFromContext(qc)) {
    qc = ctx::ContextWithExecutor(qc, corvane::exec::SerialExecutor::OfRunningCoroutine(ex));
  }
  if (auto sent = SendQuery(qc, fqdn, v4, v6); !sent) co_return corvane::Fail(sent.take_error());
  // When c ends, the sleeping lookup is woken and finds the reason in c.Err() below.
  auto on_done = c.OnDone([w](const corvane::Error&) { Waiter::Wake(w); });

  for (;;) {
    bool want4 = false, want6 = false;
    std::optional<corvane::Error> failure;
    {
      std::lock_guard lock(mu_);
      // A family whose query failed is no longer waited for: with A failed and AAAA still open,
      // only want6 stays true.
      want4 = v4 && !(w->failed & FamilyBit(kTypeA));
      want6 = v6 && !(w->failed & FamilyBit(kTypeAAAA));
      failure = w->failure;
    }
    if (!want4 && !want6) co_return corvane::Fail(*failure);
    // Both answers of one round trip are waited for, so the result does not depend on which
    // datagram came first.
    auto r = FindIPsForDomain(fqdn, want4, want6, true);
    if (r || !r.error().is(RecordNotFound())) co_return r;
    // Out of time: a family that did arrive is better than none.
    auto in_time = [&](corvane::Error e) -> corvane::Result<IPList> {
      auto partial = FindIPsForDomain(fqdn, want4, want6);
      if (partial) return partial;
      return corvane::Fail(std::move(e));
    };
    if (auto err = c.Err()) co_return in_time(*err);
    if (corvane::exec::Cancelled(co_await asio::this_coro::cancellation_state)) co_return in_time(ctx::Canceled());
    // A wake-up since the flag was last cleared may mean new records, so the cache is read once
    // more before sleeping.
    if (w->woken) {
      w->woken = false;
      continue;
    }
    auto deadline = c.Deadline();
    // Without a deadline the timer is set to the far end of the clock, and the wait relies on a
    // wake-up.
    w->timer.expires_at(deadline ? *deadline : Clock::time_point::max());
    auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // No error means the time ran out. A wait cut short by a wake-up returns an error and goes
    // round the loop to see what changed.
    if (!ec) co_return in_time(c.Err() ? *c.Err() : ctx::DeadlineExceeded());
  }
}

}  // namespace ondrix::app::dns
