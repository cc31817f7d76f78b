/*
 * Resolves names by working through sources until one settles the lookup: host entries, which may
 * rename the domain, then the matched server, then the server list. A server with a cache is read
 * first without suspending, and a miss becomes a query with its own deadline and statistics
 * record. New fills the server list and matcher index, and nothing here changes them later, so
 * concurrent lookups read them without a lock. UDP servers can send only after Attach has given
 * them a sender.
 */
#include "engine/app/dns/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/stats/proxy_record.h"
#include "engine/app/dns/local_name_server.h"
#include "engine/common/crypto/random.h"
#include "engine/common/errors/errors.h"
#include "engine/common/session/session.h"
#include "engine/common/uuid/uuid.h"
#include "engine/instance.h"
#include "engine/transport/internet/udp/dispatcher.h"

namespace ondrix::app::dns {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace session = common::session;
namespace pb = ::ondrix::core::app::dns;
constexpr common::errors::Module newError{"app/dns"};
constexpr auto kServerDeadline = std::chrono::seconds(4);
constexpr int kMaxAliasDepth = 5;

// Shapes random bytes into a version 4 UUID: byte 6 gets 4 as its high half and byte 8 gets binary
// 10 as its top bits, so 0xAB becomes 0x4B and 0xFF becomes 0xBF.
std::string generateRandomTag() {
  common::uuid::UUID u;
  common::crypto::RandomBytes(u.bytes);
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return "ondrix.system." + u.String();
}

// Changes ASCII letters only and does not depend on the locale; bytes outside A to Z pass through
// as they are.
std::string Lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// Walks the whole chain of causes, because a deadline or cancellation may be wrapped in errors
// that add context.
bool IsTimeout(const corvane::Error& e) {
  for (const corvane::Error* p = &e; p; p = p->inner()) {
    if (p->is(ctx::Canceled()) || p->is(ctx::DeadlineExceeded())) return true;
  }
  return false;
}

std::string JoinIPs(const IPList& ips) {
  std::string out;
  for (const auto& ip : ips) {
    if (!out.empty()) out += ',';
    auto t = ip.String();
    if (ip.IsIPv6() && t.size() > 2) t = t.substr(1, t.size() - 2);  // no brackets in a list of addresses
    out += t;
  }
  return out;
}

corvane::Result<std::shared_ptr<NameServer>> NewNameServer(const ::ondrix::core::common::net::Endpoint& endpoint,
                                                           const std::string& client_ip) {
  auto dest = net::AsDestination(endpoint);
  // Tested before the network type, so a localhost endpoint is accepted whatever network it names.
  if (dest.address && dest.address->IsDomain() && dest.address->Domain() == "localhost") {
    return std::shared_ptr<NameServer>(std::make_shared<LocalNameServer>());
  }
  if (endpoint.network() != ::ondrix::core::common::net::UDP &&
      endpoint.network() != ::ondrix::core::common::net::Unknown) {
    return corvane::Fail(newError("DNS server ", dest.NetAddr(), " uses ", net::NetworkName(dest.network),
                                  ": only UDP name servers are supported"));
  }
  if (!dest.address) return corvane::Fail(newError("DNS server without address"));
  // An endpoint with an unspecified network also gets here, and is sent to over UDP from now on.
  dest.network = net::Network::UDP;
  return std::shared_ptr<NameServer>(std::make_shared<ClassicNameServer>(dest, client_ip));
}

}  // namespace

