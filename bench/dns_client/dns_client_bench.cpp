// The engine's DNS client: a cached lookup, an uncached lookup against a local dnsmasq, and 100
// concurrent lookups of one name. Run through ./run, which starts the dnsmasq.
//
// Uncached lookups are compared, round by round in one run, with the direct path to the same
// server (one query and its answer over a plain UDP socket, no engine) and with dig (a whole
// process per query, as a user would run it).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/app/dns/server.h"
#include "engine/common/serial/typed_message.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/testing/engine_harness.h"

namespace {

namespace asio = boost::asio;
namespace net = ondrix::common::net;
namespace pb = ::ondrix::core::app::dns;
using Clock = std::chrono::steady_clock;
using ondrix::app::dns::Server;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Lookups of `names` one after another on the stack loop; the time of each, in µs.
std::vector<double> TimeLookups(ondrix::testing::Engine& e, Server& s, const std::vector<std::string>& names) {
  return e.Run([](Server& s, const std::vector<std::string>& names) -> asio::awaitable<std::vector<double>> {
    std::vector<double> out;
    out.reserve(names.size());
    for (const auto& n : names) {
      auto t0 = Clock::now();
      auto r = co_await s.LookupIPv4(n);
      out.push_back(Micros(Clock::now() - t0));
      if (!r) {
        std::fprintf(stderr, "lookup of %s failed: %s\n", n.c_str(), r.error().text().c_str());
        std::exit(1);
      }
    }
    co_return out;
  }(s, names));
}

// The direct path: one query and its answer over a plain UDP socket.
std::vector<double> TimeDirect(uint16_t port, const std::vector<std::string>& names) {
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::udp::endpoint server(asio::ip::address_v4::loopback(), port);
  std::vector<double> out;
  std::vector<std::byte> reply(4096);
  uint16_t id = 1;
  for (const auto& n : names) {
    auto q = ondrix::app::dns::BuildQuery(id++, corvane::dns::Name::FromText(n).value(), 1, "").value();
    auto t0 = Clock::now();
    sock.send_to(asio::buffer(q), server);
    asio::ip::udp::endpoint from;
    sock.receive_from(asio::buffer(reply), from);
    out.push_back(Micros(Clock::now() - t0));
  }
  return out;
}

// dig as a user runs it: one process per query.
std::vector<double> TimeDig(uint16_t port, const std::vector<std::string>& names) {
  std::vector<double> out;
  std::string p = std::to_string(port);
  for (const auto& n : names) {
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execlp("dig", "dig", "@127.0.0.1", "-p", p.c_str(), "+tries=1", "+time=2", n.c_str(), "A", nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    out.push_back(Micros(Clock::now() - t0));
  }
  return out;
}

}  // namespace

int main() {
  const char* port_text = std::getenv("CV_DNS_PORT");
  if (!port_text) {
    std::fprintf(stderr, "run through bench/dns_client/run\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(port_text));
  pb::Config dns;
  auto* ns = dns.add_name_server();
  ns->mutable_address()->set_network(::ondrix::core::common::net::UDP);
  *ns->mutable_address()->mutable_address() = net::NewIPOrDomain(net::LocalHostIP());
  ns->mutable_address()->set_port(port);
  auto config =
      ondrix::testing::EngineConfig({ondrix::testing::Outbound("direct", ::ondrix::core::proxy::freedom::Config{})});
  *config.add_app() = ondrix::common::serial::ToTypedMessage(dns);
  ondrix::testing::Engine e(config);
  if (!e.ok()) {
    std::fprintf(stderr, "engine: %s\n", e.error().c_str());
    return 1;
  }
  auto& server = *std::dynamic_pointer_cast<Server>(e.instance().GetFeature<ondrix::features::dns::Client>());

  // Cached: one name, asked again and again.
  TimeLookups(e, server, {"cached.bench.test"});
  std::vector<std::string> same(200000, "cached.bench.test");
  auto cached = TimeLookups(e, server, same);
  std::printf("cached lookup: median %.3f us, p99 %.3f us (%zu lookups; target <= 1 us median)\n", Median(cached),
              P99(cached), cached.size());

  // Uncached: new names each round, the three paths alternating.
  std::vector<double> ours, direct, dig;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> names, direct_names, dig_names;
    for (int i = 0; i < 200; ++i) {
      names.push_back("u" + std::to_string(round) + "-" + std::to_string(i) + ".bench.test");
      direct_names.push_back("d" + std::to_string(round) + "-" + std::to_string(i) + ".bench.test");
    }
    for (int i = 0; i < 20; ++i)
      dig_names.push_back("g" + std::to_string(round) + "-" + std::to_string(i) + ".bench.test");
    auto a = TimeLookups(e, server, names);
    auto b = TimeDirect(port, direct_names);
    auto c = TimeDig(port, dig_names);
    ours.insert(ours.end(), a.begin(), a.end());
    direct.insert(direct.end(), b.begin(), b.end());
    dig.insert(dig.end(), c.begin(), c.end());
  }
  std::printf("uncached lookup through the engine: median %.1f us, p99 %.1f us\n", Median(ours), P99(ours));
  std::printf("direct UDP query to the same server: median %.1f us, p99 %.1f us\n", Median(direct), P99(direct));
  std::printf("dig against the same server (whole process): median %.1f us, p99 %.1f us\n", Median(dig), P99(dig));
  std::printf("ratio engine/direct %.2f, engine/dig %.3f\n", Median(ours) / Median(direct), Median(ours) / Median(dig));

  // 100 lookups of one name at once, on both loops.
  auto before = server.UDPServers().at(0)->Stats().sent;
  std::latch done(100);
  auto engine_loop = e.instance().PickExecutor();
  for (int i = 0; i < 100; ++i) {
    asio::any_io_executor ex = (i % 2 && engine_loop) ? engine_loop->get() : e.executor().get();
    asio::co_spawn(
        ex,
        [](Server& s, std::latch& done) -> asio::awaitable<void> {
          auto r = co_await s.LookupIPv4("shared.bench.test");
          if (!r) std::fprintf(stderr, "shared lookup failed: %s\n", r.error().text().c_str());
          done.count_down();
        }(server, done),
        asio::detached);
  }
  done.wait();
  std::printf("100 concurrent lookups of one name sent %llu query\n",
              static_cast<unsigned long long>(server.UDPServers().at(0)->Stats().sent - before));
  e.WaitIdle();
  return 0;
}
