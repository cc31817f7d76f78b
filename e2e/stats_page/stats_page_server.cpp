// A statistics page with known sessions, for the browser and curl tests: serves on 127.0.0.1 at
// the port given (0: any free one), prints "port N" once listening, and runs until standard
// input closes. One flow stays active and keeps counting, so reloads see it move.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/stats/simple_session_stater.h"

namespace stats = corvane::stats;
namespace asio = boost::asio;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 0;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  stats::simpleSessionStater stater(io.get_executor(), {asio::ip::address_v4::loopback(), port});

  static int keys[3];
  auto now = stats::Clock::now();
  auto web = std::make_shared<stats::Session>(
      std::vector<std::string>{"<script>window.__pwned=1</script>", "bash & co", "terminal"}, "tcp", "10.0.0.2:40000",
      "93.184.216.34:443", "", now - 65s);
  web->SetRemoteAddr("example.com:443");
  web->SetOutboundTag("direct");
  web->AddUploadBytes(1234567);
  web->AddDownloadBytes(89);
  stater.AddSession(&keys[0], web);

  auto dns = std::make_shared<stats::Session>(std::vector<std::string>{"<img src=x onerror=\"window.__pwned=2\">"},
                                              "udp", "10.0.0.2:5353", "10.0.0.1:53", "", now - 2s);
  dns->SetExtra("TypeA:a&b.example");
  dns->SetOutboundTag("dns-out");
  stater.AddSession(&keys[1], dns);

  auto done = std::make_shared<stats::Session>(std::vector<std::string>{"curl", "sh"}, "tcp", "10.0.0.2:40002",
                                               "10.0.0.9:80", "", now - 3s);
  done->AddUploadBytes(5);
  done->AddDownloadBytes(10);
  done->SetOutboundTag("block");
  stater.AddSession(&keys[2], done);
  stater.RemoveSession(&keys[2]);

  if (!stater.Start() || !stater.LocalEndpoint()) return 1;
  std::printf("port %u\n", stater.LocalEndpoint()->port());
  std::fflush(stdout);

  // The active flow keeps uploading on the page's own thread, as a flow on a loop would.
  asio::steady_timer tick(io);
  std::function<void()> count = [&] {
    web->AddUploadBytes(1000);
    tick.expires_after(50ms);
    tick.async_wait([&](auto ec) {
      if (!ec) count();
    });
  };
  count();
  std::thread loop([&] { io.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)stater.Stop();
  tick.cancel();
  work.reset();
  io.stop();
  loop.join();
  return 0;
}
