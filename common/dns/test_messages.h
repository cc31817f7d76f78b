// Test support: byte literals from hex and small message builders. Only tests include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/dns/message.h"

namespace corvane::dns::testing {

using Bytes = std::vector<std::byte>;

// "0a0b 0c" -> {0x0a, 0x0b, 0x0c}; spaces are ignored.
inline Bytes Hex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) throw std::invalid_argument("bad hex digit");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::byte>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

inline std::string ToHex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::byte x : b) {
    s.push_back(digits[std::to_integer<int>(x) >> 4]);
    s.push_back(digits[std::to_integer<int>(x) & 15]);
  }
  return s;
}

// A hex literal written with spaces, in the compact form ToHex prints.
inline std::string HexOf(std::string_view hex) { return ToHex(Hex(hex)); }

inline Name N(std::string_view text) { return Name::FromText(text).value(); }

// A query with one question, as resolvers send it (RD set unless flags say otherwise).
inline Bytes Query(std::string_view name, RRType type = RRType::A, RRClass klass = RRClass::IN,
                   std::uint16_t id = 0x1234, std::uint16_t flags = Header::kRD) {
  Message m;
  m.header.id = id;
  m.header.flags = flags;
  m.questions.push_back({N(name), type, klass});
  return EncodeMessage(m).value();
}

}  // namespace corvane::dns::testing
