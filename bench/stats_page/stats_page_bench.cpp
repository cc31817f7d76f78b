// Building the statistics pages from a full store: 10,000 active and 500 completed sessions, as
// a reload does it (copy out under the locks, sort, format). One core; the figure to watch is the
// time per page.
//
//   BM_JSONPage, BM_HTMLPage   the whole page through simpleSessionStater
#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "common/stats/pages.h"
#include "common/stats/simple_session_stater.h"

namespace {

namespace stats = corvane::stats;
using namespace std::chrono_literals;

constexpr int kActive = 10000;
constexpr int kCompleted = 500;

// A store as a busy machine has it: browsers, a shell chain, DNS flows, some without a first
// chunk yet.
struct FullStore {
  boost::asio::io_context io;
  stats::simpleSessionStater stater{io.get_executor()};
  std::vector<int> keys = std::vector<int>(kActive + kCompleted);

  FullStore() {
    auto start = stats::Clock::now() - 1h;
    for (int i = 0; i < kActive + kCompleted; ++i) {
      bool dns = i % 5 == 0;
      auto s = std::make_shared<stats::Session>(
          std::vector<std::string>{i % 3 ? "chromium" : "curl", "bash", "gnome-terminal-server", "systemd"},
          dns ? "udp" : "tcp", "10.0.0.2:" + std::to_string(30000 + i % 30000),
          dns ? "10.0.0.1:53" : "203.0.113." + std::to_string(i % 250) + ":443", "", start + i * 1ms);
      if (dns) s->SetExtra("TypeA:host" + std::to_string(i) + ".example.com");
      s->SetRemoteAddr(dns ? "10.0.0.1:53" : "www" + std::to_string(i) + ".example.com:443");
      s->SetOutboundTag(i % 2 ? "direct" : "proxy");
      s->AddUploadBytes(1000LL * i);
      if (i % 4) s->AddDownloadBytes(12345LL * i);
      stater.AddSession(&keys[i], s);
      if (i >= kActive) stater.RemoveSession(&keys[i]);
    }
  }
};

FullStore& Store() {
  static FullStore s;
  return s;
}

void BM_JSONPage(benchmark::State& state) {
  auto& store = Store();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string page = store.stater.JSONPage();
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_JSONPage)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_HTMLPage(benchmark::State& state) {
  auto& store = Store();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string page = store.stater.HTMLPage();
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_HTMLPage)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
