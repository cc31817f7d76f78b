// The two statistics pages, built from copies of the sessions: pure formatting, no locks, no I/O.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/stats/session.h"

namespace corvane::stats {

struct PageData {
  std::vector<SessionValues> active;                            // earliest start first
  std::vector<std::shared_ptr<const SessionValues>> completed;  // oldest first
  Time now;
};

// The HTML page: a count and a table of ten columns for each list.
std::string BuildHTMLPage(const PageData& d);
// The JSON page: {"activeSessions":[...],"completedSessions":[...]} and a line feed; an empty list
// is null. firstChunkDuration is derived from the first-chunk time here.
std::string BuildJSONPage(const PageData& d);

// The first-chunk delay shown as Response Time: whole milliseconds, 0 before the first chunk or
// when the clock went back.
std::chrono::nanoseconds ResponseTime(const SessionValues& s);

}  // namespace corvane::stats