// Any bad setting fails the whole construction, so a caller never gets a partly configured server.
corvane::Result<std::shared_ptr<Server>> Server::New(const Config& config) {
  auto s = std::make_shared<Server>();
  s->tag_ = config.tag().empty() ? generateRandomTag() : config.tag();
  if (!config.client_ip().empty()) {
    if (config.client_ip().size() != 4 && config.client_ip().size() != 16) {
      return corvane::Fail(newError("unexpected IP length ", config.client_ip().size()));
    }
    s->client_ip_ = config.client_ip();
  }
  auto hosts = StaticHosts::New(config);
  if (!hosts) return corvane::Fail(newError("failed to create hosts").Base(hosts.take_error()));
  s->hosts_ = std::move(*hosts);

  for (const auto& endpoint : config.nameservers()) {
    common::PrintDeprecatedFeatureWarning("simple DNS server");
    auto ns = NewNameServer(endpoint, s->client_ip_);
    if (!ns) return corvane::Fail(ns.take_error());
    s->clients_.push_back(std::move(*ns));
  }
  if (config.hosts_size() > 0) common::PrintDeprecatedFeatureWarning("simple host mapping");
  for (const auto& server : config.name_server()) {
    auto ns = NewNameServer(server.address(), s->client_ip_);
    if (!ns) return corvane::Fail(ns.take_error());
    // Taken before the push, so it is the position the new server is about to occupy.
    size_t index = s->clients_.size();
    s->clients_.push_back(std::move(*ns));
    for (const auto& pd : server.prioritized_domain()) {
      auto type = MatcherTypeOf(pd.type());
      if (!type) {
        return corvane::Fail(newError("failed to create prioritized domain")
                                 .Base(newError("unknown mapping type ", pd.type()))
                                 .AtWarning());
      }
      auto m = NewDomainMatcher(*type, pd.domain());
      if (!m) return corvane::Fail(newError("failed to create prioritized domain").Base(m.take_error()).AtWarning());
      if (!s->domain_matcher_) s->domain_matcher_.emplace();
      s->domain_matcher_->Add(std::move(*m));
      // One entry per matcher added keeps this list in step with the matcher ids, which count from
      // 1. If the server at index 2 brings the first two domains, the list is {2, 2}, and id 2
      // reads element 1, giving server 2.
      s->domain_index_.push_back(index);
    }
  }
  if (s->domain_matcher_) s->domain_matcher_->Build();
  // Guarantees at least one server, so the loop over the servers in a lookup always has something
  // to ask.
  if (s->clients_.empty()) s->clients_.push_back(std::make_shared<LocalNameServer>());
  return s;
}

void Server::Attach(const std::shared_ptr<features::routing::Dispatcher>& dispatcher) {
  namespace udp = transport::internet::udp;
  for (auto& ns : UDPServers()) {
    // The name server owns its sender, the sender owns the UDP dispatcher, and that holds the
    // reply callback. A strong pointer in the callback would close this ring and keep all of them
    // alive; with a weak one, late replies are simply ignored.
    std::weak_ptr<ClassicNameServer> weak = ns;
    auto out = udp::NewDispatcher(dispatcher, [weak](const ctx::Context&, udp::Packet p) {
      if (auto s = weak.lock(); s && p.Payload) s->HandleResponse(p.Source, p.Payload->Bytes());
    });
    ns->SetSender([out](const ctx::Context& c, const net::Destination& to, common::buf::BufferPtr b) {
      out->Dispatch(c, to, std::move(b));
    });
  }
}

std::vector<std::shared_ptr<ClassicNameServer>> Server::UDPServers() const {
  std::vector<std::shared_ptr<ClassicNameServer>> out;
  for (const auto& ns : clients_) {
    if (auto c = std::dynamic_pointer_cast<ClassicNameServer>(ns)) out.push_back(std::move(c));
  }
  return out;
}

// Recognises the inbound tag that queryIPTimeout puts on each query's context; a context without
// an inbound is not ours.
bool Server::IsOwnLink(const ctx::Context& c) const {
  auto inbound = session::InboundFromContext(c);
  return inbound && inbound->Tag == tag_;
}

asio::awaitable<corvane::Result<IPList>> Server::LookupIP(std::string domain) {
  return lookupIPInternal(std::move(domain), true, true);
}
asio::awaitable<corvane::Result<IPList>> Server::LookupIPv4(std::string domain) {
  return lookupIPInternal(std::move(domain), true, false);
}
asio::awaitable<corvane::Result<IPList>> Server::LookupIPv6(std::string domain) {
  return lookupIPInternal(std::move(domain), false, true);
}

