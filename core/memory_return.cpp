#include "core/memory_return.h"

#include "common/log/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

namespace corvane::core {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> watch(std::chrono::milliseconds period, std::function<std::size_t(std::size_t&)> check) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Only the pool task touches it, one at a time: the watch waits for each. Until a first trim,
  // everything resident beyond the heap at the start counts as what no trim gives back.
  auto gapAfterLastTrim = std::make_shared<std::size_t>(0);
  for (;;) {
    t.expires_after(period);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto start = std::chrono::steady_clock::now();
    // The operation is made before the co_await: GCC 12 destroys a by-value argument with a
    // destructor of its own twice when the call sits inside the co_await expression.
    auto once = exec::Blocking().Run([check, gapAfterLastTrim] { return check(*gapAfterLastTrim); });
    const std::size_t returned = co_await std::move(once);
    if (returned == 0) continue;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::Debugf("memory return: {} KiB given back in {} ms", returned / 1024, took.count());
  }
}

}  // namespace

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t HeapInUseBytes() {
#if defined(__GLIBC__)
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return 0;
#endif
}

std::size_t ReturnFreeMemory() {
#if defined(__GLIBC__)
  const std::size_t before = ResidentBytes();
  malloc_trim(0);
  const std::size_t after = ResidentBytes();
  return before > after ? before - after : 0;
#else
  return 0;
#endif
}

std::size_t TrimIfWorthIt(std::size_t& gapAfterLastTrim) {
  const std::size_t resident = ResidentBytes();
  // The cheap reading first: the heap is counted only when resident memory could hold the gap.
  if (resident < gapAfterLastTrim + TrimPolicy::kMinBytes) return 0;
  if (!TrimPolicy::ShouldTrim(resident, HeapInUseBytes(), gapAfterLastTrim)) return 0;
  const std::size_t returned = ReturnFreeMemory();
  const std::size_t after = ResidentBytes(), inUse = HeapInUseBytes();
  gapAfterLastTrim = after > inUse ? after - inUse : 0;
  return returned;
}

void StartMemoryReturn(exec::SerialExecutor ex, std::chrono::milliseconds period,
                       std::function<std::size_t(std::size_t&)> check) {
  asio::co_spawn(ex.get(), watch(period, std::move(check)), asio::detached);
}

}  // namespace corvane::core
