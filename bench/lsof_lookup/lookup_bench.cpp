// Time of one process lookup (owner and ancestors) on a crowded host: 500 processes holding 50
// sockets each (25 TCP listeners and 25 UDP sockets on loopback, bound only, no traffic), made
// by this benchmark before it measures. Each case records every lookup's own time and reports
// the median and the 99th percentile as counters (p50_us, p99_us).
//
// Cases of the native lookup:
//   Remembered     the same socket asked again (its owner was seen just before);
//   Crowd          the first question about a socket of one of the 500, each once (the index has
//                  seen the host once, as a running daemon's has);
//   RecentOwner    a socket the owner opened just now, of an owner seen before;
//   NewProcess     a socket of a process started just now;
//   NothingKnown   nothing remembered before each lookup (a scan of every process);
// and the lsof and ps lookup on the same host, for the ratio.
#include <linux/close_range.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/lsof/lsof.h"

namespace corvane::lsof {
namespace {

constexpr int kProcesses = 500;
constexpr int kSocketsEach = 50;

int bound_socket(int type, std::uint16_t& port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("socket");
    _exit(1);
  }
  if (type == SOCK_STREAM) listen(fd, 1);
  port = ntohs(sa.sin_port);
  return fd;
}

struct Member {
  pid_t pid = 0;
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;
  int requests = -1;  // a byte here asks for one more socket
  int replies = -1;   // its port comes back here
};

// A child that holds `sockets` sockets (half TCP listeners, half UDP), reports one port of each
// kind on `report`, and then, for every byte read from `requests`, opens one more UDP socket and
// reports its port. It dies with the benchmark.
Member start_member(int sockets) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A name of its own: a process named like the benchmark counts as ours and is never reported.
    prctl(PR_SET_NAME, "crowd-member");
    // Only its own two pipe ends and its sockets: no member inherits the others' pipes, so each
    // holds what the fixture says and no more.
    const int top = getdtablesize() - 1;
    if (dup2(to_child[0], top) != top || dup2(from_child[1], top - 1) != top - 1 ||
        dup2(top, 3) != 3 || dup2(top - 1, 4) != 4) {
      _exit(1);
    }
    close_range(5, ~0u, 0);
    to_child[0] = 3;
    from_child[1] = 4;
    std::uint16_t ports[2] = {0, 0};
    for (int i = 0; i < sockets; ++i) {
      std::uint16_t port = 0;
      bound_socket(i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM, port);
      if (ports[i % 2] == 0) ports[i % 2] = port;
    }
    if (write(from_child[1], ports, sizeof ports) != sizeof ports) _exit(1);
    char c;
    while (read(to_child[0], &c, 1) == 1) {
      std::uint16_t port = 0;
      bound_socket(SOCK_DGRAM, port);
      if (write(from_child[1], &port, sizeof port) != sizeof port) _exit(1);
    }
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  std::uint16_t ports[2];
  if (read(from_child[0], ports, sizeof ports) != sizeof ports) std::exit(1);
  return Member{pid, ports[0], ports[1], to_child[1], from_child[0]};
}

struct Crowd {
  std::vector<Member> members;
  Member owner;  // asks for new sockets in RecentOwner

  Crowd() {
    for (int i = 0; i < kProcesses; ++i) members.push_back(start_member(kSocketsEach));
    owner = start_member(2);
  }
  ~Crowd() {
    for (const Member& m : members) kill(m.pid, SIGKILL);
    kill(owner.pid, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
  }
};

Crowd& crowd() {
  static Crowd c;
  return c;
}

struct Ask {
  const char* network;
  std::uint16_t port;
  pid_t pid;
};

using ChainLookup = Result<std::vector<std::string>> (*)(std::string_view, std::string_view,
                                                         std::uint16_t);

// Times one `lookup` of the owner and its ancestors (what a flow waits for) per iteration, with
// `prepare` run untimed before it; the chain must start with a crowd member, and the native
// lookup's owner is checked, untimed, to be the expected process. Reports the median and the
// 99th percentile of the lookups' times.
template <class Prepare>
void measure(benchmark::State& state, Prepare&& prepare, ChainLookup lookup = native::GetProcessesBySocket) {
  std::vector<double> times;
  for (auto _ : state) {
    Ask a = prepare();
    auto start = std::chrono::steady_clock::now();
    auto chain = lookup(a.network, "127.0.0.1", a.port);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    bool right = chain && chain->front() == "crowd-member";
    if (right && lookup == native::GetProcessesBySocket) {
      auto pid = native::GetPidBySocket(a.network, "127.0.0.1", a.port);
      right = pid && *pid == a.pid;
    }
    if (!right) {
      state.SkipWithError("the lookup did not find the owner");
      return;
    }
    times.push_back(took * 1e6);
  }
  std::sort(times.begin(), times.end());
  if (times.empty()) return;
  state.counters["p50_us"] = times[times.size() / 2];
  state.counters["p99_us"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
}


Ask ask(const Member& m, const char* network) {
  return {network, std::string_view(network) == "tcp" ? m.tcp_port : m.udp_port, m.pid};
}

void BM_Remembered(benchmark::State& state, const char* network) {
  const Member& m = crowd().members[kProcesses / 2];
  (void)native::GetPidBySocket(network, "127.0.0.1", ask(m, network).port);
  measure(state, [&] { return ask(m, network); });
}

// Each member once, in a random order: every lookup is the first question about its socket.
void BM_Crowd(benchmark::State& state, const char* network) {
  std::vector<int> order(kProcesses);
  for (int i = 0; i < kProcesses; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::size_t next = 0;
  measure(state, [&] { return ask(crowd().members[order[next++ % order.size()]], network); });
}

void BM_RecentOwner(benchmark::State& state) {
  const Member& o = crowd().owner;
  (void)native::GetPidBySocket("udp", "127.0.0.1", o.udp_port);  // seen once
  measure(state, [&] {
    char c = 1;
    std::uint16_t port = 0;
    if (write(o.requests, &c, 1) != 1 || read(o.replies, &port, sizeof port) != sizeof port) {
      std::exit(1);
    }
    return Ask{"udp", port, o.pid};
  });
}

void BM_NewProcess(benchmark::State& state) {
  std::vector<Member> started;
  measure(state, [&] {
    started.push_back(start_member(2));
    return ask(started.back(), "udp");
  });
  for (const Member& m : started) {
    kill(m.pid, SIGKILL);
    waitpid(m.pid, nullptr, 0);
    close(m.requests);
    close(m.replies);
  }
}

void BM_NothingKnown(benchmark::State& state, const char* network) {
  std::mt19937 random(11);
  measure(state, [&] {
    native::ForgetOwners();
    return ask(crowd().members[random() % kProcesses], network);
  });
}

void BM_Lsof(benchmark::State& state, const char* network) {
  std::mt19937 random(13);
  measure(state, [&] { return ask(crowd().members[random() % kProcesses], network); },
          command::GetProcessesBySocket);
}

BENCHMARK_CAPTURE(BM_Remembered, tcp, "tcp")->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Remembered, udp, "udp")->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Crowd, tcp, "tcp")->UseManualTime()->Iterations(kProcesses)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Crowd, udp, "udp")->UseManualTime()->Iterations(kProcesses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecentOwner)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewProcess)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NothingKnown, tcp, "tcp")->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NothingKnown, udp, "udp")->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Lsof, tcp, "tcp")->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Lsof, udp, "udp")->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::lsof

BENCHMARK_MAIN();
