// Time of one process lookup (owner and ancestors) on a crowded host: 500 processes holding 50
// sockets each on loopback (25 TCP: a listener and 12 connections to it, both their ends; 25 UDP
// sockets, bound only), made by this benchmark before it measures. Each case records every
// lookup's own time and reports the median and the 99th percentile as counters (p50_us, p99_us).
// Every native case runs twice in a row on the same host: `port`, asked by the socket's own end
// (GetProcessesBySocket), and `flow`, asked by both ends of the flow (GetProcessesByFlow), as
// the flow handlers ask: a member's TCP flow is one of its connections, its UDP flow a datagram
// from one of its sockets to a fixed destination.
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

int bound_socket(int type, std::uint16_t& port, bool listening = true) {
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
  if (type == SOCK_STREAM && listening) listen(fd, 16);
  port = ntohs(sa.sin_port);
  return fd;
}

// The destination of every UDP flow asked about.
constexpr std::uint16_t kUdpDestination = 53;

struct Member {
  pid_t pid = 0;
  std::uint16_t tcp_port = 0;  // the own end of its first connection, else of its listener
  std::uint16_t tcp_peer = 0;  // that connection's other end (its listener); 0 for none
  std::uint16_t udp_port = 0;
  int requests = -1;  // a byte here asks for one more socket
  int replies = -1;   // its port comes back here
};

// A child that holds `sockets` sockets (half TCP: one listener and connections to it, both
// their ends; half UDP), reports its first connection's ends and one UDP port, and then, for every byte read from
// `requests`, opens one more UDP socket and reports its port. It dies with the benchmark.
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
    if (dup2(to_child[0], top) != top || dup2(from_child[1], top - 1) != top - 1 || dup2(top, 3) != 3 ||
        dup2(top - 1, 4) != 4) {
      _exit(1);
    }
    close_range(5, ~0u, 0);
    to_child[0] = 3;
    from_child[1] = 4;
    std::uint16_t ports[3] = {0, 0, 0};  // TCP own end, TCP other end, UDP
    std::uint16_t listening = 0;
    const int listener = bound_socket(SOCK_STREAM, listening);
    ports[0] = listening;
    for (int tcp = 1; tcp + 2 <= (sockets + 1) / 2; tcp += 2) {
      std::uint16_t port = 0;
      int client = bound_socket(SOCK_STREAM, port, false);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(listening);
      if (connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
          accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) {
        std::perror("connect");
        _exit(1);
      }
      if (ports[1] == 0) {
        ports[0] = port;
        ports[1] = listening;
      }
    }
    for (int udp = 0; udp < sockets / 2; ++udp) {
      std::uint16_t port = 0;
      bound_socket(SOCK_DGRAM, port);
      if (ports[2] == 0) ports[2] = port;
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
  std::uint16_t ports[3];
  if (read(from_child[0], ports, sizeof ports) != sizeof ports) std::exit(1);
  return Member{pid, ports[0], ports[1], ports[2], to_child[1], from_child[0]};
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
  std::uint16_t remote_port = kUdpDestination;
};

enum class By { port, flow, lsof };

Result<std::vector<std::string>> chain_of(By by, const Ask& a) {
  switch (by) {
    case By::port: return native::GetProcessesBySocket(a.network, "127.0.0.1", a.port);
    case By::flow: return native::GetProcessesByFlow(a.network, "127.0.0.1", a.port, "127.0.0.1", a.remote_port);
    case By::lsof: break;
  }
  return command::GetProcessesBySocket(a.network, "127.0.0.1", a.port);
}

Result<int> pid_of(By by, const Ask& a) {
  if (by == By::flow) {
    return native::GetPidByFlow(a.network, "127.0.0.1", a.port, "127.0.0.1", a.remote_port);
  }
  return native::GetPidBySocket(a.network, "127.0.0.1", a.port);
}

