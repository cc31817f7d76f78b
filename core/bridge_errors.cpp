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

const Error& ErrRejectedPacket() {
  // Never destroyed: the pump may still be running while static destruction begins.
  static const Error* e = [] {
    auto* err = new Error(kPacketNotHandled);
    err->with_kind(err);
    return err;
  }();
  return *e;
}

Error RejectedPacket(const char* text) { return Error(text).with_kind(ErrRejectedPacket().kind()); }

bool IsRejectedPacket(const Error& e) { return e.is(ErrRejectedPacket()); }

}  // namespace corvane::core
