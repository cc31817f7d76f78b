// The bridge's error values: the status codes that callbacks report to the stack (lwipError), the
// stream sentinels that flow handlers test for (end of stream, closed pipe) and the fixed texts of
// every error the bridge returns. One place, so that texts never drift between units.
#pragma once

#include "common/result/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::core {

// Bridge status codes and the stack error code each one stands for when a callback returns it.
enum BridgeCode : int {
  bridgeOk = 0,      // 0: success
  bridgeAbort = 1,   // -13: the bridge has already aborted the block
  bridgeRefuse = 2,  // -11: data not accepted now; the stack keeps it and offers it again
  bridgeClosed = 3,  // -15: receiving side closed
};

struct lwipError {
  int Code = bridgeOk;
  std::string Text() const { return "error code " + std::to_string(Code); }
  Error AsError() const { return Error(Text(), Code); }
};

inline lwipError NewLWIPError(int code) { return lwipError{code}; }

// Stack error codes that cross the callback boundary.
namespace errcode {
inline constexpr std::int8_t ok = 0;
inline constexpr std::int8_t mem = -1;
inline constexpr std::int8_t val = -6;
inline constexpr std::int8_t use = -8;
inline constexpr std::int8_t conn = -11;
inline constexpr std::int8_t abrt = -13;
inline constexpr std::int8_t rst = -14;
inline constexpr std::int8_t clsd = -15;
}  // namespace errcode

// Ends the process through the daemon logger: for broken start-up invariants only.
[[noreturn]] void fatal(std::string_view message);

// The stack error code a callback returns for a bridge status.
std::int8_t ToStackCode(int bridge_code);

// End of stream: the application sent FIN. Compare with `err.is(ErrEOF())`.
const Error& ErrEOF();
// Read or write on a closed stream.
const Error& ErrClosedPipe();

inline constexpr const char* kOutputFnNotSet = "output function not set";
inline constexpr const char* kUnknownIPVersion = "unknown IP version";
inline constexpr const char* kShortIPv4Packet = "short IPv4 packet";
inline constexpr const char* kShortIPv6Packet = "short IPv6 packet";
inline constexpr const char* kPacketNotHandled = "packet not handled";
inline constexpr const char* kFailedToConvertIP = "failed to convert IP address";
inline constexpr const char* kNotConnected = "not connected";
inline constexpr const char* kConnectionClosed = "connection closed";
// A datagram whose payload does not fit one IP datagram (65507 bytes over IPv4, 65527 over IPv6).
inline constexpr const char* kDatagramTooLong = "datagram too long";

}  // namespace corvane::core
