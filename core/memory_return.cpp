#include "core/memory_return.h"

#include "common/log/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

namespace corvane::core {

namespace asio = boost::asio;

namespace {

std::atomic<std::size_t> liveFlows{0};
std::atomic<std::size_t> peakFlows{0};

// Resident bytes of this process (0 when /proc cannot tell).
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

asio::awaitable<void> watch(std::chrono::milliseconds period, std::function<std::size_t()> trim) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  std::size_t before = LiveFlows();
  for (;;) {
    t.expires_after(period);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::size_t peak = PeakFlows(), live = LiveFlows();
    const bool trimNow = TrimPolicy::ShouldTrim(peak, live, before);
    before = live;
    if (!trimNow) continue;
    ResetPeakFlows();
    const auto start = std::chrono::steady_clock::now();
    const std::size_t returned = co_await exec::Blocking().Run(trim);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::Debugf("memory return: {} of {} flows ended, {} KiB given back in {} ms", peak - live, peak, returned / 1024,
                took.count());
  }
}

}  // namespace

void NoteFlowStarted() {
  const std::size_t n = liveFlows.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = peakFlows.load(std::memory_order_relaxed);
  while (n > peak && !peakFlows.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
  }
}

void NoteFlowEnded() { liveFlows.fetch_sub(1, std::memory_order_relaxed); }
std::size_t LiveFlows() { return liveFlows.load(std::memory_order_relaxed); }
std::size_t PeakFlows() { return peakFlows.load(std::memory_order_relaxed); }
// A flow started at the same moment may be left out of the new peak: one flow of a fall that
// needs a thousand.
void ResetPeakFlows() { peakFlows.store(LiveFlows(), std::memory_order_relaxed); }

std::size_t ReturnFreeMemory() {
#if defined(__GLIBC__)
  const std::size_t before = residentBytes();
  malloc_trim(0);
  const std::size_t after = residentBytes();
  return before > after ? before - after : 0;
#else
  return 0;
#endif
}

void StartMemoryReturn(exec::SerialExecutor ex, std::chrono::milliseconds period, std::function<std::size_t()> trim) {
  asio::co_spawn(ex.get(), watch(period, std::move(trim)), asio::detached);
}

}  // namespace corvane::core
