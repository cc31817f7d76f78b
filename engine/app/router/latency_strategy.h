// LatencyStrategy: keeps the outbound measured fastest, re-measured in the background.
//
// Until the first measurement pass completes, picks are random. After it, a pick returns the
// selected outbound and, when more than `interval` has passed since the last pass started, starts
// the next one without waiting for it: passes happen only while flows use the balancer. A pass
// probes every selected outbound `totalMeasures` times (MeasureLatency, pausing `delay` after
// each probe), averages, sorts, and switches the selection only when the fastest is faster than
// the selected one by more than `tolerance` (SelectServer).
//
// Threads: picks run on any flow's loop; passes run on the measurement loop, one at a time per
// balancer (a pick never starts a pass while one runs). `mu_` guards lastMeasure_, servers_,
// selected_ and passRunning_; it is held for a whole pick and only to install a pass's result,
// never across a wait, so picks never wait for probes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/app/measure/latency.h"
#include "engine/app/router/balancing.h"
#include "engine/app/router/config.pb.h"
#include "engine/common/ctx/context.h"
#include "engine/features/outbound/outbound.h"

namespace ondrix::app::router {

using Nanos = std::chrono::nanoseconds;

struct Server {
  std::int64_t latency = 0;  // nanoseconds
  std::string tag;
  friend bool operator==(const Server&, const Server&) = default;
};

// The selection after a pass, from the previous pass's servers, the current selection and the new
// servers sorted by latency. The first pass takes the fastest; an empty new list keeps the
// selection; otherwise the fastest replaces the selected server only when strictly faster than
// it by more than `tolerance`. A selected server missing from the new list gives way to the
// fastest.
std::optional<Server> SelectServer(const std::vector<Server>& previous, const std::optional<Server>& selected,
                                   const std::vector<Server>& sorted, Nanos tolerance);

struct LatencySettings {
  std::uint32_t totalMeasures = 1;
  Nanos interval{0};
  Nanos delay{0};
  Nanos timeout{0};
  Nanos tolerance{0};
  std::string target;
  std::string content;
};

// From the configuration: seconds and milliseconds as durations; a total of 0 probes per pass
// would divide by zero and is taken as 1.
LatencySettings LatencySettingsFrom(const core::app::router::BalancingRule& rule);

class LatencyStrategy final : public BalancingStrategy, public std::enable_shared_from_this<LatencyStrategy> {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // One probe of one outbound (MeasureLatency by default).
  using Probe = std::function<boost::asio::awaitable<Nanos>(ctx::Context, std::shared_ptr<features::outbound::Handler>,
                                                            measure::ProbeTarget, std::string, Nanos)>;
  // Starts a pass; the default runs RunPass on the measurement loop. Called with mu_ held, so it
  // must only start work, never run it.
  using Launch = std::function<void(std::shared_ptr<LatencyStrategy>)>;

  // How long after Start the first pass begins.
  static constexpr Nanos kFirstPassAfter = std::chrono::seconds(4);

  LatencyStrategy(features::outbound::Manager* ohm, std::vector<std::string> selectors, LatencySettings settings);
  ~LatencyStrategy() override;

  std::string PickOutbound(const std::vector<std::string>& tags) override;
  // Starts the first pass after kFirstPassAfter.
  void Start() override;
  // Ends the running pass (its probes are cancelled) and waits for it; no pass starts afterwards.
  void Close() override;

  // One measurement pass, installing its result; clears the running mark when done.
  boost::asio::awaitable<void> RunPass(ctx::Context c);
  // Installs the servers of a completed pass (sorted by latency) as the pass does.
  void Install(std::vector<Server> sorted);
  // Marks the end of a pass started by Launch.
  void PassEnded();

  std::optional<Server> Selected() const;
  std::vector<Server> Servers() const;
  const LatencySettings& settings() const { return settings_; }

  // For tests: the clock, the probe and how passes start.
  void SetClock(Now now) { now_ = std::move(now); }
  void SetProbe(Probe probe) { probe_ = std::move(probe); }
  void SetLaunch(Launch launch) { launch_ = std::move(launch); }

 private:
  void SpawnOnMeasureLoop(boost::asio::awaitable<void> task);

  features::outbound::Manager* ohm_;
  std::vector<std::string> selectors_;
  const LatencySettings settings_;
  Now now_;
  Probe probe_;
  Launch launch_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;

  mutable std::mutex mu_;
  Clock::time_point lastMeasure_{};
  std::vector<Server> servers_;
  std::optional<Server> selected_;
  bool passRunning_ = false;
  bool closed_ = false;

  // Tasks on the measurement loop still running; Close waits for none.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace ondrix::app::router
