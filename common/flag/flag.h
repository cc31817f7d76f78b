// Go-style command-line options: the daemon's whole command-line syntax.
//
// A FlagSet owns one value cell per registered option (bool, text, signed 64-bit integer,
// duration) and hands out stable pointers to them; the cells hold the default until Parse stores
// a value. Syntax: "-name value", "-name=value", the same with two dashes; a bool option alone
// means true and takes a value only after "=". Parsing stops at the first word that is not an
// option, or after a lone "--"; the rest is kept in args().
//
// Parse is a pure function of the words: it never prints and never exits, so every form and
// error is testable in-process. ParseOrExit is the thin wrapper the daemon uses: on an error it
// writes the error line (none for a help request) and the usage listing to standard error and
// exits with status 2.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/flag/duration.h"
#include "common/result/result.h"

namespace corvane::flag {

// The kind of the error Parse returns for "-h", "-help" or "--help" (when no option of that
// name is registered): test with `error.is(ErrHelp())`.
const Error& ErrHelp();

class FlagSet {
 public:
  // `name` heads the usage listing ("Usage of NAME:"); the daemon passes its program path.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each registers an option and returns its value cell, valid for the FlagSet's lifetime.
  // Registering a name twice is a programming error and aborts with a message.
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  std::int64_t* Int64(std::string_view name, std::int64_t value, std::string_view usage);
  Duration* DurationVar(std::string_view name, Duration value, std::string_view usage);

  bool Lookup(std::string_view name) const { return flags_.contains(name); }

  // Parses the words after the program's path. Options given several times keep the last value.
  Result<void> Parse(std::span<const std::string> words);
  // The words after the options (empty before Parse).
  const std::vector<std::string>& args() const { return args_; }

  // "Usage of NAME:" and every option in name order with its type, help text and default
  // (omitted when it is the zero value: false, 0, "" or 0s). Ends in a newline.
  std::string Usage() const;

  // Parses argv[1..argc); on an error writes it and the usage listing to standard error and
  // exits with status 2.
  void ParseOrExit(int argc, const char* const* argv);

 private:
  using Cell = std::variant<bool, std::string, std::int64_t, Duration>;
  struct Option {
    std::string name;
    std::string usage;
    Cell default_value;
    std::unique_ptr<Cell> cell;  // unique_ptr: cell addresses survive map rebalancing
  };

  Cell* add(std::string_view name, Cell value, std::string_view usage);
  // Parses one option from words[i..]; advances i. Returns false (and no error) at a non-option.
  Result<bool> parseOne(std::span<const std::string> words, std::size_t& i);

  std::string name_;
  std::map<std::string, Option, std::less<>> flags_;
  std::vector<std::string> args_;
};

// Value parsers shared with tests; errors are the short reasons that Parse wraps.
Result<bool> ParseBool(std::string_view text);
Result<std::int64_t> ParseInt64(std::string_view text);

}  // namespace corvane::flag
