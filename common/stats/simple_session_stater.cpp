/*
 * Keeps the statistics of running and finished flows and builds the HTML and JSON pages from them
 * on request. A session starts in the keyed active table, and its removal appends a copy to a
 * bounded list, so later changes to the live object do not alter the record. The pages, whether
 * served or asked for directly, start from a fresh snapshot of both. Two mutexes split the work:
 * the store's covers finishing flows and the completed list, the stater's covers starting,
 * stopping and querying the server.
 */
#include "common/stats/simple_session_stater.h"

#include <algorithm>

#include <boost/asio/ip/address_v4.hpp>

#include "common/log/log.h"
#include "common/stats/http_server.h"
#include "common/stats/pages.h"

namespace corvane::stats {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kHTMLPath = "/stats/session/plain";
constexpr std::string_view kJSONPath = "/stats/session/json";

}  // namespace

struct simpleSessionStater::Store {
  ActiveSessions sessions;
  std::mutex mu;  // guards completed and the move into it
  std::deque<std::shared_ptr<const SessionValues>> completed;

  void Remove(SessionKey key) {
    // Held from the lookup to the Take, so when two threads remove the same key, the second finds
    // nothing and no duplicate record is made.
    std::lock_guard lock(mu);
    std::shared_ptr<Session> s = sessions.Get(key);
    if (!s) return;
    auto done = std::make_shared<SessionValues>(s->Values());
    done->SessionEnd = Clock::now();
    completed.push_back(std::move(done));
    // One record is added per call, so dropping one is enough: the 501st push evicts the oldest.
    if (completed.size() > kMaxCompletedSessions) completed.pop_front();
    sessions.Take(key);
  }

  // Copies of everything a page shows; each lock is held only for its copy.
  PageData Snapshot() {
    PageData d;
    // Sorted by the start, which never changes, before the values are copied: moving pointers
    // is cheaper than moving copies.
    auto all = sessions.All();
    std::stable_sort(all.begin(), all.end(), [](const std::shared_ptr<Session>& a, const std::shared_ptr<Session>& b) {
      return a->SessionStart() < b->SessionStart();
    });
    d.active.reserve(all.size());
    for (const auto& s : all) d.active.push_back(s->Values());
    {
      // Read after the active table, and Remove appends before it takes: a flow finishing
      // meanwhile may show in both lists, but is not missed by both.
      std::lock_guard lock(mu);
      d.completed.assign(completed.begin(), completed.end());
    }
    d.now = Clock::now();
    return d;
  }

  Page Serve(std::string_view path) {
    if (path == kHTMLPath) return {200, "text/html; charset=utf-8", BuildHTMLPage(Snapshot()), false};
    if (path == kJSONPath) return {200, "application/json", BuildJSONPage(Snapshot()), true};
    return {404, "text/plain; charset=utf-8", "404 page not found\n", false};
  }
};

tcp::endpoint DefaultListenEndpoint() { return {asio::ip::address_v4::loopback(), 6001}; }

simpleSessionStater::simpleSessionStater(asio::any_io_executor executor, tcp::endpoint listen)
    : store_(std::make_shared<Store>()), executor_(std::move(executor)), listen_(listen) {}

simpleSessionStater::~simpleSessionStater() {
  std::lock_guard lock(server_mu_);
  if (server_) server_->Close();
}

void simpleSessionStater::AddSession(SessionKey key, std::shared_ptr<Session> session) {
  store_->sessions.Put(key, std::move(session));
}

std::shared_ptr<Session> simpleSessionStater::GetSession(SessionKey key) { return store_->sessions.Get(key); }

void simpleSessionStater::RemoveSession(SessionKey key) { store_->Remove(key); }

Result<void> simpleSessionStater::Start() {
  std::lock_guard lock(server_mu_);
  if (server_) return Ok();
  log::Infof("Start session stater.");
  // The handler captures the store, not the stater, so a request still running on the executor
  // keeps its data alive by itself.
  auto server =
      StatsServer::Listen(executor_, listen_, [store = store_](std::string_view path) { return store->Serve(path); });
  if (!server) {
    // No page, but the daemon runs on.
    log::Warnf("session stater: cannot listen on {}:{}: {}", listen_.address().to_string(), listen_.port(),
               server.error().text());
    // server_ stays null here, so LocalEndpoint reports nothing and a later Start tries to bind
    // again.
    return Ok();
  }
  server_ = std::move(*server);
  server_->Start();
  return Ok();
}

Result<void> simpleSessionStater::Stop() {
  std::lock_guard lock(server_mu_);
  log::Infof("Stop session stater.");
  if (server_) {
    server_->Close();
    // Clearing the pointer lets a later Start create a new server; a second Stop skips this block.
    server_.reset();
  }
  return Ok();
}

std::optional<tcp::endpoint> simpleSessionStater::LocalEndpoint() const {
  std::lock_guard lock(server_mu_);
  if (!server_) return std::nullopt;
  return server_->LocalEndpoint();
}

std::string simpleSessionStater::HTMLPage() const { return BuildHTMLPage(store_->Snapshot()); }
std::string simpleSessionStater::JSONPage() const { return BuildJSONPage(store_->Snapshot()); }

std::shared_ptr<SessionStater> NewSessionStater(asio::any_io_executor executor, tcp::endpoint listen) {
  return std::make_shared<simpleSessionStater>(std::move(executor), listen);
}

}  // namespace corvane::stats
