// DefaultDispatcher: the routing Dispatcher, the door through which every flow enters the engine.
//
// Dispatch makes the flow's two pipes, registers its statistics Session and hands the inbound
// side back at once. On the flow's engine executor a task of its own then sniffs the first bytes
// of a TCP request for the real host name (when the flow asks for sniffing), asks the Router for
// an outbound tag, and runs the chosen outbound handler until the flow is over; then the Session
// moves to the completed list. Dispatch never blocks and never waits for that task.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "common/exec/exec.h"
#include "common/stats/stater.h"
#include "engine/app/dispatcher/sniffer.h"
#include "engine/features/outbound/outbound.h"
#include "engine/features/policy/policy.h"
#include "engine/features/routing/dispatcher.h"
#include "engine/features/routing/router.h"
#include "engine/features/stats/stats.h"

namespace ondrix {
class Instance;
}

namespace ondrix::app::dispatcher {

class DefaultDispatcher final : public features::routing::Dispatcher,
                                public std::enable_shared_from_this<DefaultDispatcher> {
 public:
  // `listen`: where the statistics page is served (127.0.0.1:6001 unless a test says otherwise).
  explicit DefaultDispatcher(Instance* instance = nullptr,
                             std::optional<boost::asio::ip::tcp::endpoint> listen = std::nullopt);
  ~DefaultDispatcher() override;

  // Completed once the four features exist.
  void Init(std::shared_ptr<features::outbound::Manager> ohm, std::shared_ptr<features::routing::Router> router,
            std::shared_ptr<features::policy::Manager> policy, std::shared_ptr<features::stats::Manager> stats);

  corvane::Result<features::routing::Link> Dispatch(ctx::Context c, common::net::Destination dest) override;
  // Starts serving the statistics page (its failures are logged, never returned).
  corvane::Result<void> Start() override;
  corvane::Result<void> Close() override;

  const std::shared_ptr<corvane::stats::SessionStater>& Stater() const { return stater_; }

 private:
  struct Flow;
  boost::asio::awaitable<void> Sniff(std::shared_ptr<Flow> flow);
  boost::asio::awaitable<void> Route(std::shared_ptr<Flow> flow);
  corvane::exec::SerialExecutor FlowExecutor(const ctx::Context& c);
  void StartOwnLoopLocked();

  [[maybe_unused]] Instance* instance_;
  std::shared_ptr<features::outbound::Manager> ohm_;
  std::shared_ptr<features::routing::Router> router_;
  std::shared_ptr<features::policy::Manager> policy_;
  std::shared_ptr<features::stats::Manager> stats_;
  std::shared_ptr<corvane::stats::SessionStater> stater_;

  // Runs flows whose context carries no engine executor, and the statistics page when the
  // instance has no engine loops; made on first use.
  std::mutex own_mu_;
  std::unique_ptr<corvane::exec::Loop> own_loop_;
  bool own_started_ = false;
  std::optional<boost::asio::ip::tcp::endpoint> listen_;
};

// Registers the dispatcher's creator; called once, at start.
int RegisterAtStart();

}  // namespace ondrix::app::dispatcher
