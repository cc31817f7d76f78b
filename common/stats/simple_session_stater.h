// simpleSessionStater: the one SessionStater, and the statistics page it serves.
//
// Active sessions live in a sharded concurrent table (a flow's add and remove touch one shard's
// short lock); the last 500 completed ones, as copies, in a list under the stater's mutex. While
// started, an HTTP server on the given executor answers "/stats/session/plain" (HTML) and
// "/stats/session/json" (JSON) to loopback clients that name the page's own address as Host.
// Pages copy what they show under the locks and format outside them, so a reload never holds up
// a flow for longer than those copies.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/stats/active_sessions.h"
#include "common/stats/stater.h"

namespace corvane::stats {

// 127.0.0.1 port 6001.
boost::asio::ip::tcp::endpoint DefaultListenEndpoint();

inline constexpr std::size_t kMaxCompletedSessions = 500;

class StatsServer;

class simpleSessionStater final : public SessionStater {
 public:
  // `executor` runs the HTTP server (one thread) and must outlive the stater; `listen` is where
  // the page is served. A page is built on that executor: about 15 ms (HTML) and 25 ms (JSON)
  // with 10,000 active sessions, so a busy machine's page is better served on a loop of its own.
  explicit simpleSessionStater(boost::asio::any_io_executor executor,
                               boost::asio::ip::tcp::endpoint listen = DefaultListenEndpoint());
  ~simpleSessionStater() override;

  void AddSession(SessionKey key, std::shared_ptr<Session> session) override;
  std::shared_ptr<Session> GetSession(SessionKey key) override;
  void RemoveSession(SessionKey key) override;
  Result<void> Start() override;
  Result<void> Stop() override;

  // The bound address while serving (port 0 resolved to the real one); none otherwise.
  std::optional<boost::asio::ip::tcp::endpoint> LocalEndpoint() const;

  // The two page bodies as they would be served now.
  std::string HTMLPage() const;
  std::string JSONPage() const;

 private:
  struct Store;
  std::shared_ptr<Store> store_;
  boost::asio::any_io_executor executor_;
  boost::asio::ip::tcp::endpoint listen_;
  mutable std::mutex server_mu_;  // guards server_ (Start and Stop may come from any thread)
  std::shared_ptr<StatsServer> server_;
};

// A new stater for the dispatcher.
std::shared_ptr<SessionStater> NewSessionStater(boost::asio::any_io_executor executor,
                                                boost::asio::ip::tcp::endpoint listen = DefaultListenEndpoint());

}  // namespace corvane::stats
