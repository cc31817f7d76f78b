/*
 * Keeps choosing the outbound with the lowest measured latency for a balancer. A pass on the
 * measurement loop probes the selected outbounds, averages and sorts the results, and installs a
 * choice that `PickOutbound` hands out without waiting. `Start` schedules the first pass, and
 * later ones are triggered by picks once the interval has run out. `mu_` guards the selection and
 * the flags that keep passes from overlapping, while `tasks_mu_` guards the task count that
 * `Close` waits on.
 */
#include "engine/app/router/latency_strategy.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/flag/duration.h"
#include "engine/app/router/errors.h"
#include "engine/common/ctx/spawn.h"
#include "engine/features/outbound/selector.h"

namespace ondrix::app::router {

namespace asio = boost::asio;
namespace proto = core::app::router;
using corvane::flag::FormatDuration;

// Switches only for a clear gain, so that small variations do not move traffic back and forth.
// With a tolerance of 50 ms and the current server at 120 ms, a rival at 80 ms is not below 70 ms
// and the current one stays; a rival at 60 ms wins. With no earlier servers the fastest is taken
// outright.
std::optional<Server> SelectServer(const std::vector<Server>& previous, const std::optional<Server>& selected,
                                   const std::vector<Server>& sorted, Nanos tolerance) {
  if (previous.empty()) {
    if (sorted.empty()) return selected;
    return sorted.front();
  }
  if (sorted.empty()) return selected;
  const Server& fastest = sorted.front();
  if (!selected) return fastest;
  auto current = std::find_if(sorted.begin(), sorted.end(), [&](const Server& s) { return s.tag == selected->tag; });
  // The selected outbound was not part of this pass, so there is no fresh latency to weigh against
  // the fastest.
  if (current == sorted.end()) return fastest;
  if (fastest.latency < current->latency - tolerance.count()) return fastest;
  // Returns the entry from the new pass and not `selected`, so the stored latency is refreshed
  // even when the tag stays.
  return *current;
}

LatencySettings LatencySettingsFrom(const proto::BalancingRule& rule) {
  LatencySettings s;
  // At least one measurement, because the mean divides by this count.
  s.totalMeasures = std::max<std::uint32_t>(rule.total_measures(), 1);
  s.interval = std::chrono::seconds(rule.interval());
  s.delay = std::chrono::seconds(rule.delay());
  s.timeout = std::chrono::seconds(rule.timeout());
  // The tolerance is given in milliseconds, unlike the durations above, which are in seconds.
  s.tolerance = std::chrono::milliseconds(rule.tolerance());
  s.target = rule.probe_target();
  s.content = rule.probe_content();
  return s;
}

LatencyStrategy::LatencyStrategy(features::outbound::Manager* ohm, std::vector<std::string> selectors,
                                 LatencySettings settings)
    : ohm_(ohm),
      selectors_(std::move(selectors)),
      settings_(std::move(settings)),
      now_([] { return Clock::now(); }),
      probe_(&measure::MeasureLatency),
      launch_([](std::shared_ptr<LatencyStrategy> self) {
        // The raw pointer suffices: `self` lives through this call, and the completion handler set
        // up by `SpawnOnMeasureLoop` holds its own reference until the task ends.
        auto* s = self.get();
        s->SpawnOnMeasureLoop(s->RunPass(s->ctx_));
      }) {
  std::tie(ctx_, cancel_) = ctx::WithCancel(ctx::Background());
}

LatencyStrategy::~LatencyStrategy() { cancel_(); }

// Does not wait for a measurement. Until a pass has installed a selection the picks are random;
// afterwards the current tag is returned even if this call has just started a new pass.
std::string LatencyStrategy::PickOutbound(const std::vector<std::string>& tags) {
  std::lock_guard lock(mu_);
  if (!selected_) return PickRandom(tags);
  const Clock::time_point now = now_();
  if (now - lastMeasure_ > settings_.interval && !passRunning_ && !closed_) {
    lastMeasure_ = now;
    passRunning_ = true;
    // Runs with `mu_` held, and the default launcher takes `tasks_mu_`. Code that holds
    // `tasks_mu_` must therefore not take `mu_`, or the two could deadlock.
    launch_(shared_from_this());
  }
  return selected_->tag;
}

void LatencyStrategy::Start() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || passRunning_) return;
    // Set before the initial wait, so picks during that wait cannot start a second pass.
    passRunning_ = true;
  }
  // The lambda captures nothing and takes `self` by value. The reference thus lives in the
  // coroutine frame and outlasts both the lambda and `Start`.
  auto first = [](std::shared_ptr<LatencyStrategy> self) -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    wait.expires_after(kFirstPassAfter);
    // Closed before this task ran: the cancellation signal has fired already and would not end
    // the wait.
    if (!self->ctx_.Done()) co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    const LatencySettings& s = self->settings_;
    // `Close` may have come during the wait. `RunPass` and its end marker are not reached on this
    // path, so the flag is cleared by hand.
    if (self->ctx_.Done()) {
      self->PassEnded();
      co_return;
    }
    newError("new latency balancer with totalMeasures ", s.totalMeasures, ", interval ", FormatDuration(s.interval),
             ", delay ", FormatDuration(s.delay), ", timeout ", FormatDuration(s.timeout),
             ", tolerance: ", FormatDuration(s.tolerance), ", probeTarget ", s.target, ", probeContent ", s.content)
        .AtInfo()
        .WriteToLog();
    co_await self->RunPass(self->ctx_);
  };
  SpawnOnMeasureLoop(first(shared_from_this()));
}

