/*
 * Recognises a request by a method name at its start, then walks the complete header lines until
 * it meets a Host header. The value is trimmed, lower-cased and handed to ParseHost, whose address
 * text becomes the result. Input that may still turn into a match gives ErrNoClue, so the caller
 * can tell "undecided" from "not HTTP".
 */
#include "engine/common/protocol/http/sniff.h"

#include <array>
#include <cctype>

#include "engine/common/common.h"

namespace ondrix::common::protocol::http {
namespace {

constexpr std::array<std::string_view, 7> kMethods = {"get", "post", "head", "put", "delete", "options", "connect"};

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only `s` is folded, so `lower` must already be lower case.
bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != lower[i]) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Passes when the data starts with a method name; ErrNoClue when it is too short to tell.
corvane::Result<void> CheckMethod(std::string_view data) {
  for (std::string_view m : kMethods) {
    // The table order matters here: "pu" stops at "get", while six bytes get as far as "options"
    // before being undecided.
    if (data.size() < m.size()) return corvane::Fail(ErrNoClue());
    if (EqualsLower(data.substr(0, m.size()), m)) return corvane::Ok();
  }
  return corvane::Fail(errNotHTTPMethod());
}

}  // namespace

std::string SniffHeader::Protocol() const {
  switch (version) {
    case Version::HTTP1: return "http1";
    case Version::HTTP2: return "http2";
  }
  return "unknown";
}

const corvane::Error& errNotHTTPMethod() {
  // The address of this static, not its value, marks the error's kind.
  static const char kKind = 0;
  static const corvane::Error e = corvane::Error("not an HTTP method").with_kind(&kKind);
  return e;
}

corvane::Result<net::Destination> ParseHost(std::string_view raw_host, net::Port default_port) {
  std::string_view host = raw_host;
  net::Port port = default_port;
  auto split = net::SplitHostPort(raw_host);
  if (split) {
    host = split->host;
    if (!split->port.empty()) {
      CORVANE_TRY(p, net::PortFromString(split->port));
      port = p;
    }
  } else if (!split.error().text().ends_with("missing port in address")) {
    return corvane::Fail(split.take_error());
  }
  return net::TCPDestination(net::ParseAddress(host), port);
}

corvane::Result<SniffHeader> SniffHTTP(std::span<const std::byte> b) {
  std::string_view data(reinterpret_cast<const char*>(b.data()), b.size());
  if (auto m = CheckMethod(data); !m) return corvane::Fail(m.take_error());

  size_t eol = data.find('\n');
  if (eol == std::string_view::npos) return corvane::Fail(ErrNoClue());  // request line incomplete
  data.remove_prefix(eol + 1);
  for (;;) {
    eol = data.find('\n');
    if (eol == std::string_view::npos) break;  // the rest is a line still being received
    std::string_view line = data.substr(0, eol);
    data.remove_prefix(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // end of the header block
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!EqualsLower(line.substr(0, colon), "host")) continue;
    // Copied because the input bytes are read-only and the value is lower-cased in place.
    std::string value(Trim(line.substr(colon + 1)));
    for (char& c : value) c = Lower(c);
    // The port is parsed and then dropped, yet a bad one still fails the sniff.
    CORVANE_TRY(dest, ParseHost(value, net::Port(80)));
    SniffHeader h;
    h.host = dest.address ? dest.address->String() : std::string();
    return h;
  }
  // Reached both when the lines run out and when the header block ends without a Host.
  return corvane::Fail(ErrNoClue());
}

}  // namespace ondrix::common::protocol::http
