/*
 * Checks the HTTP sniffer in three ways: a table of hand-written requests, direct calls for method
 * and port edge cases, and requests captured from a real curl. The captured ones go through
 * FirstBytes, which runs curl against a loopback listener until HeaderComplete accepts the bytes.
 * Those tests need curl to be installed, and assert that a full header arrived before they judge
 * the sniffer.
 */
#include "engine/common/protocol/http/sniff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/common/common.h"
#include "engine/common/protocol/testing/first_bytes.h"

namespace ondrix::common::protocol::http {
namespace {

using testing::Bytes;

// One request and its outcome: a null `error` means the sniff must succeed with `host`; otherwise
// `host` is not looked at.
struct Case {
  const char* name;
  std::string request;
  std::string host;             // expected host when the sniff succeeds
  const char* error = nullptr;  // expected error text otherwise
};

class SniffHTTPTest : public ::testing::TestWithParam<Case> {};

TEST_P(SniffHTTPTest, FindsTheHostOrSaysWhyNot) {
  const Case& c = GetParam();
  auto r = SniffHTTP(Bytes(c.request));
  if (c.error) {
    ASSERT_FALSE(r) << "sniffed " << r->host;
    // Compared by suffix, so text placed in front of the expected message does not fail the case.
    EXPECT_TRUE(r.error().text().ends_with(c.error)) << r.error().text();
    return;
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->host, c.host);
  EXPECT_EQ(r->Protocol(), "http1");
}

// The cases keep c_str() pointers into this string, so it must outlive them and stay unmodified.
const std::string kNoClue = "not enough information for making a decision";

// The body cases put a host line after the blank line, where it must be ignored whether or not a
// real Host came before. The unbracketed IPv6 case fails because its colons cannot be split into
// host and port.
INSTANTIATE_TEST_SUITE_P(
    Requests, SniffHTTPTest,
    ::testing::Values(
        Case{"HostWithPortIsLowerCased", "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "example.com"},
        Case{"LowerCaseMethodAndBareLineFeeds", "post /x HTTP/1.1\nhost:a.example\n\n", "a.example"},
        Case{"HostAfterOtherHeaders", "HEAD / HTTP/1.1\r\nUser-Agent: t\r\nAccept: */*\r\nHOST:  b.example \r\n\r\n",
             "b.example"},
        Case{"BracketedIPv6", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", "[2001:db8::1]"},
        Case{"IPv4", "CONNECT x HTTP/1.1\r\nHost: 192.0.2.7\r\n\r\n", "192.0.2.7"},
        Case{"FirstHostWins", "GET / HTTP/1.1\r\nHost: first.example\r\nHost: second.example\r\n\r\n", "first.example"},
        Case{"BodyCannotNameTheHost", "POST /form HTTP/1.1\r\nContent-Length: 20\r\n\r\nhost: evil.example\r\n", "",
             kNoClue.c_str()},
        Case{"BodyAfterTheHostIsNotRead", "POST /form HTTP/1.1\r\nHost: good.example\r\n\r\nhost: evil.example\r\n",
             "good.example"},
        Case{"LineStillInFlight", "GET / HTTP/1.1\r\nHost: exam", "", kNoClue.c_str()},
        Case{"RequestLineOnly", "GET / HTTP/1.1\r\n", "", kNoClue.c_str()},
        Case{"ShorterThanAnyMethod", "GE", "", kNoClue.c_str()},
        Case{"EmptyHost", "GET / HTTP/1.1\r\nHost: \r\n\r\n", ""},
        Case{"NotAMethod", "SSH-2.0-OpenSSH_9.2\r\n", "", "not an HTTP method"},
        Case{"BadPort", "GET / HTTP/1.1\r\nHost: a.example:http\r\n\r\n", "", "invalid port range: http"},
        Case{"TooManyColons", "GET / HTTP/1.1\r\nHost: 2001:db8::1\r\n\r\n", "",
             "address 2001:db8::1: too many colons in address"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SniffHTTP, ShortDataAsksForMoreUntilAMethodIsRuledOut) {
  // Methods are tried in order and a shorter input stops at the first longer name, so only
  // seven bytes ("options", "connect") can rule HTTP out.
  EXPECT_TRUE(SniffHTTP(Bytes("pu")).error().is(ErrNoClue()));
  // Six bytes are enough to reject every name up to "delete", but "options" needs seven, so the
  // answer is still open.
  EXPECT_TRUE(SniffHTTP(Bytes("pxxxxx")).error().is(ErrNoClue()));
  EXPECT_TRUE(SniffHTTP(Bytes("pxxxxxx")).error().is(errNotHTTPMethod()));
  EXPECT_TRUE(SniffHTTP({}).error().is(ErrNoClue()));
}

TEST(ParseHost, DefaultPortOnlyWhenNoneGiven) {
  auto with = ParseHost("example.com:8080", net::Port(80));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->String(), "tcp:example.com:8080");
  auto without = ParseHost("example.com", net::Port(80));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->String(), "tcp:example.com:80");
  // The brackets keep the address's own colons apart from a port separator, so this counts as
  // having no port.
  auto v6 = ParseHost("[::1]", net::Port(80));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->String(), "tcp:[::1]:80");
}

// Tells FirstBytes when to stop: the blank line that ends the header block has arrived.
bool HeaderComplete(const std::vector<std::byte>& b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  return s.find("\r\n\r\n") != std::string_view::npos;
}

// The listener's port is normally not 80, so curl writes it into the Host header and the sniffer
// has to strip it. The --resolve option maps the name to loopback without a DNS lookup.
TEST(SniffHTTP, RealCurlRequestWithPortInHost) {
  auto bytes = testing::FirstBytes({"curl", "-s", "--max-time", "5", "--resolve", "web.example.test:{port}:127.0.0.1",
                                    "http://web.example.test:{port}/index.html"},
                                   HeaderComplete);
  ASSERT_TRUE(HeaderComplete(bytes)) << "curl sent no request";
  auto r = SniffHTTP(bytes);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->host, "web.example.test");
}

TEST(SniffHTTP, RealCurlRequestWithoutPortInHost) {
  // The URL keeps port 80, so curl leaves the port out of Host, while --connect-to sends the
  // connection to the listener's port.
  auto bytes = testing::FirstBytes({"curl", "-s", "--max-time", "5", "--connect-to",
                                    "plain.example.test:80:127.0.0.1:{port}", "http://plain.example.test/"},
                                   HeaderComplete);
  ASSERT_TRUE(HeaderComplete(bytes)) << "curl sent no request";
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Confirms the premise first: if curl did add a port, this test would not cover the portless
  // path.
  EXPECT_NE(text.find("Host: plain.example.test\r\n"), std::string_view::npos) << text;
  auto r = SniffHTTP(bytes);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->host, "plain.example.test");
}

// Simulates a request arriving byte by byte. A cut inside the Host line must not yield a shortened
// name such as "web.exam", because a line counts only once its line feed is there.
TEST(SniffHTTP, EveryPrefixOfARealRequestIsUndecidedOrRight) {
  auto bytes = testing::FirstBytes({"curl", "-s", "--max-time", "5", "--resolve", "web.example.test:{port}:127.0.0.1",
                                    "http://web.example.test:{port}/"},
                                   HeaderComplete);
  ASSERT_TRUE(HeaderComplete(bytes));
  // Runs from the empty prefix up to and including the full request.
  for (size_t n = 0; n <= bytes.size(); ++n) {
    auto r = SniffHTTP(std::span(bytes).first(n));
    if (r) {
      EXPECT_EQ(r->host, "web.example.test") << "prefix of " << n;
    } else {
      EXPECT_TRUE(r.error().is(ErrNoClue())) << "prefix of " << n << ": " << r.error().text();
    }
  }
}

}  // namespace
}  // namespace ondrix::common::protocol::http
