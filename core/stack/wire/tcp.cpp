#include "core/stack/wire/tcp.h"

namespace corvane::stack::wire {

namespace {
constexpr std::uint8_t OPT_END = 0;
constexpr std::uint8_t OPT_NOP = 1;
constexpr std::uint8_t OPT_MSS = 2;
}  // namespace

WireError TcpRepr::parse(bytes_view data, TcpRepr& out) {
  if (data.size() < TCP_HEADER_LEN) return WireError::Truncated;
  const std::size_t hlen = (std::size_t{get8(data, 12)} >> 4) * 4;
  if (hlen < TCP_HEADER_LEN) return WireError::BadLength;
  if (hlen > data.size()) return WireError::Truncated;
  TcpRepr r;
  r.src_port = get16(data, 0);
  r.dst_port = get16(data, 2);
  r.seq = get32(data, 4);
  r.ack = get32(data, 8);
  r.header_len = static_cast<std::uint8_t>(hlen);
  r.flags = get8(data, 13) & 0x3F;
  r.window = get16(data, 14);
  r.checksum = get16(data, 16);
  r.urgent = get16(data, 18);
  r.mss = tcp_option_mss(data.subspan(TCP_HEADER_LEN, hlen - TCP_HEADER_LEN));
  out = r;
  return WireError::Ok;
}

bool TcpRepr::emit(bytes_mut out) const {
  const std::size_t len = buffer_len();
  if (out.size() < len) return false;
  put16(out, 0, src_port);
  put16(out, 2, dst_port);
  put32(out, 4, seq);
  put32(out, 8, ack);
  put8(out, 12, static_cast<std::uint8_t>((len / 4) << 4));
  put8(out, 13, static_cast<std::uint8_t>(flags & 0x3F));
  put16(out, 14, window);
  put16(out, 16, checksum);
  put16(out, 18, urgent);
  if (mss) {
    put8(out, 20, OPT_MSS);
    put8(out, 21, TCP_MSS_OPTION_LEN);
    put16(out, 22, *mss);
  }
  return true;
}

std::optional<std::uint16_t> tcp_option_mss(bytes_view options) {
  std::size_t i = 0;
  while (i < options.size()) {
    const std::uint8_t kind = get8(options, i);
    if (kind == OPT_END) break;
    if (kind == OPT_NOP) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) break;
    const std::uint8_t len = get8(options, i + 1);
    if (len < 2 || i + len > options.size()) break;
    if (kind == OPT_MSS && len == TCP_MSS_OPTION_LEN) return get16(options, i + 2);
    i += len;
  }
  return std::nullopt;
}

}  // namespace corvane::stack::wire
