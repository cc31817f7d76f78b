/*
 * Converts UUIDs between 16 bytes and text, both ways driven by one table of group sizes. In both
 * directions `at` runs over the bytes across all groups.
 */
#include "engine/common/uuid/uuid.h"

namespace ondrix::common::uuid {

namespace {

// The sizes must add up to 16, the length of `bytes`, or `at` would run past its end.
constexpr size_t kGroups[5] = {4, 2, 2, 2, 6};  // bytes per group

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  size_t at = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) s += '-';
    for (size_t i = 0; i < kGroups[g]; ++i, ++at) {
      // High half first: 0xb8 gives 'b' (11), then '8'.
      s += kDigits[bytes[at] >> 4];
      s += kDigits[bytes[at] & 15];
    }
  }
  return s;
}

corvane::Result<UUID> ParseString(std::string_view text) {
  auto invalid = [&] { return corvane::Fail("invalid UUID: " + std::string(text)); };
  if (text.size() < 32) return invalid();
  UUID u;
  size_t pos = 0;
  size_t at = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (pos < text.size() && text[pos] == '-') ++pos;
    // `pos` never passes the end, so the subtraction cannot wrap. A hyphenated text of 34
    // characters passes the length check above but has 10 left at the last group, which needs 12.
    if (text.size() - pos < 2 * kGroups[g]) return invalid();
    for (size_t i = 0; i < kGroups[g]; ++i, ++at, pos += 2) {
      int hi = HexValue(text[pos]);
      int lo = HexValue(text[pos + 1]);
      if (hi < 0 || lo < 0) {
        // When both digits of a pair are bad, the first is named.
        char bad = hi < 0 ? text[pos] : text[pos + 1];
        return corvane::Fail(std::string("invalid hexadecimal character: '") + bad + "'");
      }
      u.bytes[at] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  return u;
}

}  // namespace ondrix::common::uuid
