// libFuzzer target over the BitTorrent handshake sniffer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/common/protocol/bittorrent/sniff.h"

// The sniffer's verdict is discarded: any bytes may come in, and what counts is that the call
// returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  (void)ondrix::common::protocol::bittorrent::SniffBitTorrent(in);
  return 0;
}
