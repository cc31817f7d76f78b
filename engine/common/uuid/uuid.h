// UUIDs: 16 bytes, written as lower-case hexadecimal in groups of 8-4-4-4-12 joined by "-".
// Pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result/result.h"

namespace ondrix::common::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

// Lenient as users type them: the hyphen before each group is optional, upper case is
// accepted, and anything after the last group is ignored. Shorter than 32 characters, or
// running out inside a group: "invalid UUID: <text>"; a non-hexadecimal character:
// "invalid hexadecimal character: '<c>'".
corvane::Result<UUID> ParseString(std::string_view text);

}  // namespace ondrix::common::uuid