namespace {

std::shared_ptr<corvane::stats::ProxyRecord> NewQueryRecord(const NameServer& server, const std::string& domain,
                                                            bool v4, bool v6) {
  auto record = std::make_shared<corvane::stats::ProxyRecord>();
  std::string target = server.Name();
  if (target.starts_with("udp:")) {
    target = "dns:" + target.substr(4);
  } else {
    target = "dns:" + target;
  }
  record->SetTarget(std::move(target));
  record->RecordType = 1;
  // 2 stands for both families, 1 for IPv6 alone and 0 for IPv4 alone.
  record->DNSQueryType = v4 && v6 ? 2 : (v6 ? 1 : 0);
  record->DNSRequest = domain;
  return record;
}

void Finish(corvane::stats::ProxyRecord& record, const corvane::Result<IPList>& r) {
  if (!r) {
    record.DNSResponse = "failed to query ips: " + r.error().text();
    record.DNSNumIPs = 0;
  } else {
    record.DNSResponse = JoinIPs(*r);
    record.DNSNumIPs = static_cast<int32_t>(r->size());
  }
}

}  // namespace

// Returns nothing only when the server has to be asked: it keeps no cache of this kind, or the
// name is not in it. A cached error or empty response counts as an answer and is returned, which
// spares a query that would be repeated for the same outcome.
std::optional<corvane::Result<IPList>> Server::cachedAnswer(const asio::any_io_executor& ex, NameServer& server,
                                                            const std::string& domain, bool v4, bool v6) {
  auto* classic = dynamic_cast<ClassicNameServer*>(&server);
  if (!classic) return std::nullopt;
  // The cache is keyed by names with a final dot, so `domain` must come without one, as
  // lookupIPInternal leaves it.
  auto r = classic->FindIPsForDomain(domain + ".", v4, v6);
  if (!r && r.error().is(RecordNotFound())) return std::nullopt;
  // The record is made only when something keeps records: this is the hot path.
  if (corvane::stats::DefaultDBService()) {
    auto record = NewQueryRecord(server, domain, v4, v6);
    record->SetTag("cached");
    Finish(*record, r);
    // Posted so that the insert runs after this step instead of inside it; the captured pointer
    // keeps the record alive until then.
    asio::post(ex, [record] { corvane::stats::InsertRecord(*record); });
  }
  return r;
}

// Asks one server and waits for it. The context starts from Background, so each query gets a full
// deadline of its own, however long earlier servers took.
asio::awaitable<corvane::Result<IPList>> Server::queryIPTimeout(NameServer& server, const std::string& domain, bool v4,
                                                                bool v6) {
  auto ex = co_await asio::this_coro::executor;
  auto made = ctx::WithTimeout(ctx::Background(), ex, kServerDeadline);
  ctx::Context c = made.first;
  auto cancel = made.second;
  if (!tag_.empty()) {
    auto inbound = std::make_shared<session::Inbound>();
    // Marks the query's flow as the client's own, which is what IsOwnLink looks for.
    inbound->Tag = tag_;
    c = session::ContextWithInbound(c, inbound);
  }
  auto record = NewQueryRecord(server, domain, v4, v6);
  // The context shares the record with whatever carries the query, so it has to be attached before
  // QueryIP starts.
  c = session::ContextWithProxyRecord(c, record);

  auto r = co_await server.QueryIP(c, domain, v4, v6);
  // The result is written in before the insert is posted, so the stored record is complete.
  Finish(*record, r);
  asio::post(ex, [record] { corvane::stats::InsertRecord(*record); });
  // Ends the context as soon as the answer is in, without waiting out the rest of the 4 s.
  cancel();
  co_return r;
}

