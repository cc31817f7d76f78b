/*
 * Renders session statistics as one string, either an HTML page with two tables or a JSON object
 * with two lists. Both builders reserve space from the session count, then pass the active
 * sessions and the completed ones through the same templates, whose helpers append to the shared
 * output. Text taken from sessions goes through the escaping helpers, while markup, keys and
 * column titles are written as they are.
 */
#include "common/stats/pages.h"

#include <fmt/format.h>

#include "common/stats/text.h"

namespace corvane::stats {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHead =
    "<html><head><style>"
    "table, th, td {border: 1px solid black; border-collapse: collapse; text-align: right; padding: 4px; "
    "font-size: small;} .highlight {font-weight: bold;}"
    "</style></head>";

// AppendRow writes its cells in this same order, so a column added or moved here needs the same
// change there.
constexpr std::string_view kColumns[] = {"Process",      "Network",        "Duration",      "Local Addr", "Remote Addr",
                                         "Upload Bytes", "Download Bytes", "Response Time", "Extra",      "Outbound"};

// Outermost ancestor first, the socket's owner last and highlighted.
void AppendProcessChain(std::string& out, const std::vector<std::string>& processes) {
  // The list starts with the owner, so it is walked backwards: {"curl", "bash"} gives bash, an
  // arrow, then curl highlighted. A single entry is highlighted with no arrow, and an empty list
  // leaves the cell blank.
  for (auto it = processes.rbegin(); it != processes.rend(); ++it) {
    if (it != processes.rbegin()) out += " \u21a3 ";
    if (it + 1 == processes.rend()) {
      out += "<span class=\"highlight\">";
      AppendHTMLEscaped(out, *it);
      out += "</span>";
    } else {
      AppendHTMLEscaped(out, *it);
    }
  }
}

void AppendRow(std::string& out, const SessionValues& s, Time now) {
  auto cell = [&out](auto&& write) {
    out += "<td>";
    write();
    out += "</td>";
  };
  auto text = [&](std::string_view v) { cell([&] { AppendHTMLEscaped(out, v); }); };
  out += "<tr>";
  cell([&] { AppendProcessChain(out, s.Processes); });
  text(s.Network);
  // A session without an end is measured up to the page's own time, so its duration grows from one
  // page to the next.
  cell([&] { AppendDuration(out, Round(s.SessionEnd.value_or(now) - s.SessionStart, 1s)); });
  text(s.LocalAddr);
  text(s.RemoteAddr);
  cell([&] { AppendGrouped(out, s.UploadBytes); });
  cell([&] { AppendGrouped(out, s.DownloadBytes); });
  cell([&] { AppendDuration(out, ResponseTime(s)); });
  text(s.Extra);
  text(s.OutboundTag);
  out += "</tr>";
}

// get turns an element of either list into a SessionValues reference, so plain values and shared
// pointers take the same path.
template <class List, class Get>
void AppendTable(std::string& out, const List& sessions, Get get, Time now) {
  out += "<table style=\"border=4px solid\"><tr>";
  for (std::string_view c : kColumns) {
    out += "<td>";
    out += c;
    out += "</td>";
  }
  out += "</tr>";
  for (const auto& s : sessions) AppendRow(out, get(s), now);
  out += "</table>";
}

void AppendTime(std::string& out, Time t) {
  out += '"';
  AppendRFC3339(out, t);
  out += '"';
}

void AppendJSONSession(std::string& out, const SessionValues& s) {
  fmt::format_to(std::back_inserter(out), "{{\"uploadBytes\":{},\"downloadBytes\":{},\"processes\":", s.UploadBytes,
                 s.DownloadBytes);
  if (s.Processes.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < s.Processes.size(); ++i) {
      if (i) out += ',';
      AppendJSONString(out, s.Processes[i]);
    }
    out += ']';
  }
  auto text = [&out](std::string_view key, std::string_view v) {
    out += key;
    AppendJSONString(out, v);
  };
  text(",\"network\":", s.Network);
  text(",\"localAddr\":", s.LocalAddr);
  text(",\"remoteAddr\":", s.RemoteAddr);
  out += ",\"sessionStart\":";
  AppendTime(out, s.SessionStart);
  out += ",\"sessionEnd\":";
  // The key is written for open sessions too, with the zero time standing for no end.
  if (s.SessionEnd) {
    AppendTime(out, *s.SessionEnd);
  } else {
    out += '"';
    AppendZeroTime(out);
    out += '"';
  }
  text(",\"extra\":", s.Extra);
  text(",\"outboundTag\":", s.OutboundTag);
  out += ",\"firstChunkDuration\":";
  auto delay = s.FirstChunkReceive - s.SessionStart;
  // The measured delay is used only when it is positive; otherwise the session's stored text is
  // written, even if that is empty.
  if (s.FirstChunkReceived && delay > Time::duration::zero()) {
    out += '"';
    AppendDuration(out, Round(delay, 1ms));
    out += '"';
  } else {
    AppendJSONString(out, s.FirstChunkDuration);
  }
  out += '}';
}

template <class List, class Get>
void AppendJSONList(std::string& out, const List& sessions, Get get) {
  // An empty list becomes null rather than [], as an empty process list does above.
  if (sessions.empty()) {
    out += "null";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& s : sessions) {
    if (!first) out += ',';
    first = false;
    AppendJSONSession(out, get(s));
  }
  out += ']';
}

const SessionValues& Self(const SessionValues& s) { return s; }
const SessionValues& Deref(const std::shared_ptr<const SessionValues>& s) { return *s; }

// Rows run to roughly 300 bytes in HTML and 400 in JSON; reserving avoids regrowing a page of
// megabytes.
std::size_t Estimate(const PageData& d, std::size_t per_row) {
  // 100 sessions at 320 bytes each reserve 1024 + 32000 = 33024 bytes; longer rows still fit, at
  // the price of regrowth.
  return 1024 + (d.active.size() + d.completed.size()) * per_row;
}

}  // namespace

std::chrono::nanoseconds ResponseTime(const SessionValues& s) {
  if (!s.FirstChunkReceived) return 0ns;
  auto d = Round(std::chrono::duration_cast<std::chrono::nanoseconds>(s.FirstChunkReceive - s.SessionStart), 1ms);
  // A first chunk stamped before the start shows as zero, never as a negative time.
  return d < 0ns ? 0ns : d;
}

std::string BuildHTMLPage(const PageData& d) {
  std::string out;
  out.reserve(Estimate(d, 320));
  out += kHead;
  fmt::format_to(std::back_inserter(out), "<p>Active sessions {}</p>", d.active.size());
  AppendTable(out, d.active, Self, d.now);
  fmt::format_to(std::back_inserter(out), "<br/><br/><p>Recently completed sessions {}</p>", d.completed.size());
  AppendTable(out, d.completed, Deref, d.now);
  out += "</html>";
  return out;
}

std::string BuildJSONPage(const PageData& d) {
  std::string out;
  out.reserve(Estimate(d, 420));
  out += "{\"activeSessions\":";
  AppendJSONList(out, d.active, Self);
  out += ",\"completedSessions\":";
  AppendJSONList(out, d.completed, Deref);
  out += "}\n";
  return out;
}

}  // namespace corvane::stats
