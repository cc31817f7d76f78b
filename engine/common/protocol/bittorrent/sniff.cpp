#include "engine/common/protocol/bittorrent/sniff.h"

#include <cstring>
#include <string_view>

#include "engine/common/common.h"

namespace ondrix::common::protocol::bittorrent {

const corvane::Error& errNotBitTorrent() {
  static const char kKind = 0;
  static const corvane::Error e = corvane::Error("not bittorrent header").with_kind(&kKind);
  return e;
}

corvane::Result<SniffHeader> SniffBitTorrent(std::span<const std::byte> b) {
  // The handshake opens with the length of the protocol name, 19, and the name itself.
  constexpr std::string_view kName = "BitTorrent protocol";
  if (b.size() < 1 + kName.size()) return corvane::Fail(ErrNoClue());
  if (std::to_integer<uint8_t>(b[0]) != kName.size() || std::memcmp(b.data() + 1, kName.data(), kName.size()) != 0) {
    return corvane::Fail(errNotBitTorrent());
  }
  return SniffHeader{};
}

}  // namespace ondrix::common::protocol::bittorrent
