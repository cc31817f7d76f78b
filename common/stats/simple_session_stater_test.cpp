/*
 * Exercises the stater both directly, through its session calls and page strings, and over real
 * loopback connections to its HTTP server. The fixture runs the server on a background thread
 * while the test body acts as the flows and as a blocking client. Tests that need the network call
 * Serve first to learn the port; the others read the page strings without starting a server.
 * Sessions are keyed by the addresses of local variables or vector elements, which must stay put
 * while registered.
 */
#include "common/stats/simple_session_stater.h"

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/stats/test_client.h"

namespace corvane::stats {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using testing::Client;
using testing::Request;

std::shared_ptr<Session> NewSession(std::string local, Time start = Clock::now()) {
  return std::make_shared<Session>(std::vector<std::string>{"app"}, "tcp", std::move(local), "1.2.3.4:80", "", start);
}

// A stater serving on a port of its own, on an io_context run by one thread.
class StaterTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so tests do not collide with each other or with a
  // running daemon. The thread starts in the body, after io_, work_ and stater_ exist; the work
  // guard keeps run() from returning before there is a server to run.
  StaterTest() : stater_(io_.get_executor(), {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters: Stop closes the server while the loop still runs, releasing the guard then
  // lets run() return once its handlers are done, and the join must come before the members are
  // destroyed, because destroying a joinable std::thread ends the program.
  ~StaterTest() override {
    (void)stater_.Stop();
    work_.reset();
    thread_.join();
  }
  std::uint16_t Serve() {
    EXPECT_TRUE(stater_.Start());
    auto at = stater_.LocalEndpoint();
    EXPECT_TRUE(at.has_value());
    // ASSERT macros cannot be used in a function that returns a value, so a failed start is
    // recorded above and port 0 is returned.
    return at ? at->port() : 0;
  }
  std::string Host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  simpleSessionStater stater_;
  std::thread thread_;
};

TEST_F(StaterTest, AddGetRemove) {
  // Only the addresses serve as keys; the values are not used.
  int a = 0, b = 0;
  auto first = NewSession("first");
  stater_.AddSession(&a, first);
  EXPECT_EQ(stater_.GetSession(&a), first);
  EXPECT_EQ(stater_.GetSession(&b), nullptr);
  auto second = NewSession("second");
  stater_.AddSession(&a, second);  // replaces
  EXPECT_EQ(stater_.GetSession(&a), second);

  stater_.RemoveSession(&b);  // unknown: nothing changes
  json::value page = json::parse(stater_.JSONPage());
  EXPECT_EQ(page.at("activeSessions").as_array().size(), 1u);
  // An empty list appears in the JSON as null, not as an empty array, so the tests check is_null
  // before or instead of as_array.
  EXPECT_TRUE(page.at("completedSessions").is_null());

  // Counted through the test's own pointer after registration: the record made on removal must
  // hold the session's latest totals, not those at AddSession.
  second->AddUploadBytes(7);
  stater_.RemoveSession(&a);
  stater_.RemoveSession(&a);  // a second removal finds nothing
  EXPECT_EQ(stater_.GetSession(&a), nullptr);
  page = json::parse(stater_.JSONPage());
  EXPECT_TRUE(page.at("activeSessions").is_null());
  const json::array& done = page.at("completedSessions").as_array();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("localAddr").as_string(), "second");
  EXPECT_EQ(done[0].at("uploadBytes").as_int64(), 7);
  // The removal stamps the end time on the record, so it must differ from this year 1 value.
  EXPECT_NE(done[0].at("sessionEnd").as_string(), "0001-01-01T00:00:00Z");
}

TEST_F(StaterTest, CompletedListKeepsTheLast500) {
  // Sized up front so that the elements never move and each flow has its own key address.
  std::vector<int> keys(501);
  for (int i = 0; i < 501; ++i) {
    stater_.AddSession(&keys[i], NewSession(std::to_string(i)));
    stater_.RemoveSession(&keys[i]);
  }
  json::value page = json::parse(stater_.JSONPage());
  const json::array& done = page.at("completedSessions").as_array();
  // Flows 0 to 500 make 501 records; the last push drops flow 0 and leaves 1 to 500, oldest first.
  ASSERT_EQ(done.size(), 500u);
  EXPECT_EQ(done.front().at("localAddr").as_string(), "1");  // the first flow is gone
  EXPECT_EQ(done.back().at("localAddr").as_string(), "500");
  EXPECT_NE(stater_.HTMLPage().find("<p>Recently completed sessions 500</p>"), std::string::npos);
}

TEST_F(StaterTest, ActiveSessionsEarliestStartFirst) {
  std::vector<int> keys(50);
  Time base = Clock::now();
  for (int i = 0; i < 50; ++i) {
    // 37 and 50 share no factor, so the 50 results are a permutation of 0 to 49: i = 0, 1, 2, 3
    // gives 0, 37, 24, 11.
    int order = (i * 37) % 50;  // registered out of order
    stater_.AddSession(&keys[i], NewSession(std::to_string(order), base + std::chrono::seconds(order)));
  }
  json::value page = json::parse(stater_.JSONPage());
  const json::array& active = page.at("activeSessions").as_array();
  ASSERT_EQ(active.size(), 50u);
  // Label and start offset are the same number, so a list sorted by start has label i at position
  // i.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(active[i].at("localAddr").as_string(), std::to_string(i));
}

TEST_F(StaterTest, ServesBothPagesForAnyMethodAndNothingElse) {
  std::uint16_t port = Serve();
  int key = 0;
  auto s = NewSession("10.0.0.2:5000");
  s->AddUploadBytes(1234567);
  stater_.AddSession(&key, s);

  Client c(port);
  auto html = c.Send(Request(http::verb::get, "/stats/session/plain", Host(port)));
  EXPECT_EQ(html.result_int(), 200);
  EXPECT_EQ(html[http::field::content_type], "text/html; charset=utf-8");
  // The HTML page groups the digits of a byte count, while the JSON page below gives the same
  // 1234567 as a plain number.
  EXPECT_NE(html.body().find("<td>1,234,567</td>"), std::string::npos);
  EXPECT_EQ(html.count(http::field::access_control_allow_origin), 0u);

  // The query string must not affect which page is chosen, and sending on the same client shows
  // that the first response left the connection usable.
  auto js = c.Send(Request(http::verb::post, "/stats/session/json?pretty=1", Host(port)));  // same connection
  EXPECT_EQ(js.result_int(), 200);
  EXPECT_EQ(js[http::field::content_type], "application/json");
  EXPECT_EQ(js[http::field::access_control_allow_headers], "*");
  EXPECT_EQ(json::parse(js.body()).at("activeSessions").as_array()[0].at("uploadBytes").as_int64(), 1234567);

  for (auto method : {http::verb::put, http::verb::delete_, http::verb::options, http::verb::patch}) {
    EXPECT_EQ(c.Send(Request(method, "/stats/session/json", Host(port))).result_int(), 200) << method;
  }
  auto head = c.Send(Request(http::verb::head, "/stats/session/plain", Host(port)));
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_TRUE(head.body().empty());
  // HEAD announces the length of the body that GET returned without sending it. The client has to
  // skip the body for HEAD, or it would wait for bytes that never come.
  EXPECT_EQ(head[http::field::content_length], std::to_string(html.body().size()));

  // Near misses: a cut path, a longer one, a trailing slash and a different case all give 404,
  // since the path is compared exactly.
  for (const char* path : {"/stats/session/", "/stats/session", "/", "/stats/session/plainx", "/stats/session/json/",
                           "/stats/session/JSON", "/favicon.ico"}) {
    auto r = c.Send(Request(http::verb::get, path, Host(port)));
    EXPECT_EQ(r.result_int(), 404) << path;
    EXPECT_EQ(r.body(), "404 page not found\n");
  }
}

TEST_F(StaterTest, AnswersOnlyItsOwnLoopbackHost) {
  std::uint16_t port = Serve();
  std::string p = std::to_string(port);
  struct Case {
    std::string host;
    unsigned status;
  } cases[] = {
      {"127.0.0.1:" + p, 200},
      {"localhost:" + p, 200},
      {"LocalHost:" + p, 200},
      {"[::1]:" + p, 200},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"127.0.0.2:" + p, 403},
      {"evil.example:" + p, 403},
      {"127.0.0.1:" + p + "0", 403},
      {"127.0.0.1:" + p + ".evil.example", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    // A new connection per case keeps one case's outcome from affecting the next.
    Client client(port);
    EXPECT_EQ(client.Send(Request(http::verb::get, "/stats/session/json", c.host)).result_int(), c.status) << c.host;
  }
  // An absolute-form target names the host and wins over the Host field.
  Client client(port);
  // The two requests are mirror images: a foreign target with a good Host is refused, and a local
  // target with a foreign Host is served.
  EXPECT_EQ(client.Send(Request(http::verb::get, "http://evil.example/stats/session/json", Host(port))).result_int(),
            403);
  EXPECT_EQ(client.Send(Request(http::verb::get, "http://localhost:" + p + "/stats/session/json", "evil.example"))
                .result_int(),
            200);
}

TEST_F(StaterTest, SharesTheJSONPageOnlyWithLoopbackOrigins) {
  std::uint16_t port = Serve();
  // Scheme and port are free here, and the whole 127.x.x.x range counts as loopback, unlike the
  // Host check. The host must match in full: "localhost.evil.example" only begins like a local
  // name, and an origin with a path is not echoed either.
  struct Case {
    const char* origin;
    bool echoed;
  } cases[] = {
      {"http://localhost:3000", true},
      {"http://127.0.0.1", true},
      {"https://[::1]:8443", true},
      {"http://127.8.9.10:1", true},
      {"https://evil.example", false},
      {"null", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"file://", false},
      {"http://localhost:3000/path", false},
  };
  for (const auto& c : cases) {
    Client client(port);
    auto req = Request(http::verb::get, "/stats/session/json", Host(port));
    req.set(http::field::origin, c.origin);
    auto r = client.Send(std::move(req));
    // A foreign origin still gets the page; only the header that lets a browser share it with the
    // calling script is left out.
    EXPECT_EQ(r.result_int(), 200) << c.origin;
    if (c.echoed) {
      EXPECT_EQ(r[http::field::access_control_allow_origin], c.origin);
    } else {
      EXPECT_EQ(r.count(http::field::access_control_allow_origin), 0u) << c.origin;
    }
    // Looking up an absent field yields an empty string, so this holds for both kinds of case and
    // rules out a wildcard.
    EXPECT_NE(r[http::field::access_control_allow_origin], "*");
  }
  Client client(port);
  auto req = Request(http::verb::get, "/stats/session/plain", Host(port));
  req.set(http::field::origin, "http://localhost:3000");
  // The HTML page gets no such header even for an origin that the JSON page accepts.
  EXPECT_EQ(client.Send(std::move(req)).count(http::field::access_control_allow_origin), 0u);
}

TEST_F(StaterTest, BadRequestsGetClearErrors) {
  std::uint16_t port = Serve();
  // Sent as raw bytes because the request builder would not produce most of these. They cover a
  // line that is not HTTP, two unsupported versions, a 9000-byte header value, a target without a
  // leading slash and a repeated Host. The POST declares 100000 bytes but sends none, so its 413
  // must come from the headers alone.
  struct Case {
    std::string raw;
    const char* status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /stats/session/json HTTP/9\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /stats/session/json HTTP/2.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 "},
      {"GET /stats/session/json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"POST /stats/session/json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"GET stats HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /stats/session/json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nHost: evil\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    Client client(port);
    client.WriteRaw(c.raw);
    std::string reply = client.ReadToEnd();
    // The expected text ends in a space, so the status code has to match as a whole.
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply.substr(0, 80);
    // ReadToEnd also returns on a time-out; this check tells a server that closed the connection
    // from one that left it open.
    EXPECT_TRUE(testing::ClosedByPeer(client.last_error())) << client.last_error().message();
  }
  // The server is still there.
  Client client(port);
  EXPECT_EQ(client.Send(Request(http::verb::get, "/stats/session/json", Host(port))).result_int(), 200);
}

TEST_F(StaterTest, AtMost64ConnectionsAtOnce) {
  std::uint16_t port = Serve();
  // Held by pointer because a Client owns an io_context, which cannot be moved when the vector
  // grows.
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 64; ++i) {
    open.push_back(std::make_unique<Client>(port));
    // A served request proves the connection was accepted and counted.
    ASSERT_EQ(open.back()->Send(Request(http::verb::get, "/stats/session/json", Host(port))).result_int(), 200);
  }
  Client extra(port, 5s);
  extra.WriteRaw("GET /stats/session/json HTTP/1.1\r\nHost: " + Host(port) + "\r\n\r\n");
  // The 65th connection is closed without a single byte of reply, not answered with an error
  // status.
  EXPECT_EQ(extra.ReadToEnd(), "");
  EXPECT_TRUE(testing::ClosedByPeer(extra.last_error())) << extra.last_error().message();

  open.pop_back();  // one leaves: room for one more
  // The server learns of the departed client on its own thread, so the slot may not be free at
  // once. The loop retries every 20 ms and gives up after 50 pauses, about one second of sleeping.
  for (int attempt = 0;; ++attempt) {
    Client next(port, 5s);
    // Connection: close makes the server end the connection after its reply, so ReadToEnd returns
    // then and does not wait for the 5 s time-out.
    next.WriteRaw("GET /stats/session/json HTTP/1.1\r\nHost: " + Host(port) + "\r\nConnection: close\r\n\r\n");
    std::string reply = next.ReadToEnd();
    if (reply.starts_with("HTTP/1.1 200 ")) break;
    ASSERT_LT(attempt, 50) << "a freed slot was never reused";
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(StaterTest, StopClosesTheListenerAndOpenConnections) {
  std::uint16_t port = Serve();
  Client c(port);
  // A completed exchange proves that the server holds this connection before Stop is called.
  ASSERT_EQ(c.Send(Request(http::verb::get, "/stats/session/json", Host(port))).result_int(), 200);
  ASSERT_TRUE(stater_.Stop());
  EXPECT_EQ(c.ReadToEnd(), "");
  EXPECT_TRUE(testing::ClosedByPeer(c.last_error())) << c.last_error().message();
  EXPECT_FALSE(stater_.LocalEndpoint().has_value());
  // With the listener gone the connect is refused, which the Client constructor reports by
  // throwing.
  EXPECT_THROW(Client{port}, boost::system::system_error);
}

TEST_F(StaterTest, PortTakenIsOneWarningAndNoPage) {
  asio::io_context other;
  // The acceptor binds and listens at once and keeps the port for the whole test, so the stater's
  // attempt must fail.
  tcp::acceptor taken(other, {asio::ip::address_v4::loopback(), 0});
  simpleSessionStater blocked(io_.get_executor(), taken.local_endpoint());
  ::testing::internal::CaptureStderr();
  // A port in use is not an error for the caller: Start succeeds, and the log text and the missing
  // endpoint are the only signs.
  EXPECT_TRUE(blocked.Start());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(blocked.LocalEndpoint().has_value());
  EXPECT_NE(log.find("Start session stater."), std::string::npos);
  EXPECT_NE(log.find("session stater: cannot listen on 127.0.0.1:" + std::to_string(taken.local_endpoint().port()) +
                     ": Address already in use"),
            std::string::npos)
      << log;
  // Stop also succeeds when no server was ever created.
  EXPECT_TRUE(blocked.Stop());
}

// Flows register, count, rename and finish on several threads while a client reloads both pages;
// ThreadSanitizer checks the locking, the totals check that nothing was lost.
TEST_F(StaterTest, PagesReloadWhileFlowsUpdate) {
  std::uint16_t port = Serve();
  // 4 threads of 300 flows finish 1200 sessions, well past the 500 that are kept, so eviction also
  // runs under load.
  constexpr int kThreads = 4, kFlows = 300, kChunks = 20;
  std::atomic<bool> flows_done{false};
  std::thread reader([&] {
    Client c(port);
    int reloads = 0;
    // Runs until the flows are done and at least 10 reloads were made, so both pages are fetched
    // even if the flows finish first.
    while (!flows_done.load() || reloads < 10) {
      auto target = reloads % 2 ? "/stats/session/plain" : "/stats/session/json";
      auto r = c.Send(Request(http::verb::get, target, Host(port)));
      ASSERT_EQ(r.result_int(), 200);
      // Even rounds fetch JSON; parse throws on malformed text, so a damaged page cannot pass
      // unnoticed.
      if (reloads % 2 == 0) (void)json::parse(r.body());
      ++reloads;
    }
  });
  std::vector<std::thread> flows;
  // Allocated in full before the threads start, so no key address moves while another thread uses
  // one.
  std::vector<std::vector<int>> keys(kThreads, std::vector<int>(kFlows));
  for (int t = 0; t < kThreads; ++t) {
    flows.emplace_back([&, t] {
      for (int f = 0; f < kFlows; ++f) {
        int* key = &keys[t][f];
        // The name contains characters that are special in HTML, so the page builder meets them
        // too.
        auto s = NewSession("<flow>&" + std::to_string(t));
        stater_.AddSession(key, s);
        // A second thread per flow counts downloads while this one counts uploads, so two writers
        // and the page reader share one session.
        std::thread down([s] {
          for (int i = 0; i < kChunks; ++i) s->AddDownloadBytes(10);
        });
        for (int i = 0; i < kChunks; ++i) {
          s->AddUploadBytes(1);
          s->SetRemoteAddr("example.com:" + std::to_string(i));
          s->SetExtra("TypeA:example.com");
          s->SetOutboundTag(i % 2 ? "direct" : "proxy");
        }
        // Joined before the removal because the record is a copy: bytes counted after it would be
        // missing from the totals below.
        down.join();
        stater_.RemoveSession(key);
      }
    });
  }
  for (auto& f : flows) f.join();
  // Set only after every flow has been joined, so the reader keeps reloading for as long as
  // sessions change.
  flows_done = true;
  reader.join();
  json::value page = json::parse(stater_.JSONPage());
  EXPECT_TRUE(page.at("activeSessions").is_null());
  const json::array& done = page.at("completedSessions").as_array();
  ASSERT_EQ(done.size(), 500u);
  for (const auto& s : done) {
    // Each flow makes 20 rounds: 20 × 1 bytes up, 20 × 10 = 200 down. The last round, i = 19, is
    // odd, so it leaves "example.com:19" and "direct".
    EXPECT_EQ(s.at("uploadBytes").as_int64(), kChunks);
    EXPECT_EQ(s.at("downloadBytes").as_int64(), 10 * kChunks);
    EXPECT_EQ(s.at("remoteAddr").as_string(), "example.com:" + std::to_string(kChunks - 1));
    EXPECT_EQ(s.at("outboundTag").as_string(), "direct");
  }
}

}  // namespace
}  // namespace corvane::stats
