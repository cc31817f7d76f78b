/*
 * Converts DNS response codes to errors and back, recognising them by a private marker instead of
 * their text or number.
 */
#include "engine/features/dns/client.h"

namespace ondrix::features::dns {
namespace {
// Only its address is used; the value is never read.
const char kRCodeKind = 0;
}

corvane::Error RCodeError(uint16_t rcode) {
  return corvane::Error("rcode: " + std::to_string(rcode), rcode).with_kind(&kRCodeKind);
}

uint16_t RCodeFromError(const corvane::Error& e) {
  const corvane::Error& cause = e.cause();
  return cause.kind() == &kRCodeKind ? static_cast<uint16_t>(cause.code()) : 0;
}

}  // namespace ondrix::features::dns
