// The per-flow keys of a Trellin client connection. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ondrix::proxy::trellin {

struct ClientSession {
  std::array<uint8_t, 16> requestBodyKey{};
  std::array<uint8_t, 16> requestBodyIV{};
  std::array<uint8_t, 16> responseBodyKey{};
  std::array<uint8_t, 16> responseBodyIV{};
  uint8_t responseHeader = 0;  // V: the byte the server must echo first
};

// From 33 random bytes: request key, request IV, V; the response key and IV are their MD5s.
ClientSession ClientSessionFrom(std::span<const uint8_t, 33> random);
// With cryptographic random bytes.
ClientSession NewClientSession();

}  // namespace ondrix::proxy::trellin
