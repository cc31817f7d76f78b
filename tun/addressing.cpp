/*
 * Turns an interface name, address, gateway and mask into argument lists in the form ifconfig and
 * ip take, without running anything. The address text picks the IPv4 or IPv6 form, and text that
 * is neither is refused before any command is built. Each command is joined into one string and
 * then cut at its blanks, so the pieces put in must hold no blanks themselves.
 */
#include "tun/addressing.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "tun/tun.h"

namespace corvane::tun {

namespace {

enum class Family { None, V4, V6 };

// The family as the address options see it: an IPv4-mapped IPv6 text has an IPv4 form.
Family family_of(std::string_view addr) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(addr);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return Family::V4;
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(buf, mapped, 12) == 0 ? Family::V4 : Family::V6;
  }
  return Family::None;
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s.append(p);
  return s;
}

}  // namespace

bool isIPv6(std::string_view addr) { return family_of(addr) == Family::V6; }

// Each single blank separates, so "a  b" gives "a", "" and "b", and empty text gives one empty
// argument.
Args SplitAtBlanks(std::string_view text) {
  Args out;
  std::size_t start = 0;
  for (;;) {
    std::size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

Result<int> ParsePrefixLen(std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  long long v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  std::string quoted = cat({"parsing \"", text, "\": "});
  // Syntax is judged before range: an overlong number with a trailing letter is reported as
  // invalid syntax, not as out of range.
  if (digits.empty() || ptr != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
    return Fail(quoted + "invalid syntax");
  }
  if (ec == std::errc::result_out_of_range || v > 0x7FFFFFFF) return Fail(quoted + "value out of range");
  return static_cast<int>(neg ? -v : v);
}

Result<Args> BuildIfconfigArgs(std::string_view name, std::string_view addr, std::string_view gw,
                               std::string_view mask) {
  Family f = family_of(addr);
  if (f == Family::None) return Fail("invalid IP address");
  if (f == Family::V4) return SplitAtBlanks(cat({name, " inet ", addr, " netmask ", mask, " ", gw}));
  auto prefix = ParsePrefixLen(mask);
  if (!prefix) return Fail("parse IPv6 prefixlen failed: " + prefix.error().text());
  // The prefix is printed from the parsed number, so "+64" becomes "/64"; gw is not used for IPv6.
  return SplitAtBlanks(cat({name, " inet6 ", addr, "/", std::to_string(*prefix)}));
}

Result<std::vector<Args>> BuildIpCommands(std::string_view name, std::string_view addr, std::string_view gw,
                                          std::string_view mask) {
  Family f = family_of(addr);
  if (f == Family::None) return Fail("invalid IP address");
  std::vector<Args> cmds;
  if (f == Family::V4) {
    cmds.push_back(SplitAtBlanks(cat({"address add ", addr, " peer ", gw, "/", mask, " dev ", name})));
  } else {
    auto prefix = ParsePrefixLen(mask);
    if (!prefix) return Fail("parse IPv6 prefixlen failed: " + prefix.error().text());
    cmds.push_back(SplitAtBlanks(cat({"-6 address add ", addr, "/", std::to_string(*prefix), " dev ", name})));
  }
  // Comes last, so that running the list in order assigns the address before the link goes up.
  cmds.push_back(SplitAtBlanks(cat({"link set dev ", name, " up"})));
  return cmds;
}

}  // namespace corvane::tun
