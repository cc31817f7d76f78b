/*
 * Filters log messages by level and writes them to standard error as timestamped lines. The free
 * functions reach one process-wide simpleLogger, whose methods pass through emit to WriteLine. The
 * level is atomic and can change while other threads log, and a separate mutex covers the output.
 * Fatalf skips the filter, writes its line and ends the process.
 */
#include "common/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace corvane::log {
namespace {

// Held for the whole write loop in WriteLine, so a line that needs several writes is not mixed
// with one from another thread.
std::mutex g_line_mutex;

class simpleLogger final : public Logger {
 public:
  void Debugf(fmt::string_view f, fmt::format_args a) override { emit(DEBUG, f, a); }
  void Errorf(fmt::string_view f, fmt::format_args a) override { emit(ERROR, f, a); }
  [[noreturn]] void Fatalf(fmt::string_view f, fmt::format_args a) override {
    WriteLine(fmt::vformat(f, a));
    std::fflush(nullptr);  // keep what was already printed to standard output
    std::_Exit(1);         // no shutdown steps: exit handlers and destructors do not run
  }
  void Infof(fmt::string_view f, fmt::format_args a) override { emit(INFO, f, a); }
  void SetLevel(LogLevel l) override { level_.store(l, std::memory_order_relaxed); }
  void Warnf(fmt::string_view f, fmt::format_args a) override { emit(WARN, f, a); }

  LogLevel level() const { return level_.load(std::memory_order_relaxed); }

 private:
  void emit(LogLevel at, fmt::string_view f, fmt::format_args a) {
    // A message passes when its level is at least the current one: at WARN (2), INFO (1) is
    // dropped and ERROR (3) is written. NONE (4) is above the four message levels and silences
    // them. Formatting happens after this test, so dropped messages skip that cost.
    if (level() > at) return;
    WriteLine(fmt::vformat(f, a));
  }
  std::atomic<LogLevel> level_{INFO};
};

simpleLogger& the_logger() {
  static simpleLogger* instance = new simpleLogger();  // never destroyed: loggable until exit
  return *instance;
}

}  // namespace

Logger* logger() { return &the_logger(); }
LogLevel level() { return the_logger().level(); }
void SetLevel(LogLevel level) { logger()->SetLevel(level); }

std::optional<LogLevel> ParseLevel(std::string_view name) {
  std::string lower(name);
  // The cast to unsigned char is required because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return DEBUG;
  if (lower == "info") return INFO;
  if (lower == "warn") return WARN;
  if (lower == "error") return ERROR;
  if (lower == "none") return NONE;
  return std::nullopt;
}

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case DEBUG: return "debug";
    case INFO: return "info";
    case WARN: return "warn";
    case ERROR: return "error";
    case NONE: return "none";
  }
  return "unknown";
}

void WriteLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.append(message);
  // The timestamp prefix makes the line non-empty, so back() is valid even for an empty message. A
  // message that already ends in a newline does not get a second one.
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(g_line_mutex);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // write errors on standard error are ignored
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Access(std::string_view process, std::string_view outbound, std::string_view network,
            std::string_view /*local_addr*/, std::string_view target) {
  // Goes out at info level, so raising the level to WARN or above also hides the access lines.
  Infof("[{}] [{}] [{}] {}", outbound, network, process, target);
}

}  // namespace corvane::log
