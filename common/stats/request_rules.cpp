/*
 * Decides from the text of a request alone whether it may be answered. HostAllowed and
 * LoopbackOrigin share SplitHostPort but treat the port differently: the first needs the exact
 * port, the second accepts a missing or valid one. ParseRequestTarget returns views into its
 * argument, so the caller's text must outlive the result.
 */
#include "common/stats/request_rules.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace corvane::stats {
namespace {

// Folds only ASCII letters, so the locale has no influence.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

// Splits "host:port" ("[v6]:port" keeps its brackets); the port part is empty when absent.
struct HostPort {
  std::string_view host, port;
  bool has_port = false;
};
std::optional<HostPort> SplitHostPort(std::string_view s) {
  HostPort hp;
  std::size_t colon;
  if (s.starts_with('[')) {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = s.substr(0, close + 1);
    if (close + 1 == s.size()) return hp;
    if (s[close + 1] != ':') return std::nullopt;
    colon = close + 1;
  } else {
    colon = s.find(':');
    hp.host = s.substr(0, colon);
    if (colon == std::string_view::npos) return hp;
    // A second colon without brackets is refused, so a bare "::1" is no host.
    if (s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  }
  // For "host:" the port is empty but has_port is true, which lets callers tell it from "host".
  hp.port = s.substr(colon + 1);
  hp.has_port = true;
  return hp;
}

std::optional<std::uint16_t> ParsePort(std::string_view s) {
  // Five digits can't overflow v; 99999 still fails the range check below.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must reach the end, so "80x" is refused.
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool LoopbackV4(std::string_view host) {
  if (host.empty() || host.size() > 15) return false;
  std::string h(host);
  in_addr a{};
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

bool HostAllowed(std::string_view host, std::uint16_t port) {
  auto hp = SplitHostPort(host);
  // The port as the page's address writes it: no leading zeros, no sign.
  if (!hp || !hp->has_port || hp->port != std::to_string(port)) return false;
  return hp->host == "127.0.0.1" || IEquals(hp->host, "localhost") || hp->host == "[::1]";
}

bool LoopbackOrigin(std::string_view origin) {
  std::string_view rest;
  if (IStartsWith(origin, "http://")) {
    rest = origin.substr(7);
  } else if (IStartsWith(origin, "https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  auto hp = SplitHostPort(rest);
  if (!hp || (hp->has_port && !ParsePort(hp->port))) return false;
  return IEquals(hp->host, "localhost") || hp->host == "[::1]" || LoopbackV4(hp->host);
}

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
  RequestTarget t;
  if (IStartsWith(target, "http://")) {
    std::string_view rest = target.substr(7);
    std::size_t slash = rest.find_first_of("/?");
    t.authority = rest.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (target.starts_with('?')) target = "/";
  }
  if (!target.starts_with('/')) return std::nullopt;
  t.path = target.substr(0, target.find('?'));
  return t;
}

}  // namespace corvane::stats