// The coroutine keeps only a plain `this` and references into clients_ across its suspensions, so
// the caller must hold the server alive until the lookup completes.
asio::awaitable<corvane::Result<IPList>> Server::lookupIPInternal(std::string domain, bool v4, bool v6) {
  if (domain.empty()) co_return corvane::Fail(newError("empty domain name"));
  if (domain.back() == '.') domain.pop_back();
  // Names are compared without regard to case, as DNS does.
  domain = Lower(std::move(domain));

  // With a mapped to b and b to an address, the first pass renames and the second returns the
  // address. The bound ends aliases that point at each other: after five renames the last name
  // goes on to the servers. Any entry that is not a single domain is returned as it stands.
  for (int depth = 0; depth < kMaxAliasDepth; ++depth) {
    auto found = hosts_.Lookup(domain, v4, v6);
    if (!found) break;
    if (found->size() == 1 && (*found)[0].IsDomain()) {
      std::string next = Lower((*found)[0].Domain());
      newError("domain replaced: ", domain, " -> ", next).WriteToLog();
      domain = std::move(next);
      continue;
    }
    newError("returning ", found->size(), " IPs for domain ", domain).WriteToLog();
    co_return *found;
  }

  auto ex = co_await asio::this_coro::executor;
  if (domain_matcher_) {
    // Id 0 means no match; other ids are one above their place in domain_index_.
    if (uint32_t id = domain_matcher_->Match(domain); id != 0) {
      auto& server = *clients_[domain_index_[id - 1]];
      newError("querying domain ", domain, " at ", server.Name()).WriteToLog();
      auto cached = cachedAnswer(ex, server, domain, v4, v6);
      if (!cached) cached = co_await queryIPTimeout(server, domain, v4, v6);
      auto r = std::move(*cached);
      // An empty response is a real answer, so it ends the lookup here. Any other error falls
      // through to the full list, which starts at the first server and may reach this one again.
      if (r || r.error().is(EmptyResponse())) co_return r;
      newError("failed to lookup ip for domain ", domain, " at server ", server.Name()).Base(r.error()).WriteToLog();
    }
  }

  std::optional<corvane::Error> last;
  // Servers are asked one after another, never in parallel, so three uncached servers that stay
  // silent take about 12 s before the lookup fails.
  for (const auto& server : clients_) {
    auto cached = cachedAnswer(ex, *server, domain, v4, v6);
    if (!cached) cached = co_await queryIPTimeout(*server, domain, v4, v6);
    auto r = std::move(*cached);
    // A successful but empty list skips both this return and the error block, and is returned at
    // the bottom of the loop, so it too stops the search.
    if (r && !r->empty()) co_return r;
    if (!r) {
      newError("failed to lookup ip for domain ", domain, " at server ", server->Name()).Base(r.error()).WriteToLog();
      last = r.error();
      // A server that did not answer in time, or whose reply could not be used, gives way to the
      // next; any answer it did give stands.
      if (IsTimeout(r.error()) || IsServerFailure(r.error())) continue;
    }
    co_return r;
  }
  // Reached only when every server timed out or gave an unusable reply; the last such error
  // becomes the cause.
  auto e = newError("returning nil for domain ", domain);
  if (last) e.Base(*last);
  co_return corvane::Fail(e);
}

}  // namespace ondrix::app::dns

namespace ondrix::app::dns {
namespace {

corvane::Result<common::ObjectPtr> NewServer(const ctx::Context& c, const Config& config) {
  auto server = Server::New(config);
  if (!server) return corvane::Fail(server.take_error());
  auto s = *server;
  // With only system resolver servers there is nothing to attach, so no dispatcher is required of
  // the instance.
  if (!s->UDPServers().empty()) {
    // The dispatcher and this client are features of one instance and end together; the name
    // servers hold it without owning it, so the two never keep each other alive.
    auto r = RequireFeatures(c, [s](std::shared_ptr<features::routing::Dispatcher> d) {
      // Built with an empty owner, the pointer has a use count of 0: copies of it reach the
      // dispatcher but do not prolong its life.
      s->Attach(std::shared_ptr<features::routing::Dispatcher>(std::shared_ptr<void>(), d.get()));
    });
    if (!r) return corvane::Fail(r.take_error());
  }
  return common::ObjectPtr(s);
}

}  // namespace
}  // namespace ondrix::app::dns

// Registers the creator at start; the library's link option keeps this object in every binary.
extern "C" const int ondrix_app_dns_anchor =
    ondrix::common::RegisterConfigAtStart<ondrix::app::dns::Config>(&ondrix::app::dns::NewServer);
