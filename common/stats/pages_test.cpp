/*
 * Renders hand-made session values with both page builders and checks the text that comes out.
 * Values supplies a session with fixed figures, the tests shift its times relative to kStart, and
 * PageData carries the sessions together with the moment taken as now. HTML is cut back into cells
 * by Rows and compared with the expected texts, while JSON is checked partly as raw text and
 * partly after parsing with Boost.JSON.
 */
#include "common/stats/pages.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <regex>

namespace corvane::stats {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A fixed instant, 2023-11-14T22:13:20 UTC, so durations and printed times don't depend on when
// the tests run.
const Time kStart = Time(std::chrono::seconds(1700000000));

// The result counts as active with no chunk received, because SessionEnd and the first-chunk
// fields keep their defaults.
SessionValues Values(std::vector<std::string> processes = {"app", "shell", "terminal"}) {
  SessionValues v;
  v.UploadBytes = 1234567;
  v.DownloadBytes = 89;
  v.Processes = std::move(processes);
  v.Network = "tcp";
  v.LocalAddr = "10.0.0.2:40000";
  v.RemoteAddr = "example.com:443";
  v.SessionStart = kStart;
  v.OutboundTag = "direct";
  return v;
}

// The cells of every row of the table that follows `heading`.
std::vector<std::vector<std::string>> Rows(const std::string& page, const std::string& heading) {
  auto at = page.find(heading);
  EXPECT_NE(at, std::string::npos) << heading;
  // Stopping at the first table end after the heading keeps the completed rows out of the active
  // result.
  auto end = page.find("</table>", at);
  std::string table = page.substr(at, end - at);
  std::vector<std::vector<std::string>> rows;
  // The lazy groups end at the nearest closing tag; a greedy one would swallow several rows or
  // cells. The dot matches no line break, so a row has to stand on one line.
  std::regex row("<tr>(.*?)</tr>"), cell("<td>(.*?)</td>");
  for (std::sregex_iterator r(table.begin(), table.end(), row), e; r != e; ++r) {
    // The inner iterator points into this string, so it needs a named copy that outlives the loop.
    std::string inner = (*r)[1];
    std::vector<std::string> cells;
    for (std::sregex_iterator c(inner.begin(), inner.end(), cell); c != e; ++c) cells.push_back((*c)[1]);
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The header uses plain td cells too, so Rows returns it as row 0 and sessions start at row 1.
const std::vector<std::string> kHeader = {"Process",     "Network",      "Duration",       "Local Addr",
                                          "Remote Addr", "Upload Bytes", "Download Bytes", "Response Time",
                                          "Extra",       "Outbound"};

TEST(Pages, EmptyStoreHasNullListsAndHeaderOnlyTables) {
  PageData d{.active = {}, .completed = {}, .now = kStart};
  EXPECT_EQ(BuildJSONPage(d), "{\"activeSessions\":null,\"completedSessions\":null}\n");
  std::string html = BuildHTMLPage(d);
  EXPECT_TRUE(html.starts_with("<html><head><style>"));
  EXPECT_TRUE(html.ends_with("</html>"));
  auto active = Rows(html, "<p>Active sessions 0</p>");
  auto completed = Rows(html, "<p>Recently completed sessions 0</p>");
  ASSERT_EQ(active.size(), 1u);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(active[0], kHeader);
  EXPECT_EQ(completed[0], kHeader);
  EXPECT_NE(html.find("<br/><br/><p>Recently completed sessions 0</p>"), std::string::npos);
}

TEST(Pages, HTMLRowShowsTheTenValues) {
  SessionValues active = Values();
  active.Extra = "TypeA:<x>&y";
  active.FirstChunkReceived = true;
  // 153.4 ms after the start, expected as 153ms in the Response Time cell.
  active.FirstChunkReceive = kStart + 153400us;
  SessionValues done = Values({"curl"});
  // 65.4 s after the start, expected as 1m5s without the fraction.
  done.SessionEnd = kStart + 65s + 400ms;
  PageData d{.active = {active}, .completed = {std::make_shared<const SessionValues>(done)}, .now = kStart + 2h + 7s};

  std::string html = BuildHTMLPage(d);
  auto rows = Rows(html, "<p>Active sessions 1</p>");
  ASSERT_EQ(rows.size(), 2u);
  // The process list is shown in reverse: app, the owner and first in the list, comes last and
  // highlighted. Markup characters in Extra arrive escaped.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"terminal \u21a3 shell \u21a3 <span class=\"highlight\">app</span>",
                                               "tcp", "2h0m7s", "10.0.0.2:40000", "example.com:443", "1,234,567", "89",
                                               "153ms", "TypeA:&lt;x&gt;&amp;y", "direct"}));
  rows = Rows(html, "<p>Recently completed sessions 1</p>");
  ASSERT_EQ(rows.size(), 2u);
  // A completed session's duration is fixed at its end; no chunk yet shows as 0s.
  EXPECT_EQ(rows[1][0], "<span class=\"highlight\">curl</span>");
  EXPECT_EQ(rows[1][2], "1m5s");
  EXPECT_EQ(rows[1][7], "0s");

