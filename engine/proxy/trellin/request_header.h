// The request header a Trellin client sends first: a 16-byte authenticator and the encrypted
// command section (keys, options, command, target). Pure: the random parts (timestamp offset,
// padding) can be given, so the encoding is testable byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result/result.h"
#include "engine/common/net/address.h"
#include "engine/common/net/port.h"
#include "engine/common/protocol/user.h"
#include "engine/proxy/trellin/account.h"
#include "engine/proxy/trellin/session.h"

namespace ondrix::proxy::trellin {

enum class RequestCommand : uint8_t { TCP = 1, UDP = 2, Mux = 3 };

// Option bits of a request.
inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;

// The destination name that makes a flow the multiplexer's (command Mux, no target on the
// wire); the multiplexer dials exactly this name.
inline constexpr std::string_view kMuxCoolDomain = "mux.corvane";

struct RequestHeader {
  uint8_t Version = 1;
  RequestCommand Command = RequestCommand::TCP;
  uint8_t Option = kOptionChunkStream;
  SecurityType Security = security::AES128_GCM;
  common::net::Port Port;
  std::optional<common::net::Address> Address;
  common::protocol::MemoryUser User;
};

// The option byte a client sends for a body security: LEGACY 0x01; AES-128-GCM and
// ChaCha20-Poly1305 0x0D; NONE 0x05, or 0x0D with the padding switch on.
uint8_t RequestOption(SecurityType s, bool padding_switch);

// The process-wide padding switch ("ondrix.trellin.padding" set to anything), read once.
bool PaddingSwitch();

// The random parts of one header.
struct HeaderDraw {
  int64_t timestamp = 0;       // Unix seconds, already jittered
  const ID* authID = nullptr;  // the ID that authenticates; null: the account's AnyValidID
  uint8_t paddingLen = 0;      // 0..15
  std::array<uint8_t, 15> padding{};
};
// now + random(0..59) - 30, a random valid ID, random padding.
HeaderDraw DrawHeader(int64_t now);

// Appends the header to out. Errors: "failed to writer address and port" wrapping
// "Super long domain is not supported: <name>" or "unknown address family"; a user whose
// account is not a Trellin account is refused too.
corvane::Result<void> EncodeRequestHeader(const ClientSession& s, const RequestHeader& h, const HeaderDraw& draw,
                                          std::vector<uint8_t>& out);

// The MD5 of the timestamp written four times: the command section's IV.
common::crypto::Digest16 HeaderIV(int64_t timestamp);

}  // namespace ondrix::proxy::trellin
