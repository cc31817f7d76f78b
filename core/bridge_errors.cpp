#include "core/bridge_errors.h"

#include "common/log/log.h"

#include <cstdlib>

namespace corvane::core {

void fatal(std::string_view message) {
  log::logger()->Fatalf(message, fmt::make_format_args());
  std::abort();  // Fatalf does not return; this keeps the promise visible to the compiler
}

std::int8_t ToStackCode(int bridge_code) {
  switch (bridge_code) {
    case bridgeOk: return errcode::ok;
    case bridgeAbort: return errcode::abrt;
    case bridgeRefuse: return errcode::conn;
    case bridgeClosed: return errcode::clsd;
  }
  return errcode::val;
}

// The sentinels are never destroyed: flows still running while the process exits keep using
// them after static destruction has begun.
const Error& ErrEOF() {
  static const char kind = 0;
  static const Error* e = new Error(Error("EOF").with_kind(&kind));
  return *e;
}

const Error& ErrClosedPipe() {
  static const char kind = 0;
  static const Error* e = new Error(Error("io: read/write on closed pipe").with_kind(&kind));
  return *e;
}

}  // namespace corvane::core
