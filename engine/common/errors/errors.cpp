/*
 * Renders engine errors, works out their severity and hands them to the installed log sink.
 * ToError turns the builder into a corvane::Error whose non-empty path marks it as an engine
 * error; from then on severity is found by walking the inner chain. Both WriteToLog forms ask
 * Logged first, add a session ID if the options give one, and finish in Send. The sink and its
 * level are shared atomics, and installing a sink resets the level, so a limit has to be set after
 * its sink.
 */
#include "engine/common/errors/errors.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "engine/common/errors/logged.h"

namespace ondrix::common::errors {
namespace {

std::atomic<LogSink> g_sink{nullptr};
// The most verbose severity the installed sink keeps, as a number; kNothing: none.
constexpr int kNothing = -1;
std::atomic<int> g_level{static_cast<int>(Severity::Debug)};

// "app/router" becomes "ondrix/app/router"; an empty module path gives plain "ondrix" with no
// trailing slash. The result is never empty, so IsEngineError holds for whatever the builder
// converts.
std::string FullPath(std::string_view module_path) {
  std::string p(kRootPath);
  if (!module_path.empty()) {
    p += '/';
    p += module_path;
  }
  return p;
}

// The options run in order on one holder, so a later one overwrites an earlier one's ID; 0 means
// no ID.
uint32_t ExportedSessionID(std::initializer_list<ExportOption> options) {
  ExportOptionHolder holder;
  for (const auto& opt : options) {
    if (opt) opt(holder);
  }
  return holder.SessionID;
}

void Send(Severity severity, const corvane::Error& e) {
  // A single load serves both the null test and the call, so a sink removed in between cannot lead
  // to a call through null.
  if (LogSink sink = g_sink.load(std::memory_order_acquire)) sink(severity, e);
}

}  // namespace

std::string SeverityName(Severity s) {
  switch (s) {
    case Severity::Unknown: return "Unknown";
    case Severity::Error: return "Error";
    case Severity::Warning: return "Warning";
    case Severity::Info: return "Info";
    case Severity::Debug: return "Debug";
  }
  return std::to_string(static_cast<int>(s));
}

Error::Error(std::string_view module_path, std::string message)
    : path_(FullPath(module_path)), message_(std::move(message)) {}

Error& Error::Base(corvane::Error inner) {
  inner_ = std::move(inner);
  return *this;
}

Severity Error::EffectiveSeverity() const {
  if (!inner_ || !IsEngineError(*inner_)) return severity_;
  // A lower number is more severe, so min picks the worst: Debug over an inner Warning gives
  // Warning.
  return std::min(severity_, errors::EffectiveSeverity(*inner_));
}

std::string Error::Text() const {
  std::string out;
  for (const auto& p : prefix_) {
    out += '[';
    out += p;
    out += "] ";
  }
  out += path_;
  out += ": ";
  out += message_;
  if (inner_) {
    out += " > ";
    out += inner_->text();
  }
  return out;
}

corvane::Error Error::ToError() const {
  corvane::Error e(Text());
  // Stores this error's own severity, not the effective one, which readers work out again from the
  // chain. The inner error is attached although Text() already includes its text, so that Cause
  // and the severity walk can reach it.
  e.with_severity(severity_).with_path(path_);
  if (inner_) e.with_inner(*inner_);
  return e;
}

void Error::WriteToLog(std::initializer_list<ExportOption> options) const {
  if (!Logged(EffectiveSeverity())) return;
  if (uint32_t id = ExportedSessionID(options); id != 0) {
    // The ID is added to a copy, so the caller's error keeps its prefixes.
    Error copy = *this;
    copy.WithPrefix(id);
    Send(copy.EffectiveSeverity(), copy.ToError());
    return;
  }
  Send(EffectiveSeverity(), ToError());
}

bool IsEngineError(const corvane::Error& e) { return !e.path().empty(); }

Severity EffectiveSeverity(const corvane::Error& e, Severity fallback) {
  if (!IsEngineError(e)) return fallback;
  Severity s = e.severity();
  // The walk ends at the first error without a path; anything below that one is not counted.
  for (const corvane::Error* in = e.inner(); in != nullptr && IsEngineError(*in); in = in->inner()) {
    s = std::min(s, in->severity());
  }
  return s;
}

const corvane::Error& Cause(const corvane::Error& e) { return e.cause(); }

corvane::Result<void> Combine(const std::vector<corvane::Result<void>>& results) {
  std::vector<const corvane::Error*> errs;
  for (const auto& r : results) {
    if (!r) errs.push_back(&r.error());
  }
  if (errs.empty()) return corvane::Ok();
  if (errs.size() == 1) return corvane::Fail(*errs.front());
  std::string text = "multiple errors: ";
  Severity s = Severity::Debug;
  bool any_engine = false;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += " | ";
    text += errs[i]->text();
    if (IsEngineError(*errs[i])) {
      any_engine = true;
      s = std::min(s, EffectiveSeverity(*errs[i]));
    }
  }
  corvane::Error combined(std::move(text));
  combined.with_severity(any_engine ? s : Severity::Info);
  // An engine error only counts with a module path: the combination is the engine root's, so
  // whoever reads its severity (directly, as an inner error, or when logging) sees the most
  // severe of what it combines.
  if (any_engine) combined.with_path(std::string(kRootPath));
  return corvane::Fail(std::move(combined));
}

void WriteToLog(const corvane::Error& e, std::initializer_list<ExportOption> options) {
  Severity s = EffectiveSeverity(e);
  if (!Logged(s)) return;
  if (uint32_t id = ExportedSessionID(options); id != 0) {
    // The text is already rendered, so the ID lands before existing prefixes, whereas the builder
    // puts it after them. Path and inner error are carried over to keep the effective severity the
    // same.
    corvane::Error tagged("[" + std::to_string(id) + "] " + e.text());
    tagged.with_severity(e.severity()).with_path(e.path()).with_code(e.code()).with_kind(e.kind());
    if (e.inner() != nullptr) tagged.with_inner(*e.inner());
    Send(s, tagged);
    return;
  }
  Send(s, e);
}

void SetLogSink(LogSink sink) {
  // The level is reset before the release store, so a thread that acquires the new sink does not
  // see the limit left by the previous one.
  g_level.store(static_cast<int>(Severity::Debug), std::memory_order_relaxed);
  g_sink.store(sink, std::memory_order_release);
}
LogSink GetLogSink() { return g_sink.load(std::memory_order_acquire); }

void SetLogLevel(LogSink sink, std::optional<Severity> most_verbose) {
  // The sink pointer says who is asking: a limit meant for a sink that is not installed is
  // ignored.
  if (g_sink.load(std::memory_order_acquire) != sink) return;
  g_level.store(most_verbose ? static_cast<int>(*most_verbose) : kNothing, std::memory_order_relaxed);
}

bool Logged(Severity s) {
  if (g_sink.load(std::memory_order_acquire) == nullptr) return false;
  return static_cast<int>(s) <= g_level.load(std::memory_order_relaxed);
}

void Panic(std::string_view message) {
  // The view need not be null-terminated, hence the explicit length.
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ondrix::common::errors
