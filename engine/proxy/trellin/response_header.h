// The response header of a Trellin server (V, option, an optional command) and the commands it
// may carry. Pure: the decoder is fed exactly the bytes it asks for and decrypts them in place,
// so it runs the same over a socket, a test vector or a fuzzer's input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/result/result.h"
#include "engine/common/crypto/aes_cfb.h"
#include "engine/common/net/address.h"
#include "engine/common/net/port.h"
#include "engine/common/uuid/uuid.h"
#include "engine/proxy/trellin/session.h"

namespace ondrix::proxy::trellin {

inline constexpr uint8_t kCommandSwitchAccount = 1;

struct CommandSwitchAccount {
  std::optional<common::net::Address> Host;
  common::net::Port Port;
  common::uuid::UUID ID;
  uint32_t Level = 0;
  uint16_t AlterIds = 0;
  uint8_t ValidMin = 0;
};

struct ResponseHeader {
  uint8_t Option = 0;
  std::optional<CommandSwitchAccount> Command;
};

// "insufficient length", "invalid auth", "Unknown command.", "insufficient length.".
corvane::Result<CommandSwitchAccount> UnmarshalCommand(uint8_t id, std::span<const uint8_t> data);

class ResponseHeaderDecoder {
 public:
  explicit ResponseHeaderDecoder(const ClientSession& s);

  // Bytes wanted by the next Consume (exactly that many); 0 once the header is complete.
  size_t Need() const { return need_; }
  // Decrypts `bytes` in place. The header once complete, none while more is needed. Errors:
  // "unexpected response header. Expecting <V> but actually <byte>".
  corvane::Result<std::optional<ResponseHeader>> Consume(std::span<uint8_t> bytes);

  // The decrypting stream, positioned after the header (a LEGACY body continues it).
  std::unique_ptr<common::crypto::AesCfbStream> TakeStream() { return std::move(cfb_); }

 private:
  std::unique_ptr<common::crypto::AesCfbStream> cfb_;
  uint8_t expected_;
  size_t need_ = 4;
  uint8_t commandID_ = 0;
  ResponseHeader header_;
};

}  // namespace ondrix::proxy::trellin
