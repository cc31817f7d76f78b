#include "core/memory_return.h"

#include "common/log/log.h"
#include "core/tcp_bridge.h"
#include "core/udp_bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

namespace corvane::core {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> endedFlows{0};

// Resident bytes of this process (0 when /proc cannot tell).
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

asio::awaitable<void> watch(std::chrono::milliseconds period, std::function<std::size_t()> trim) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  TrimPolicy policy(FlowsEnded());
  for (;;) {
    t.expires_after(period);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!policy.Check(FlowsEnded(), tcpConns().Size() + udpConns().Size())) continue;
    const auto start = std::chrono::steady_clock::now();
    const std::size_t returned = co_await exec::Blocking().Run(trim);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::Debugf("memory return: {} KiB given back in {} ms", returned / 1024, took.count());
  }
}

}  // namespace

bool TrimPolicy::Check(std::uint64_t ended, std::size_t live) {
  const std::uint64_t since = ended - endedAtTrim_;
  if (since < std::max<std::uint64_t>(kMinEnded, live)) return false;
  endedAtTrim_ = ended;
  return true;
}

void NoteFlowEnded() { endedFlows.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t FlowsEnded() { return endedFlows.load(std::memory_order_relaxed); }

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
