// Engine errors: a module path, optional prefixes, a message, an optional inner error and a
// severity, rendered as "[prefix] ondrix/<module>: message > inner".
//
// The builder `Error` is what engine code constructs; it converts to the project-wide
// corvane::Error (text, severity, path, inner) the moment it leaves a function, so Result<T>
// stays the one error model. An error with a non-empty path() is an engine error and its
// severity is meaningful; other errors (daemon, system) carry none.
//
// This module owns error values and their log hand-off only. It never formats log lines or
// writes to any stream: WriteToLog passes the error to whichever sink the engine log service
// installed, and drops it when there is none.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"
#include "engine/common/serial/string.h"

namespace ondrix::common::errors {

using corvane::Severity;

// The engine's root path; module paths below it are appended with a slash.
inline constexpr std::string_view kRootPath = "ondrix";

// "Unknown", "Error", "Warning", "Info", "Debug"; other values print as their number.
std::string SeverityName(Severity s);

struct ExportOptionHolder {
  uint32_t SessionID = 0;
};
using ExportOption = std::function<void(ExportOptionHolder&)>;

class Error {
 public:
  // `module_path` is the raising module below the engine root ("app/router"); empty for the
  // engine root itself.
  Error(std::string_view module_path, std::string message);

  Error& Base(corvane::Error inner);
  Error& AtError() {
    severity_ = Severity::Error;
    return *this;
  }
  Error& AtWarning() {
    severity_ = Severity::Warning;
    return *this;
  }
  Error& AtInfo() {
    severity_ = Severity::Info;
    return *this;
  }
  Error& AtDebug() {
    severity_ = Severity::Debug;
    return *this;
  }
  template <class T>
  Error& WithPrefix(const T& value) {
    prefix_.push_back(serial::ToString(value));
    return *this;
  }

  // Own severity, and the effective one: the most severe along the chain of engine errors.
  Severity OwnSeverity() const { return severity_; }
  Severity EffectiveSeverity() const;
  const corvane::Error* Inner() const { return inner_ ? &*inner_ : nullptr; }
  std::string Text() const;
  std::string String() const { return Text(); }

  corvane::Error ToError() const;
  operator corvane::Error() const { return ToError(); }  // NOLINT: converts into Fail(...)

  // Hands the error to the engine log sink at its effective severity; a session ID exported by
  // the options becomes the last prefix.
  void WriteToLog(std::initializer_list<ExportOption> options = {}) const;

 private:
  std::string path_;  // full path, root included
  std::vector<std::string> prefix_;
  std::string message_;
  std::optional<corvane::Error> inner_;
  Severity severity_ = Severity::Info;
};

// Creates engine errors for one module: `constexpr errors::Module newError{"app/router"};`
// then `newError("failed to find ", tag).AtWarning()`.
struct Module {
  std::string_view path;
  template <class... A>
  Error operator()(const A&... message) const {
    return Error(path, serial::Concat(message...));
  }
};

// The effective severity of any error: engine errors down the inner chain count; an error that
// is not an engine error has none, reported as `fallback`.
Severity EffectiveSeverity(const corvane::Error& e, Severity fallback = Severity::Info);
bool IsEngineError(const corvane::Error& e);

// The innermost error of the chain.
const corvane::Error& Cause(const corvane::Error& e);

// Empty results are dropped; none left gives success, one left gives that error unchanged,
// several give one error listing their texts in order, at the most severe of their severities.
corvane::Result<void> Combine(const std::vector<corvane::Result<void>>& results);

// Writes an already converted error; a session ID is placed in front of its text.
void WriteToLog(const corvane::Error& e, std::initializer_list<ExportOption> options = {});

// The engine log service installs its receiver here. The sink gets the effective severity and
// the error whose text is the message content; it must not block for long.
using LogSink = void (*)(Severity severity, const corvane::Error& content);
void SetLogSink(LogSink sink);
LogSink GetLogSink();

// Ends the process on a broken invariant of our own code (never on outside input).
[[noreturn]] void Panic(std::string_view message);

}  // namespace ondrix::common::errors
