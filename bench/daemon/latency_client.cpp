// The latency clients of the whole-daemon benchmark (bench/daemon/run), compiled so that the
// figures measure the path and not the client: a Python client spends about as long per serial
// flow as the kernel's own loopback-and-veth path takes.
//
//   latency_client serial HOST PORT SECONDS   connect, send 64 bytes, read them back, close;
//                                             prints the rate (/s) and p50/p99 (ms)
//   latency_client udp-rr HOST PORT COUNT     one socket, request/response; prints p50/p99 (ms)
//   latency_client dns-rr HOST NAME COUNT     A queries for NAME to port 53, a fresh socket per
//                                             query as a stub resolver opens; prints p50/p99 (ms)
//
// Blocking sockets, one operation at a time, as the Python roles of load.py do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "latency_client: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in endpoint(const char* host, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::fprintf(stderr, "latency_client: not an IPv4 address: %s\n", host);
    std::exit(2);
  }
  return a;
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

int serial(const char* host, const char* port, double seconds) {
  const sockaddr_in to = endpoint(host, port);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<double> lat;
  char msg[64];
  std::memset(msg, 'x', sizeof msg);
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    set_timeout(fd, 5);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) die("connect");
    if (send(fd, msg, sizeof msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof msg)) die("send");
    std::size_t got = 0;
    char back[64];
    while (got < sizeof back) {
      ssize_t n = recv(fd, back + got, sizeof back - got, 0);
      if (n == 0) {
        std::fprintf(stderr, "latency_client: connection closed early\n");
        return 1;
      }
      if (n < 0) die("recv");
      got += static_cast<std::size_t>(n);
    }
    close(fd);
    lat.push_back(ms_since(t0));
  }
  std::printf("%.0f %.3f %.3f\n", static_cast<double>(lat.size()) / seconds, pct(lat, 0.5), pct(lat, 0.99));
  return 0;
}

int udp_rr(const char* host, const char* port, int count) {
  const sockaddr_in to = endpoint(host, port);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  set_timeout(fd, 2);
  std::vector<double> lat;
  char msg[64], back[2048];
  for (int i = 0; i < count; ++i) {
    std::uint32_t word = htonl(static_cast<std::uint32_t>(i));
    for (std::size_t at = 0; at < sizeof msg; at += sizeof word) std::memcpy(msg + at, &word, sizeof word);
    const auto t0 = Clock::now();
    if (sendto(fd, msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) die("sendto");
    if (recv(fd, back, sizeof back, 0) < 0) die("recv");
    lat.push_back(ms_since(t0));
  }
  close(fd);
  std::printf("%.3f %.3f\n", pct(lat, 0.5), pct(lat, 0.99));
  return 0;
}

std::string dns_query(std::uint16_t id, std::string_view name) {
  std::string q;
  auto u16 = [&q](std::uint16_t v) {
    q.push_back(static_cast<char>(v >> 8));
    q.push_back(static_cast<char>(v & 0xff));
  };
  u16(id);
  u16(0x0100);  // a standard query, recursion desired
  u16(1);
  u16(0);
  u16(0);
  u16(0);
  while (!name.empty()) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  q.push_back('\0');
  u16(1);  // A
  u16(1);  // IN
  return q;
}

int dns_rr(const char* host, const char* name, int count) {
  const sockaddr_in to = endpoint(host, "53");
  std::vector<double> lat;
  char back[2048];
  for (int i = 0; i < count; ++i) {
    const std::string q = dns_query(static_cast<std::uint16_t>(i), name);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    set_timeout(fd, 2);
    const auto t0 = Clock::now();
    if (sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) die("sendto");
    if (recv(fd, back, sizeof back, 0) < 0) die("recv");
    lat.push_back(ms_since(t0));
    close(fd);
  }
  std::printf("%.3f %.3f\n", pct(lat, 0.5), pct(lat, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5) {
    const std::string_view role = argv[1];
    if (role == "serial") return serial(argv[2], argv[3], std::atof(argv[4]));
    if (role == "udp-rr") return udp_rr(argv[2], argv[3], std::atoi(argv[4]));
    if (role == "dns-rr") return dns_rr(argv[2], argv[3], std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: latency_client serial|udp-rr|dns-rr HOST PORT|NAME SECONDS|COUNT\n");
  return 2;
}
