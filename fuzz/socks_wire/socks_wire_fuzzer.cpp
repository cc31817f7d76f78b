// The SOCKS 5 readers on arbitrary bytes (what a server or any sender to the relay socket can
// send): never out of bounds, and whatever an address reader accepts encodes back to bytes that
// read as the same address and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/proxy/socks/protocol.h"

namespace socks = ondrix::proxy::socks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);

  std::size_t used = 0;
  if (auto a = socks::ReadAddressPort(in, &used)) {
    if (used > size) std::abort();
    socks::Bytes again;
    if (!socks::WriteAddressPort(again, a->address, a->port)) std::abort();
    auto b = socks::ReadAddressPort(again);
    if (!b || !(b->address == a->address) || b->port != a->port) std::abort();
  }
  (void)socks::AddressPortLength(in);

  if (auto d = socks::DecodeUDPPacket(in)) {
    if (d->header_len > size || d->header_len < 8) std::abort();
  }
  if (size >= 3) {
    (void)socks::CheckMethodReply(std::span<const std::byte, 2>(in.data(), 2), in[2] == std::byte{0} ? 0 : 2);
    (void)socks::CheckAuthReply(std::span<const std::byte, 2>(in.data(), 2));
    (void)socks::CheckReplyHead(std::span<const std::byte, 3>(in.data(), 3));
  }
  return 0;
}
