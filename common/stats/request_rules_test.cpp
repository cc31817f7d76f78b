/*
 * Checks the request rules with accepted and refused texts side by side. Targets run through a
 * table that gives the expected path and authority, and hosts and origins are single calls, many
 * of them one step away from an accepted form.
 */
#include "common/stats/request_rules.h"

#include <gtest/gtest.h>

namespace corvane::stats {
namespace {

TEST(RequestRules, Target) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* authority;  // null: none
  } cases[] = {
      {"/stats/session/json", true, "/stats/session/json", nullptr},
      {"/stats/session/json?x=1&y", true, "/stats/session/json", nullptr},
      {"/?", true, "/", nullptr},
      {"http://localhost:6001/stats/session/plain?z", true, "/stats/session/plain", "localhost:6001"},
      {"HTTP://127.0.0.1:6001", true, "/", "127.0.0.1:6001"},
      {"http://127.0.0.1:6001?q", true, "/", "127.0.0.1:6001"},
      {"stats/session/json", false, "", nullptr},
      {"*", false, "", nullptr},
      {"", false, "", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseRequestTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    // A refused target has no path or authority to compare.
    if (!t) continue;
    EXPECT_EQ(t->path, c.path) << c.target;
    if (c.authority) {
      // Comparing optionals makes a missing authority a failed check instead of a read of an empty
      // optional.
      EXPECT_EQ(t->authority, std::optional<std::string_view>(c.authority)) << c.target;
    } else {
      EXPECT_FALSE(t->authority) << c.target;
    }
  }
}

TEST(RequestRules, HostAndOrigin) {
  EXPECT_TRUE(HostAllowed("127.0.0.1:6001", 6001));
  EXPECT_TRUE(HostAllowed("localhost:6001", 6001));
  EXPECT_TRUE(HostAllowed("[::1]:6001", 6001));
  EXPECT_FALSE(HostAllowed("[::1]6001", 6001));
  EXPECT_FALSE(HostAllowed("[::1", 6001));
  // The port is compared as text, so a leading zero or a sign is refused although the number would
  // match.
  EXPECT_FALSE(HostAllowed("127.0.0.1:06001", 6001));
  EXPECT_FALSE(HostAllowed("127.0.0.1:+6001", 6001));
  EXPECT_FALSE(HostAllowed("127.0.0.1:6001:1", 6001));
  EXPECT_FALSE(HostAllowed("127.0.0.1:", 6001));
  EXPECT_FALSE(HostAllowed("127.0.0.1:6001", 6002));

  EXPECT_TRUE(LoopbackOrigin("http://localhost"));
  // Scheme and host ignore letter case, and the port need not be the page's.
  EXPECT_TRUE(LoopbackOrigin("HTTPS://LOCALHOST:1"));
  EXPECT_TRUE(LoopbackOrigin("http://127.255.0.1:65535"));
  // One above the highest port, 65535.
  EXPECT_FALSE(LoopbackOrigin("http://127.0.0.1:65536"));
  EXPECT_FALSE(LoopbackOrigin("http://128.0.0.1"));
  EXPECT_FALSE(LoopbackOrigin("http://[::2]"));
  EXPECT_FALSE(LoopbackOrigin("ws://localhost"));
  EXPECT_FALSE(LoopbackOrigin("http://"));
  EXPECT_FALSE(LoopbackOrigin(""));
}

}  // namespace
}  // namespace corvane::stats
