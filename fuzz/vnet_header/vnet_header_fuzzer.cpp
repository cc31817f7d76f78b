// The virtio-net header codec on arbitrary bytes: the first ten are the header, the rest the
// packet that came with it.
//
// Checked: a header parses and emits back to the same bytes; preparing never reads or writes
// outside the packet, and a partial checksum it completes finishes the sum the field started; a packet it says to take
// as large TCP segments fits one stack buffer; cutting yields pieces of at most the segment size of payload each, whose
// payloads joined are the packet's payload, each with a valid transport checksum and IP lengths that match the piece.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/stack/wire/checksum.h"
#include "core/stack/wire/wire.h"
#include "tun/vnet_header.h"

namespace tun = corvane::tun;
namespace wire = corvane::stack::wire;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::size_t ip_len(std::span<const std::byte> p) {
  return (std::to_integer<unsigned>(p[0]) >> 4) == 6 ? 40 : (std::to_integer<unsigned>(p[0]) & 0xF) * 4u;
}

bool transport_ok(std::span<const std::byte> p, std::size_t l4, std::uint8_t proto) {
  const bool v6 = (std::to_integer<unsigned>(p[0]) >> 4) == 6;
  wire::Checksum c;
  wire::add_pseudo_header(c, p.subspan(v6 ? 8 : 12, v6 ? 16 : 4), p.subspan(v6 ? 24 : 16, v6 ? 16 : 4), proto,
                          static_cast<std::uint32_t>(p.size() - l4));
  c.add(p.subspan(l4));
  return c.finish() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < tun::kVnetHeaderLen) return 0;
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  auto hdr = tun::VnetHeader::parse(std::span(bytes, size));
  require(hdr.has_value());
  std::array<std::byte, tun::kVnetHeaderLen> back{};
  hdr->emit(back);
  require(std::memcmp(back.data(), bytes, back.size()) == 0);

  std::vector<std::byte> packet(bytes + tun::kVnetHeaderLen, bytes + size);
  const std::vector<std::byte> original = packet;
  auto in = tun::PrepareInbound(*hdr, packet);
  if (!in) return 0;
  using Kind = tun::InboundPacket::Kind;
  if (in->kind == Kind::Plain) {
    if (packet != original) {
      // Only the checksum field changed, and it finishes the sum: with the partial sum the field
      // held before (the pseudo-header's, from a real sender) the region sums to zero.
      const std::size_t at = std::size_t{hdr->csum_start} + hdr->csum_offset;
      for (std::size_t i = 0; i < packet.size(); ++i) require(packet[i] == original[i] || i == at || i == at + 1);
      wire::Checksum c;
      c.add16(wire::get16(original, at));
      c.add(std::span<const std::byte>(packet).subspan(hdr->csum_start));
      require(c.finish() == 0);
    }
    return 0;
  }
  require(packet == original);
  if (in->kind == Kind::TcpSegments) {
    require(packet.size() <= 0xFFFF && in->segment_size == hdr->gso_size);
    return 0;
  }
  std::vector<std::byte> scratch(tun::kMaxSplitPacket);
  std::vector<std::byte> joined;
  std::size_t headers = 0;
  auto cut = tun::SplitSegments(*hdr, packet, scratch, [&](std::span<const std::byte> piece) {
    const bool v6 = (std::to_integer<unsigned>(piece[0]) >> 4) == 6;
    const bool tcp = (hdr->gso_type & 0x7F) != tun::kVnetGsoUdpL4;
    const std::size_t l4 = hdr->flags & tun::kVnetNeedsCsum ? hdr->csum_start : ip_len(piece);
    const std::size_t l4_len = tcp ? (std::to_integer<unsigned>(piece[l4 + 12]) >> 4) * 4u : 8;
    headers = l4 + l4_len;
    require(piece.size() >= headers && piece.size() - headers <= hdr->gso_size);
    require(v6 ? wire::get16(piece, 4) + 40u == piece.size() : wire::get16(piece, 2) == piece.size());
    require(transport_ok(piece, l4, tcp ? 6 : 17));
    joined.insert(joined.end(), piece.begin() + static_cast<std::ptrdiff_t>(headers), piece.end());
    return true;
  });
  if (cut) {
    require(joined.size() == packet.size() - headers);
    require(std::equal(joined.begin(), joined.end(), packet.begin() + static_cast<std::ptrdiff_t>(headers)));
  }
  return 0;
}