  // Moving now by 10 s lengthens the active duration from 2h0m7s to 2h0m17s and leaves the
  // completed one alone.
  d.now += 10s;
  EXPECT_EQ(Rows(BuildHTMLPage(d), "<p>Active sessions 1</p>")[1][2], "2h0m17s");
  EXPECT_EQ(Rows(BuildHTMLPage(d), "<p>Recently completed sessions 1</p>")[1][2], "1m5s");
}

TEST(Pages, ProcessNamesAreEscapedInsideTheHighlight) {
  PageData d{.active = {Values({"<script>alert(1)</script>", "a&b"})}, .completed = {}, .now = kStart};
  std::string html = BuildHTMLPage(d);
  // The span itself must stay markup while the name inside it is escaped.
  EXPECT_NE(html.find("a&amp;b \u21a3 <span class=\"highlight\">&lt;script&gt;alert(1)&lt;/script&gt;</span>"),
            std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
}

TEST(Pages, ResponseTimeBeforeAndAfterTheFirstChunk) {
  SessionValues v = Values();
  EXPECT_EQ(ResponseTime(v), 0ns);
  v.FirstChunkReceived = true;
  v.FirstChunkReceive = kStart + 1234567us;
  // 1234.567 ms rounds up to 1235 ms; cutting off the fraction would give 1234.
  EXPECT_EQ(ResponseTime(v), 1235ms);
  v.FirstChunkReceive = kStart - 5s;  // the clock went back
  EXPECT_EQ(ResponseTime(v), 0ns);
}

TEST(Pages, JSONLayout) {
  // The expected times end in Z, so the process's zone is set to UTC, and tzset makes the C
  // library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  SessionValues waiting = Values({});
  waiting.RemoteAddr = "<a>&";
  SessionValues answered = Values();
  answered.FirstChunkReceived = true;
  answered.FirstChunkReceive = kStart + 1234ms;
  SessionValues done = Values();
  done.SessionEnd = kStart + 1500ms;
  PageData d{.active = {waiting, answered}, .completed = {std::make_shared<const SessionValues>(done)}, .now = kStart};

  std::string text = BuildJSONPage(d);
  ASSERT_TRUE(text.ends_with("}\n"));
  // Checked on the raw text, because parsing turns the escapes back into the plain characters
  // compared below.
  EXPECT_NE(text.find(R"("remoteAddr":"\u003ca\u003e\u0026")"), std::string::npos);
  json::value page = json::parse(text);
  const json::array& active = page.at("activeSessions").as_array();
  ASSERT_EQ(active.size(), 2u);
  const json::object& w = active[0].as_object();
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so this also checks the order of the keys in
  // the text.
  for (const auto& kv : w) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"uploadBytes", "downloadBytes", "processes", "network", "localAddr", "remoteAddr",
                                      "sessionStart", "sessionEnd", "extra", "outboundTag", "firstChunkDuration"}));
  EXPECT_EQ(w.at("uploadBytes").as_int64(), 1234567);
  EXPECT_TRUE(w.at("processes").is_null());
  EXPECT_EQ(w.at("remoteAddr").as_string(), "<a>&");
  EXPECT_EQ(w.at("sessionStart").as_string(), "2023-11-14T22:13:20Z");
  // An unset end is written as the first instant of year 1, not as null.
  EXPECT_EQ(w.at("sessionEnd").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(w.at("firstChunkDuration").as_string(), "");
  // The JSON duration keeps its milliseconds, and is an empty string before the first chunk.
  EXPECT_EQ(active[1].at("firstChunkDuration").as_string(), "1.234s");
  EXPECT_EQ(active[1].at("processes").as_array().size(), 3u);
  // Unlike the HTML cell, the JSON list keeps the owner first.
  EXPECT_EQ(active[1].at("processes").as_array()[0].as_string(), "app");
  const json::object& c = page.at("completedSessions").as_array()[0].as_object();
  EXPECT_EQ(c.at("sessionEnd").as_string(), "2023-11-14T22:13:21.5Z");
}

}  // namespace
}  // namespace corvane::stats
