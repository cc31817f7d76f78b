// The Trellin outbound: for every flow routed to it, picks a server, dials it, sends the
// authenticated request header and the flow's data in chunks, and relays the response back
// to the flow's link. Servers learned from switch-account commands join the shared list.
//
// Runs on the flow's executor and never blocks it; the server list and picker are shared by
// all flows of the outbound and guarded by their own locks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/result/result.h"
#include "engine/common/buf/io.h"
#include "engine/common/common.h"
#include "engine/common/ctx/context.h"
#include "engine/common/net/destination.h"
#include "engine/common/protocol/server_picker.h"
#include "engine/common/protocol/server_spec.h"
#include "engine/features/policy/policy.h"
#include "engine/proxy/trellin/outbound/config.pb.h"
#include "engine/proxy/trellin/response_header.h"
#include "engine/features/routing/link.h"
#include "engine/proxy/proxy.h"
#include "engine/proxy/trellin/outbound/relay.h"
#include "engine/transport/internet/dialer.h"

namespace ondrix::proxy::trellin {

namespace asio = boost::asio;

class Handler : public Outbound, public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<common::protocol::ServerList> servers, std::shared_ptr<features::policy::Manager> policy);

  // One flow, its connection opened through the handler's dialer. Errors as the protocol
  // names them.
  asio::awaitable<corvane::Result<void>> Process(ctx::Context c, features::routing::Link link,
                                                 transport::internet::Dialer& dialer) override;
  // The dial and the request header on a short task, then the flow on the relay's callbacks:
  // an idle flow holds no coroutine frame.
  void Launch(ctx::Context c, ctx::SerialExecutor ex, features::routing::Link link, transport::internet::Dialer& dialer,
              Done done) override;

  // A switch-account command from the server at `server`: adds (or extends) a learned server.
  void HandleCommand(const common::net::Address& server, const CommandSwitchAccount& cmd);

  common::protocol::ServerList& Servers() { return *serverList_; }
  // The clock of learned servers' validity (tests move it).
  void SetClock(common::protocol::Clock clock) { clock_ = std::move(clock); }

 private:
  asio::awaitable<void> Start(ctx::Context c, ctx::SerialExecutor ex, features::routing::Link link,
                              transport::internet::Dialer& dialer, std::shared_ptr<Done> done);
  // Dials a server and makes what the relay carries (`out`).
  asio::awaitable<corvane::Result<void>> Open(ctx::Context c, features::routing::Link& link,
                                              transport::internet::Dialer& dialer, ClientRelay::Setup& out);
  // The request header and the body's codecs for the flow's server; takes `link` and `conn`.
  corvane::Result<void> Prepare(const ctx::Context& c, features::routing::Link& link,
                                common::protocol::ServerSpec& server, transport::internet::ConnectionPtr& conn,
                                ClientRelay::Setup& out);

  std::shared_ptr<common::protocol::ServerList> serverList_;
  common::protocol::RoundRobinServerPicker serverPicker_;
  std::shared_ptr<features::policy::Manager> policyManager_;
  common::protocol::Clock clock_;
};

// Every receiver as a server, in order ("failed to parse server spec" wrapping the cause); the
// instance's policy manager when the context holds an instance, the default policy otherwise.
corvane::Result<std::shared_ptr<Handler>> New(const ctx::Context& c,
                                              const ::ondrix::core::proxy::trellin::outbound::Config& config);

}  // namespace ondrix::proxy::trellin