// Times one `lookup` of the owner and its ancestors (what a flow waits for) per iteration, with
// `prepare` run untimed before it; the chain must start with a crowd member, and the native
// lookup's owner is checked, untimed, to be the expected process. Reports the median and the
// 99th percentile of the lookups' times.
template <class Prepare>
void measure(benchmark::State& state, By by, Prepare&& prepare) {
  std::vector<double> times;
  for (auto _ : state) {
    Ask a = prepare();
    auto start = std::chrono::steady_clock::now();
    auto chain = chain_of(by, a);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    bool right = chain && chain->front() == "crowd-member";
    if (right && by != By::lsof) {
      auto pid = pid_of(by, a);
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
  if (std::string_view(network) == "tcp") return {network, m.tcp_port, m.pid, m.tcp_peer};
  return {network, m.udp_port, m.pid};
}

void BM_Remembered(benchmark::State& state, const char* network, By by) {
  const Member& m = crowd().members[kProcesses / 2];
  (void)pid_of(by, ask(m, network));
  measure(state, by, [&] { return ask(m, network); });
}

// Each member once, in a random order: every lookup is the first question about its socket.
void BM_Crowd(benchmark::State& state, const char* network, By by) {
  std::vector<int> order(kProcesses);
  for (int i = 0; i < kProcesses; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::size_t next = 0;
  measure(state, by, [&] { return ask(crowd().members[order[next++ % order.size()]], network); });
}

void BM_RecentOwner(benchmark::State& state, By by) {
  const Member& o = crowd().owner;
  (void)pid_of(by, ask(o, "udp"));  // seen once
  measure(state, by, [&] {
    char c = 1;
    std::uint16_t port = 0;
    if (write(o.requests, &c, 1) != 1 || read(o.replies, &port, sizeof port) != sizeof port) {
      std::exit(1);
    }
    return Ask{"udp", port, o.pid, kUdpDestination};
  });
}

void BM_NewProcess(benchmark::State& state, By by) {
  std::vector<Member> started;
  measure(state, by, [&] {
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

void BM_NothingKnown(benchmark::State& state, const char* network, By by) {
  std::mt19937 random(11);
  measure(state, by, [&] {
    native::ForgetOwners();
    return ask(crowd().members[random() % kProcesses], network);
  });
}

void BM_Lsof(benchmark::State& state, const char* network) {
  std::mt19937 random(13);
  measure(state, By::lsof, [&] { return ask(crowd().members[random() % kProcesses], network); });
}

#define CASES(name, iterations, ...) \
  BENCHMARK_CAPTURE(BM_##name, __VA_ARGS__)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMicrosecond)

CASES(Remembered, 2000, tcp / port, "tcp", By::port);
CASES(Remembered, 2000, tcp / flow, "tcp", By::flow);
CASES(Remembered, 2000, udp / port, "udp", By::port);
CASES(Remembered, 2000, udp / flow, "udp", By::flow);
CASES(Crowd, kProcesses, tcp / port, "tcp", By::port);
CASES(Crowd, kProcesses, tcp / flow, "tcp", By::flow);
CASES(Crowd, kProcesses, udp / port, "udp", By::port);
CASES(Crowd, kProcesses, udp / flow, "udp", By::flow);
CASES(RecentOwner, 1000, udp / port, By::port);
CASES(RecentOwner, 1000, udp / flow, By::flow);
CASES(NewProcess, 200, udp / port, By::port);
CASES(NewProcess, 200, udp / flow, By::flow);
CASES(NothingKnown, 30, tcp / port, "tcp", By::port);
CASES(NothingKnown, 30, tcp / flow, "tcp", By::flow);
CASES(NothingKnown, 30, udp / port, "udp", By::port);
CASES(NothingKnown, 30, udp / flow, "udp", By::flow);
CASES(Lsof, 5, tcp, "tcp");
CASES(Lsof, 5, udp, "udp");

}  // namespace
}  // namespace corvane::lsof

BENCHMARK_MAIN();
