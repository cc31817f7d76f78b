// The "log" section: where the error and access logs go and how much the error log says.
#include "engine/infra/conf/builders.h"

namespace ondrix::infra::conf {

namespace logpb = ::ondrix::core::app::log;
using Severity = ::ondrix::core::common::log::Severity;

Result<logpb::Config> BuildLog(const Object& log) {
  logpb::Config c;
  // A missing section differs from one without keys: here the access log is off, while a present
  // section with no "access" sends it to the console.
  if (!log.present()) {
    c.set_error_log_type(logpb::Console);
    c.set_error_log_level(Severity::Warning);
    c.set_access_log_type(logpb::None);
    return c;
  }
  CORVANE_TRY(access, log.String("access"));
  CORVANE_TRY(error, log.String("error"));
  CORVANE_TRY(level, log.String("loglevel"));
  c.set_access_log_type(logpb::Console);
  c.set_error_log_type(logpb::Console);
  // "none" is matched exactly, so "None" would be taken as a file path. A missing or empty value
  // keeps the console set above.
  if (access && *access == "none") {
    c.set_access_log_type(logpb::None);
  } else if (access && !access->empty()) {
    c.set_access_log_type(logpb::File);
    c.set_access_log_path(*access);
  }
  if (error && *error == "none") {
    c.set_error_log_type(logpb::None);
  } else if (error && !error->empty()) {
    c.set_error_log_type(logpb::File);
    c.set_error_log_path(*error);
  }
  // Levels ignore case, and a missing or unknown one, such as "verbose", becomes Warning.
  std::string l = Lower(level.value_or(""));
  if (l == "debug") {
    c.set_error_log_level(Severity::Debug);
  } else if (l == "info") {
    c.set_error_log_level(Severity::Info);
  } else if (l == "error") {
    c.set_error_log_level(Severity::Error);
  } else if (l == "none") {
    // This overrides both destinations, so it has to run after they are chosen.
    c.set_error_log_type(logpb::None);
    c.set_access_log_type(logpb::None);
    c.set_error_log_level(Severity::Warning);
  } else {
    c.set_error_log_level(Severity::Warning);
  }
  return c;
}

}  // namespace ondrix::infra::conf
