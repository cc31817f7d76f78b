/*
 * Holds both logs as function-local statics, so each exists from its first use, whatever the link
 * order.
 */
#include "cmd/corvane/testdata/fake_modules.h"

namespace corvane::cmd::testing {

std::vector<std::string>& registrationLog() {
  static std::vector<std::string> log;
  return log;
}

std::vector<std::string>& postParseLog() {
  static std::vector<std::string> log;
  return log;
}

}  // namespace corvane::cmd::testing
