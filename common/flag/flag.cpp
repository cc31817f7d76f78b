/*
 * Registers typed command-line options, fills their value cells from a list of words and renders
 * the usage listing. Registration stores an option in a name-ordered map and hands the caller a
 * pointer into its heap cell. Parse calls parseOne with a shared index until it reports a
 * non-option or an error; the words from that index on become args_. ParseOrExit turns a failed
 * Parse into output on standard error and exit status 2. Options must be registered before Parse,
 * since an unknown name is an error.
 */
#include "common/flag/flag.h"
#include "common/flag/quote.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace corvane::flag {
namespace {

void writeAll(std::string_view text) {
  // A write may take fewer bytes than offered, so the loop offers the remainder again. On an error
  // or a zero count the rest of the text is dropped.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

const Error& ErrHelp() {
  static const char tag = 0;  // its address identifies the sentinel; copies keep it
  static const Error help = Error("flag: help requested").with_kind(&tag);
  return help;
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    return false;
  }
  return Fail("parse error");
}

Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches both empty text and a lone sign, which the digit loop would otherwise turn into 0.
  if (s.empty()) return Fail("parse error");
  // Accumulate the magnitude unsigned so the most negative value parses too.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  bool out_of_range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail("parse error");
    // After an overflow the scan goes on just to check the remaining characters, so a later letter
    // still gives "parse error" and not "value out of range".
    if (out_of_range) continue;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This is v * 10 + digit > limit, rearranged so that nothing wraps. With the positive limit
    // and v at 922337203685477580, digit 7 gives a bound equal to v and passes; digit 8 gives
    // 922337203685477579 and is out of range.
    if (v > (limit - digit) / 10) {
      out_of_range = true;
      continue;
    }
    v = v * 10 + digit;
  }
  if (out_of_range) return Fail("value out of range");
  // Negating in unsigned arithmetic covers the magnitude 2^63, which has no positive int64 form: 0
  // - v is 2^63 again, and the cast makes it the most negative value.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Cell* FlagSet::add(std::string_view name, Cell value, std::string_view usage) {
  if (flags_.contains(name)) {
    writeAll(fmt::format("{} flag redefined: {}\n", name_, name));
    std::abort();
  }
  // The value is stored twice: default_value stays as registered for Usage, while Parse overwrites
  // the cell.
  Option option{std::string(name), std::string(usage), value, std::make_unique<Cell>(value)};
  // Taken before the option moves into the map; moving a unique_ptr leaves the heap object in
  // place, so the pointer stays valid.
  Cell* cell = option.cell.get();
  flags_.emplace(option.name, std::move(option));
  return cell;
}

bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  // The pointer refers to the alternative held inside the variant. It stays valid because parseOne
  // assigns to that same alternative and does not switch the cell to another type.
  return std::get_if<bool>(add(name, value, usage));
}

std::string* FlagSet::String(std::string_view name, std::string_view value, std::string_view usage) {
  return std::get_if<std::string>(add(name, std::string(value), usage));
}

std::int64_t* FlagSet::Int64(std::string_view name, std::int64_t value, std::string_view usage) {
  return std::get_if<std::int64_t>(add(name, value, usage));
}

Duration* FlagSet::DurationVar(std::string_view name, Duration value, std::string_view usage) {
  return std::get_if<Duration>(add(name, value, usage));
}

Result<void> FlagSet::Parse(std::span<const std::string> words) {
  std::size_t i = 0;
  while (i < words.size()) {
    auto more = parseOne(words, i);
    // The first error ends parsing. args_ keeps its former content, but cells set by earlier
    // options keep their new values.
    if (!more) return Fail(more.take_error());
    if (!*more) break;
  }
  args_.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return Ok();
}

Result<bool> FlagSet::parseOne(std::span<const std::string> words, std::size_t& i) {
  std::string_view s = words[i];
  if (s.size() < 2 || s[0] != '-') return false;  // "-" alone is a word, not an option
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is itself dropped
      ++i;
      return false;
    }
  }
  std::string_view name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(fmt::format("bad flag syntax: {}", s));
  }
  ++i;

  bool has_value = false;
  std::string_view value;
  // Splitting at the first '=' lets a value contain more of them: "--tunName=a=b" gives the value
  // "a=b". has_value separates "-tunName=", an empty value, from "-tunName" without one.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Tested only after the lookup fails, so a registered option named h or help takes precedence.
    if (name == "help" || name == "h") return Fail(ErrHelp());
    return Fail(fmt::format("flag provided but not defined: -{}", name));
  }
  Cell& cell = *it->second.cell;

  // Bools are finished before the step that takes the next word as a value; otherwise "-relayICMP
  // run" would swallow "run".
  if (bool* b = std::get_if<bool>(&cell)) {
    if (!has_value) {
      *b = true;
      return true;
    }
    auto parsed = ParseBool(value);
    if (!parsed) {
      return Fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, parsed.error().text()));
    }
    *b = *parsed;
    return true;
  }

  if (!has_value && i < words.size()) {
    value = words[i];
    ++i;
    has_value = true;
  }
  if (!has_value) return Fail(fmt::format("flag needs an argument: -{}", name));

  const auto invalid = [&](const Error& why) {
    return Fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, why.text()));
  };
  if (auto* text = std::get_if<std::string>(&cell)) {
    *text = std::string(value);
  } else if (auto* number = std::get_if<std::int64_t>(&cell)) {
    auto parsed = ParseInt64(value);
    if (!parsed) return invalid(parsed.error());
    *number = *parsed;
  } else if (auto* duration = std::get_if<Duration>(&cell)) {
    auto parsed = ParseDuration(value);
    if (!parsed) return invalid(parsed.error());
    *duration = *parsed;
  }
  return true;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, option] : flags_) {
    std::string type;
    std::string shown_default;  // empty: the zero value, not shown
    // Visits the registered default, not the cell, so the listing does not change after Parse.
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, bool>) {
            type = "bool";
            if (v) shown_default = "true";
          } else if constexpr (std::is_same_v<V, std::string>) {
            type = "string";
            if (!v.empty()) shown_default = Quote(v);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            type = "int";
            if (v != 0) shown_default = fmt::format("{}", v);
          } else {
            type = "duration";
            if (v.count() != 0) shown_default = FormatDuration(v);
          }
        },
        option.default_value);

    std::string usage = option.usage;
    // A newline becomes six characters: newline, four spaces and a tab. Advancing by 6 skips the
    // inserted text, so its own newline is not found again.
    for (std::size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    out += fmt::format("  -{} {}\n    \t{}", name, type, usage);
    if (!shown_default.empty()) out += fmt::format(" (default {})", shown_default);
    out += '\n';
  }
  return out;
}

void FlagSet::ParseOrExit(int argc, const char* const* argv) {
  std::vector<std::string> words;
  // Starts at 1 to skip the program path; with no further arguments the list is empty and Parse
  // succeeds.
  for (int k = 1; k < argc; ++k) words.emplace_back(argv[k]);
  auto parsed = Parse(words);
  if (parsed) return;
  std::string out;
  if (!parsed.error().is(ErrHelp())) out = parsed.error().text() + "\n";
  out += Usage();
  writeAll(out);
  std::exit(2);
}

}  // namespace corvane::flag
