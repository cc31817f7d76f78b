// Time of one process lookup, through /proc and through lsof/ps. A `sleep` child, started by
// this benchmark, owns a TCP listener and a UDP socket on loopback (bound only, no traffic);
// each lookup finds it and walks its ancestors.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "common/lsof/lsof.h"

extern char** environ;

namespace corvane::lsof {
namespace {

struct Owner {
  pid_t pid = 0;
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;

  Owner() {
    int tcp = bound_socket(SOCK_STREAM, tcp_port);
    int udp = bound_socket(SOCK_DGRAM, udp_port);
    listen(tcp, 1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, tcp, 3);  // dup2 clears close-on-exec
    posix_spawn_file_actions_adddup2(&fa, udp, 4);
    const char* argv[] = {"sleep", "3600", nullptr};
    if (posix_spawnp(&pid, "sleep", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      std::perror("spawn sleep");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(tcp);
    close(udp);
  }
  ~Owner() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  static int bound_socket(int type, std::uint16_t& port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::perror("socket");
      std::exit(1);
    }
    port = ntohs(sa.sin_port);
    return fd;
  }
};

Owner& owner() {
  static Owner o;
  return o;
}

template <auto Lookup>
void run(benchmark::State& state, const char* network) {
  Owner& o = owner();
  std::uint16_t port = std::string_view(network) == "tcp" ? o.tcp_port : o.udp_port;
  std::size_t names = 0;
  for (auto _ : state) {
    auto chain = Lookup(network, "127.0.0.1", port);
    if (!chain || chain->front() != "sleep") {
      state.SkipWithError("lookup did not find the sleep child");
      return;
    }
    names = chain->size();
    benchmark::DoNotOptimize(chain);
  }
  state.counters["chain"] = static_cast<double>(names);
}

void BM_NativeLookup(benchmark::State& s, const char* n) { run<native::GetProcessesBySocket>(s, n); }
void BM_LsofLookup(benchmark::State& s, const char* n) { run<command::GetProcessesBySocket>(s, n); }

BENCHMARK_CAPTURE(BM_NativeLookup, tcp, "tcp")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NativeLookup, udp, "udp")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LsofLookup, tcp, "tcp")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LsofLookup, udp, "udp")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::lsof

BENCHMARK_MAIN();
