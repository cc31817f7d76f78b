// The engine's parsers of address, destination and port texts and its environment-setting rule,
// on arbitrary bytes. These texts come from configuration documents, from the environment and
// from names applications send.
//
// Input: the text every parser reads; for the setting rule its first line is the setting's
// name and the rest the value it is given.
//
// Checked: an IP address comes only from text that is that address and prints back to itself;
// a domain is the text itself less one pair of brackets and the space around it; host and port
// rebuild into a text that splits the same; a destination keeps the network prefix, the port
// PortFromString reads and the address ParseAddress reads, and an IP destination prints back to
// itself; PortFromString takes decimal numbers up to 65535 and nothing else; a normalized name
// is normalized, and a setting is found under its dotted name before its other name, with the
// integer rule of decimal 32-bit numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/net/address.h"
#include "engine/common/net/destination.h"
#include "engine/common/net/port.h"
#include "engine/common/platform/env.h"

namespace net = ondrix::common::net;
namespace platform = ondrix::common::platform;

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

void Check(bool ok) {
  if (!ok) std::abort();
}

bool AlphaNum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view Trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A decimal number of digits only, if it is at most `limit`.
std::optional<std::uint64_t> Digits(std::string_view s, std::uint64_t limit) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > limit) return std::nullopt;
  }
  return v;
}

bool IsSubstring(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void CheckAddress(std::string_view text) {
  net::Address a = net::ParseAddress(text);
  std::string_view body = text;
  if (body.size() >= 2 && body.front() == '[' && body.back() == ']') body = body.substr(1, body.size() - 2);
  if (!body.empty() && (!AlphaNum(body.front()) || !AlphaNum(body.back()))) body = Trim(body);
  if (a.IsDomain()) {
    Check(a.Domain() == body);
  } else {
    Check(a.IP().size() == (a.IsIPv4() ? 4u : 16u));
    // Only text that is the address itself: nothing after it, not even behind a NUL.
    Check(body.find('\0') == std::string_view::npos);
    Check(net::ParseAddress(a.String()) == a);
    if (a.IsIPv6()) {
      // Mapped IPv4 addresses become IPv4 ones.
      auto ip = a.IP();
      bool mapped = true;
      for (int i = 0; i < 10; ++i) mapped = mapped && ip[i] == 0;
      Check(!(mapped && ip[10] == 0xFF && ip[11] == 0xFF));
    }
  }
  const net::proto::IPOrDomain form = net::NewIPOrDomain(a);
  auto wire = net::AsAddress(&form);
  Check(wire && *wire == a);
}

void CheckPort(std::string_view text) {
  auto p = net::PortFromString(text);
  auto want = Digits(text, 65535);
  Check(p.has_value() == want.has_value());
  if (p) {
    Check(p->Value() == *want && net::PortFromString(p->String()).value() == *p);
  } else {
    Check(p.error().text().find("invalid port range: ") != std::string::npos);
  }
}

void CheckDestination(std::string_view text) {
  auto hp = net::SplitHostPort(text);
  if (hp) {
    Check(IsSubstring(hp->host, text) && IsSubstring(hp->port, text));
    Check(hp->host.find_first_of("[]") == std::string_view::npos &&
          hp->port.find_first_of("[]") == std::string_view::npos);
    std::string rebuilt = "[" + std::string(hp->host) + "]:" + std::string(hp->port);
    auto again = net::SplitHostPort(rebuilt);
    Check(again && again->host == hp->host && again->port == hp->port);
    if (hp->host.find(':') == std::string_view::npos && hp->port.find(':') == std::string_view::npos) {
      std::string plain = std::string(hp->host) + ":" + std::string(hp->port);
      auto split = net::SplitHostPort(plain);
      Check(split && split->host == hp->host && split->port == hp->port);
    }
  }

  auto d = net::ParseDestination(text);
  std::string_view rest = text;
  net::Network network = net::Network::Unknown;
  if (rest.starts_with("tcp:")) {
    network = net::Network::TCP;
    rest.remove_prefix(4);
  } else if (rest.starts_with("udp:")) {
    network = net::Network::UDP;
    rest.remove_prefix(4);
  }
  auto split = net::SplitHostPort(rest);
  if (!split) {
    Check(!d);
    return;
  }
  if (!split->port.empty() && !net::PortFromString(split->port)) {
    Check(!d);
    return;
  }
  Check(d.has_value());
  Check(d->network == network);
  Check(d->port.Value() == (split->port.empty() ? 0 : net::PortFromString(split->port)->Value()));
  Check(d->address.has_value() && *d->address == (split->host.empty() ? net::AnyIP() : net::ParseAddress(split->host)));
  if (d->address->IsIP()) {
    std::string printed = network == net::Network::Unknown ? d->NetAddr() : d->String();
    auto back = net::ParseDestination(printed);
    Check(back && *back == *d);
  }
}

void CheckSetting(std::string_view input) {
  auto lf = input.find('\n');
  std::string_view name = input.substr(0, lf);
  std::string_view value = lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1);

  std::string norm = platform::NormalizeEnvName(name);
  Check(platform::NormalizeEnvName(norm) == norm);
  Check(norm.size() <= name.size() && norm == Trim(norm));
  for (char c : norm) Check(c != '.' && !(c >= 'a' && c <= 'z'));
  platform::EnvFlag flag = platform::NewEnvFlag(name);
  Check(flag.Name == name && flag.AltName == norm);

  // The lookup order, on names the environment can hold; whatever was set before is put back.
  auto settable = [](std::string_view n) {
    return !n.empty() && n.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
  };
  if (!settable(name) || !settable(norm) || norm == name || value.find('\0') != std::string_view::npos) {
    return;
  }
  auto saved = [](const std::string& n) -> std::optional<std::string> {
    const char* v = std::getenv(n.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const std::string dotted(name);
  const auto old_dotted = saved(dotted), old_alt = saved(norm);
  ::unsetenv(dotted.c_str());
  ::unsetenv(norm.c_str());
  Check(!flag.Lookup() && flag.GetValue("fallback") == "fallback" && flag.GetValueAsInt(-7) == -7);
  // putenv with entries owned here: setenv keeps a copy of every value it was ever given.
  std::string alt_entry = norm + "=" + std::string(value);
  Check(::putenv(alt_entry.data()) == 0);
  Check(flag.Lookup() == std::string(value));
  // The integer rule: an optional sign and decimal digits that fit 32 bits, or the fallback.
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto magnitude = Digits(digits, negative ? 2147483648u : 2147483647u);
  const std::int64_t want =
      magnitude ? (negative ? -static_cast<std::int64_t>(*magnitude) : static_cast<std::int64_t>(*magnitude)) : 12345;
  Check(flag.GetValueAsInt(12345) == want);
  // The dotted name wins, even when it is set to the empty text.
  std::string dotted_entry = dotted + "=";
  Check(::putenv(dotted_entry.data()) == 0);
  Check(flag.Lookup() == std::string() && flag.GetValue("fallback").empty() && flag.GetValueAsInt(9) == 9);
  ::unsetenv(dotted.c_str());
  ::unsetenv(norm.c_str());
  if (old_dotted) ::setenv(dotted.c_str(), old_dotted->c_str(), 1);
  if (old_alt) ::setenv(norm.c_str(), old_alt->c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckAddress(text);
  CheckPort(text);
  CheckDestination(text);
  CheckSetting(text);
  return 0;
}
