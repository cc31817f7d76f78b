// What the Trellin response targets share: the modes an input's first byte picks among (the
// seeds of both follow this order) and the fixed session whose V is 0, so inputs need not guess it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/proxy/trellin/session.h"

namespace trellin_fuzz {

namespace trellin = ondrix::proxy::trellin;

struct Mode {
  trellin::SecurityType security;
  uint8_t option;
  trellin::TransferType transfer;
};

inline constexpr Mode kModes[] = {
    {trellin::security::AES128_GCM, 0x0D, trellin::TransferType::Stream},
    {trellin::security::AES128_GCM, 0x0D, trellin::TransferType::Packet},
    {trellin::security::CHACHA20_POLY1305, 0x0D, trellin::TransferType::Stream},
    {trellin::security::NONE, 0x05, trellin::TransferType::Stream},
    {trellin::security::NONE, 0x0D, trellin::TransferType::Packet},
    {trellin::security::NONE, 0x01, trellin::TransferType::Stream},
    {trellin::security::LEGACY, 0x01, trellin::TransferType::Stream},
    {trellin::security::LEGACY, 0x00, trellin::TransferType::Stream},
};

inline trellin::ClientSession FixedSession() {
  std::array<uint8_t, 33> r{};
  for (size_t i = 0; i < 32; ++i) r[i] = static_cast<uint8_t>(i * 7);
  return trellin::ClientSessionFrom(r);
}

}  // namespace trellin_fuzz
