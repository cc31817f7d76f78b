// Trellin user IDs: the primary ID of an account with its command key, and the alternative IDs
// derived from it. Pure.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/common/crypto/digest.h"
#include "engine/common/uuid/uuid.h"

namespace ondrix::proxy::trellin {

// Fixed values of the protocol (servers use exactly these), each fed to MD5 as its 36 ASCII
// characters.
inline constexpr std::string_view kCommandKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
inline constexpr std::string_view kAlterIDSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
inline constexpr std::string_view kAlterIDRetrySalt = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";

struct ID {
  common::uuid::UUID uuid;
  common::crypto::Digest16 cmdKey{};
};

// cmdKey = MD5(uuid bytes, command-key salt).
ID NewID(const common::uuid::UUID& uuid);

// n IDs, each derived from the one before (the first from the primary).
std::vector<ID> NewAlterIDs(const ID& primary, uint16_t n);

}  // namespace ondrix::proxy::trellin
