/*
 * Builds the lsof and ps argument lists and reads the text those commands print. Under -Fc lsof
 * tags each line by its first character, 'p' for a process number and 'c' for a command name, so
 * both lsof parsers share first_line_with and differ in how they decode the rest. The helpers pass
 * around views into the caller's text, which must stay alive until a parser has returned its own
 * copy.
 */
#include "common/lsof/command_text.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>

#include "common/lsof/unquote.h"

namespace corvane::lsof {
namespace {

bool is_ipv6_literal(std::string_view address) {
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  std::string text(address);
  in6_addr a6{};
  return inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The <= yields a last, empty piece after a closing newline: "a\n" gives "a" and "". Callers
  // must therefore expect empty lines.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// `found` tells a missing line from one holding the tag alone: "p\n" sets it to true and returns
// an empty view.
std::string_view first_line_with(std::string_view output, char tag, bool& found) {
  for (std::string_view line : split_lines(output)) {
    if (!line.empty() && line.front() == tag) {
      found = true;
      return line.substr(1);
    }
  }
  found = false;
  return {};
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string LsofSelector(std::string_view network, std::string_view address, std::uint16_t port) {
  if (network == "tcp") {
    // lsof only accepts an IPv6 address in brackets; without them every IPv6 lookup would fail.
    if (is_ipv6_literal(address)) return fmt::format("-i{}@[{}]:{}", network, address, port);
    return fmt::format("-i{}@{}:{}", network, address, port);
  }
  // The address plays no part for UDP, so a socket on any local address with this port matches.
  if (network == "udp") return fmt::format("-i{}:{}", network, port);
  return "";
}

std::vector<std::string> LsofArguments(std::string_view executable_name, std::string_view network,
                                       std::string_view address, std::uint16_t port) {
  std::vector<std::string> args;
  if (!executable_name.empty()) {
    // lsof rejects the whole command line when the name is longer than the system keeps.
    args.push_back("-c");
    // The "^" makes lsof leave out processes whose command begins with the name.
    args.push_back("^" + std::string(executable_name.substr(0, kCommandNameMax)));
  }
  for (const char* a : {"-n", "-P", "-Fc"}) args.emplace_back(a);
  args.push_back(LsofSelector(network, address, port));
  return args;
}

// The "=" with nothing after it blanks the column header, so ParsePsOutput sees only the process's
// own line.
std::vector<std::string> PsArguments(int pid) { return {"-p", std::to_string(pid), "-o", "ppid=", "-o", "comm="}; }

Result<int> ParseDecimalPid(std::string_view text) {
  int value = 0;
  if (text.empty()) return Fail("not a number");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and accepts a minus sign, so "12x" is
  // caught by the end check, "-5" by the sign check and "99999999999" by the error code.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return Fail("not a number");
  }
  return value;
}

Result<int> ParsePidField(std::string_view lsof_output) {
  bool found = false;
  std::string_view rest = first_line_with(lsof_output, 'p', found);
  if (!found) return Fail("not found");
  return ParseDecimalPid(rest);
}

Result<std::string> ParseCommandField(std::string_view lsof_output) {
  bool found = false;
  std::string_view raw = first_line_with(lsof_output, 'c', found);
  if (!found) return Fail("not found");
  auto name = UnquoteBody(raw);
  if (!name) {
    return Fail(fmt::format("failed to unquote process name {}: {}", raw, name.error().text()));
  }
  return std::move(name).value();
}

Result<PpidAndCommand> ParsePsOutput(std::string_view ps_output) {
  std::string_view text = trim(ps_output);
  // In "  42 /opt/My App/my tool\n" trimming puts the first blank at 2; the command is then all
  // that follows, and the cut at its last slash leaves "my tool".
  std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return Fail("not found");
  CORVANE_TRY(ppid, ParseDecimalPid(text.substr(0, blank)));
  // Splitting at single blanks and joining the rest again is the rest after the first blank.
  std::string_view command = text.substr(blank + 1);
  std::size_t slash = command.rfind('/');
  if (slash != std::string_view::npos) command = command.substr(slash + 1);
  return PpidAndCommand{ppid, std::string(command)};
}

}  // namespace corvane::lsof
