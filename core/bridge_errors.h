// The bridge's error values: the status codes that callbacks report to the stack (lwipError), the
// packets the stack refuses (one kind, several texts) and the fixed texts of every error the
// bridge returns. One place, so that texts never drift between units. End of stream and the
// closed-pipe error are the shared ones of common/io, the same values the engine uses.
#pragma once

#include "common/io/io.h"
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

// End of stream (the application sent FIN) and a read or write on a closed stream: the shared
// sentinels. Compare with `err.is(ErrEOF())`.
using io::ErrClosedPipe;
using io::ErrEOF;

// The one kind of the errors with which the stack refuses a single packet it cannot take (their
// texts below differ); the pump drops such a packet and goes on. Test with IsRejectedPacket.
const Error& ErrRejectedPacket();
Error RejectedPacket(const char* text);
bool IsRejectedPacket(const Error& e);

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
