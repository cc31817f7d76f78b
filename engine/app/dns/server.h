// The engine's DNS client: static hosts first, then the name servers whose prioritized domains
// match, then every name server in order; each query to a server is bounded by 4 s and leaves a
// DNS statistics record.
//
// Built once from the settings; the UDP servers are attached to the routing dispatcher as soon
// as it exists. Lookups run concurrently on their callers' loops and never block one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/app/dns/classic_name_server.h"
#include "engine/app/dns/name_server.h"
#include "engine/app/dns/static_hosts.h"
#include "engine/features/dns/client.h"
#include "engine/features/routing/dispatcher.h"

namespace ondrix::app::dns {

class Server final : public features::dns::Client, public features::dns::IPv4Lookup, public features::dns::IPv6Lookup {
 public:
  // Errors: "unexpected IP length <n>", "failed to create hosts" (cause inside), "failed to create
  // prioritized domain" (cause inside), and for an endpoint that is neither UDP nor unspecified
  // "DNS server <address> uses <network>: only UDP name servers are supported".
  static corvane::Result<std::shared_ptr<Server>> New(const Config& config);

  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }

  boost::asio::awaitable<corvane::Result<IPList>> LookupIP(std::string domain) override;
  boost::asio::awaitable<corvane::Result<IPList>> LookupIPv4(std::string domain) override;
  boost::asio::awaitable<corvane::Result<IPList>> LookupIPv6(std::string domain) override;

  // The flow is the client's own DNS traffic.
  bool IsOwnLink(const ctx::Context& c) const;
  const std::string& Tag() const { return tag_; }

  // Hands every UDP server its way out.
  void Attach(const std::shared_ptr<features::routing::Dispatcher>& dispatcher);
  const std::vector<std::shared_ptr<NameServer>>& Clients() const { return clients_; }
  std::vector<std::shared_ptr<ClassicNameServer>> UDPServers() const;

 private:
  boost::asio::awaitable<corvane::Result<IPList>> lookupIPInternal(std::string domain, bool v4, bool v6);
  boost::asio::awaitable<corvane::Result<IPList>> queryIPTimeout(NameServer& server, const std::string& domain, bool v4,
                                                                 bool v6);
  // The server's cached answer, without suspending; none when it must be asked.
  std::optional<corvane::Result<IPList>> cachedAnswer(const boost::asio::any_io_executor& ex, NameServer& server,
                                                      const std::string& domain, bool v4, bool v6);

  StaticHosts hosts_;
  std::vector<std::shared_ptr<NameServer>> clients_;
  std::string client_ip_;
  std::optional<common::strmatcher::MatcherGroup> domain_matcher_;
  std::vector<size_t> domain_index_;  // by matcher id - 1
  std::string tag_;
};

}  // namespace ondrix::app::dns
