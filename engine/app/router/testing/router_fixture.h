// Helpers for router tests: routing records for a flow, a counting DNS client, captured engine
// log lines, and a way to run one coroutine to completion.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/app/router/condition.h"
#include "engine/common/errors/errors.h"
#include "engine/features/dns/client.h"

namespace ondrix::app::router::testing {

template <class T>
T RunAwait(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Answers from a table and counts the questions; unknown names fail.
class FakeDns final : public features::dns::Client {
 public:
  std::map<std::string, std::vector<std::string>> answers;
  int lookups = 0;

  boost::asio::awaitable<corvane::Result<features::dns::IPList>> LookupIP(std::string domain) override {
    ++lookups;
    auto it = answers.find(domain);
    if (it == answers.end()) co_return corvane::Fail("empty response");
    features::dns::IPList out;
    for (const auto& ip : it->second) out.push_back(common::net::ParseAddress(ip));
    co_return out;
  }
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }
};

// Engine log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    common::errors::SetLogSink([](corvane::Severity, const corvane::Error& e) {
      std::lock_guard lock(mu());
      lines().push_back(e.text());
    });
  }
  ~LogCapture() { common::errors::SetLogSink(nullptr); }
  bool Has(std::string_view needle) const {
    std::lock_guard lock(mu());
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  size_t Count() const {
    std::lock_guard lock(mu());
    return lines().size();
  }

 private:
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
};

// Routing records of a TUN flow to `host`:`port` over `net`, as the flow handlers fill them.
inline Context Flow(std::string host, uint16_t port, common::net::Network net = common::net::Network::TCP) {
  Context c;
  c.Inbound = std::make_shared<common::session::Inbound>();
  c.Inbound->Tag = "corvane";
  c.Outbound = std::make_shared<common::session::Outbound>();
  c.Outbound->Target.address = common::net::ParseAddress(host);
  c.Outbound->Target.port = common::net::Port(port);
  c.Outbound->Target.network = net;
  c.Content = std::make_shared<common::session::Content>();
  return c;
}

}  // namespace ondrix::app::router::testing
