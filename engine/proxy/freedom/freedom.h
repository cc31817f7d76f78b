// The direct outbound ("freedom"): connects to each flow's destination itself.
//
// TCP flows get one system connection, dialled through the handler's dialer with up to five
// attempts on a short task; the two directions are then carried on callbacks (TCPRelay) under
// one inactivity timer, so an idle flow holds no coroutine frame, and when the application
// finishes sending, the connection is half-closed so the server sees the end too.
// UDP flows get one unconnected socket for the whole flow, and every datagram goes to the address
// that came with it. Everything runs on the flow's engine executor; name resolution goes through
// the DNS client feature.
#pragma once

#include <memory>
#include <utility>
#include <optional>

#include "engine/common/net/address.h"
#include "engine/features/dns/client.h"
#include "engine/features/policy/policy.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/proxy/proxy.h"

namespace ondrix::proxy::freedom {

using Config = ::ondrix::core::proxy::freedom::Config;

class Handler final : public proxy::Outbound {
 public:
  explicit Handler(Config config) : config_(std::move(config)) {}
  // Completed once the policy manager and the DNS client exist.
  void Init(std::shared_ptr<features::policy::Manager> policy, std::shared_ptr<features::dns::Client> dns);

  boost::asio::awaitable<corvane::Result<void>> Process(ctx::Context c, features::routing::Link link,
                                                        transport::internet::Dialer& dialer) override;
  // TCP flows end on the relay's callbacks; UDP flows on a task of their own.
  void Launch(ctx::Context c, ctx::SerialExecutor ex, features::routing::Link link, transport::internet::Dialer& dialer,
              Done done) override;

  // One of the addresses of `domain` for the strategy and the dialer's local address; none when
  // the lookup fails or finds nothing (the domain is then dialled as it is).
  boost::asio::awaitable<std::optional<common::net::Address>> ResolveIP(
      const ctx::Context& c, const std::string& domain, const std::optional<common::net::Address>& local);

 private:
  features::policy::Session Policy() const;
  // The flow's destination after the configured override.
  corvane::Result<common::net::Destination> Target(const ctx::Context& c) const;
  void StartTCP(ctx::Context c, ctx::SerialExecutor ex, features::routing::Link link,
                transport::internet::Dialer& dialer, common::net::Destination dest, Done done);
  boost::asio::awaitable<void> OpenTCP(ctx::Context c, ctx::SerialExecutor ex, features::routing::Link link,
                                       transport::internet::Dialer& dialer, common::net::Destination dest,
                                       std::shared_ptr<Done> done);
  // Up to five attempts, 0, 100, 200, 300 and 400 ms apart; `dest` takes the resolved address.
  boost::asio::awaitable<corvane::Result<void>> DialTCP(const ctx::Context& c, const ctx::Context& flow,
                                                        transport::internet::Dialer& dialer,
                                                        common::net::Destination& dest,
                                                        transport::internet::ConnectionPtr& conn);
  boost::asio::awaitable<corvane::Result<void>> ProcessTCP(ctx::Context c, features::routing::Link link,
                                                           transport::internet::Dialer& dialer,
                                                           common::net::Destination dest);
  boost::asio::awaitable<corvane::Result<void>> ProcessUDP(ctx::Context c, features::routing::Link link,
                                                           transport::internet::Dialer& dialer,
                                                           common::net::Destination dest);

  Config config_;
  std::shared_ptr<features::policy::Manager> policy_;
  std::shared_ptr<features::dns::Client> dns_;
};

// Registers the creator; called once, at start.
int RegisterAtStart();

}  // namespace ondrix::proxy::freedom
