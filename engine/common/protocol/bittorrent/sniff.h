// The BitTorrent sniffer: recognises the peer-wire handshake.
//
// Pure: a function over the bytes a client sent first; never reads outside them.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "common/result/result.h"

namespace ondrix::common::protocol::bittorrent {

struct SniffHeader {
  std::string Protocol() const { return "bittorrent"; }
  std::string Domain() const { return {}; }
};

// "not bittorrent header".
const corvane::Error& errNotBitTorrent();

// ErrNoClue under 20 bytes.
corvane::Result<SniffHeader> SniffBitTorrent(std::span<const std::byte> b);

}  // namespace ondrix::common::protocol::bittorrent
