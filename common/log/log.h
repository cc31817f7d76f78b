// The daemon's logger (everything outside the proxy engine logs here).
//
// Owns the registered-logger slot, the one implementation `simpleLogger` that writes whole lines
// to standard error under one lock, the level filter and the access line. Formats use fmt
// replacement fields ("{}") in place of printf verbs; the texts themselves stay as given.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace corvane::log {

enum LogLevel : std::uint8_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3, NONE = 4 };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Errorf(fmt::string_view format, fmt::format_args args) = 0;
  [[noreturn]] virtual void Fatalf(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Infof(fmt::string_view format, fmt::format_args args) = 0;
  virtual void SetLevel(LogLevel level) = 0;
  virtual void Warnf(fmt::string_view format, fmt::format_args args) = 0;
};

// The registered logger; a simpleLogger at INFO placed at program start, never replaced.
Logger* logger();
// Current level of the registered logger (cheap; used to skip building debug-only values).
LogLevel level();

// "debug", "info", "warn", "error", "none" in any letter case; nullopt for anything else.
std::optional<LogLevel> ParseLevel(std::string_view name);
// The lower-case name of a level.
std::string_view LevelName(LogLevel level);

void SetLevel(LogLevel level);

// Writes one line "YYYY/MM/DD HH:MM:SS message\n" to standard error (used by the logger; tests
// redirect standard error to check the format).
void WriteLine(std::string_view message);

template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (Logger* l = logger()) l->Debugf(format, fmt::make_format_args(args...));
}
template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  if (Logger* l = logger()) l->Infof(format, fmt::make_format_args(args...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  if (Logger* l = logger()) l->Warnf(format, fmt::make_format_args(args...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  if (Logger* l = logger()) l->Errorf(format, fmt::make_format_args(args...));
}
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  logger()->Fatalf(format, fmt::make_format_args(args...));
  std::_Exit(1);  // a Logger's Fatalf never returns; this makes sure of it
}

// The access line of one proxied flow: "[outbound] [network] [process] target" at info level.
void Access(std::string_view process, std::string_view outbound, std::string_view network, std::string_view local_addr,
            std::string_view target);

}  // namespace corvane::log