void LatencyStrategy::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before the cancellation, so that later picks do not launch another pass.
    closed_ = true;
  }
  cancel_();
  // On the measurement loop itself the tasks can only end after this returns.
  if (measure::OnMeasureLoop()) return;
  std::unique_lock lock(tasks_mu_);
  // Bounded, so a task that does not react to the cancellation delays shutdown by ten seconds at
  // most.
  tasks_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return tasks_ == 0; });
}

void LatencyStrategy::SpawnOnMeasureLoop(asio::awaitable<void> task) {
  {
    std::lock_guard lock(tasks_mu_);
    // Counted before the spawn; otherwise `Close` could see zero while a task is about to run.
    ++tasks_;
  }
  ctx::Spawn(ctx_, measure::MeasureLoop(), std::move(task), [self = shared_from_this()](std::exception_ptr e) {
    if (e) newError("latency measurement ended unexpectedly").AtError().WriteToLog();
    std::lock_guard lock(self->tasks_mu_);
    --self->tasks_;
    self->tasks_cv_.notify_all();
  });
}

asio::awaitable<void> LatencyStrategy::RunPass(ctx::Context c) {
  // The destructor clears the running flag on each way out of the pass: early returns,
  // cancellation or an exception. Without it one aborted pass would block all later ones.
  struct EndMark {
    LatencyStrategy* s;
    ~EndMark() { s->PassEnded(); }
  } end{this};
  auto target = measure::ParseProbeTarget(settings_.target);
  if (!target) {
    // Every probe would fail alike; the selection (or the random picks) stays as it is.
    common::errors::WriteToLog(target.error());
    co_return;
  }
  auto* selector = dynamic_cast<features::outbound::HandlerSelector*>(ohm_);
  if (selector == nullptr) {
    newError("outbound.Manager is not a HandlerSelector").AtInfo().WriteToLog();
    co_return;
  }
  const std::vector<std::string> tags = selector->Select(selectors_);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::vector<Server> servers;
  for (const std::string& tag : tags) {
    auto handler = ohm_->GetHandler(tag);
    if (!handler) continue;  // removed since Select
    double sum = 0;
    for (std::uint32_t i = 0; i < settings_.totalMeasures; ++i) {
      // A cancelled pass leaves without reaching `Install`, so partial results do not change the
      // selection.
      if (c.Done()) co_return;
      newError("measuring ", tag, ", target: ", settings_.target).AtDebug().WriteToLog();
      Nanos d = co_await probe_(c, handler, *target, settings_.content, settings_.timeout);
      sum += static_cast<double>(d.count());
      if (settings_.delay.count() > 0 && !c.Done()) {
        pause.expires_after(settings_.delay);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (c.Done()) co_return;
      }
    }
    if (c.Done()) co_return;
    // The mean over the configured count: two probes of 30 ms and 50 ms give 40 ms, stored in
    // nanoseconds.
    servers.push_back(Server{static_cast<std::int64_t>(sum / settings_.totalMeasures), tag});
  }
  // Stable, so outbounds with equal latency keep the order in which the selector returned them.
  std::stable_sort(servers.begin(), servers.end(),
                   [](const Server& a, const Server& b) { return a.latency < b.latency; });
  for (const Server& s : servers) {
    newError("outbound: ", s.tag, ", target: ", settings_.target, ", latency: ", FormatDuration(Nanos(s.latency)))
        .AtInfo()
        .WriteToLog();
  }
  if (servers.empty()) newError("latency balancer: no outbound to measure; the selection stays").AtInfo().WriteToLog();
  Install(std::move(servers));
}

void LatencyStrategy::Install(std::vector<Server> sorted) {
  std::optional<Server> chosen;
  {
    std::lock_guard lock(mu_);
    // Must run before `servers_` is replaced, because an empty `servers_` is what marks the first
    // successful pass.
    selected_ = SelectServer(servers_, selected_, sorted, settings_.tolerance);
    // An empty pass keeps the servers it would compare against next time.
    if (!sorted.empty()) servers_ = std::move(sorted);
    // Copied so that the log line below is written without holding the lock.
    chosen = selected_;
  }
  if (chosen) {
    newError("selected outbound: ", chosen->tag, ", latency: ", FormatDuration(Nanos(chosen->latency)))
        .AtInfo()
        .WriteToLog();
  }
}

void LatencyStrategy::PassEnded() {
  std::lock_guard lock(mu_);
  passRunning_ = false;
}

// Returns a copy taken under the lock, so the caller's value stays unchanged when a later pass
// installs a new one.
std::optional<Server> LatencyStrategy::Selected() const {
  std::lock_guard lock(mu_);
  return selected_;
}

std::vector<Server> LatencyStrategy::Servers() const {
  std::lock_guard lock(mu_);
  return servers_;
}

}  // namespace ondrix::app::router
