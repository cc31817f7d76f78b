/*
 * Decodes and encodes TCP headers, including the few options the struct can hold. Decoding checks
 * the data offset, cuts out the option bytes and lets each option reader scan them from the start,
 * so the order of options on the wire does not matter. Encoding writes the options in a fixed
 * order, each group padded to a multiple of four bytes. The size calculation and the writer both
 * take the SACK block count from the same method, which keeps the announced length equal to the
 * bytes written.
 */
#include "core/stack/wire/tcp.h"

#include <algorithm>

namespace corvane::stack::wire {

namespace {
constexpr std::uint8_t OPT_END = 0;
constexpr std::uint8_t OPT_NOP = 1;
constexpr std::uint8_t OPT_MSS = 2;
constexpr std::uint8_t OPT_WSCALE = 3;
constexpr std::uint8_t OPT_SACK_PERM = 4;
constexpr std::uint8_t OPT_SACK = 5;
constexpr std::size_t OPTION_SPACE = TCP_MAX_HEADER_LEN - TCP_HEADER_LEN;

// The value bytes of the first well-formed option of `wanted` that is `wanted_len` bytes long
// (any length when `wanted_len` is 0).
std::optional<bytes_view> find_option(bytes_view options, std::uint8_t wanted, std::size_t wanted_len) {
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
    // The length counts the kind and length bytes too, so less than 2 is malformed, and 0 would
    // keep the loop on the same option forever.
    if (len < 2 || i + len > options.size()) break;
    // An option of the wanted kind but the wrong length is stepped over like a foreign one, so a
    // later good one can still be found.
    if (kind == wanted && (wanted_len == 0 || len == wanted_len)) return options.subspan(i + 2, len - 2u);
    i += len;
  }
  return std::nullopt;
}
}  // namespace

WireError TcpRepr::parse(bytes_view data, TcpRepr& out) {
  if (data.size() < TCP_HEADER_LEN) return WireError::Truncated;
  // The upper four bits count 32-bit words: 0x50 gives 20 bytes, 0xF0 gives 60.
  const std::size_t hlen = (std::size_t{get8(data, 12)} >> 4) * 4;
  if (hlen < TCP_HEADER_LEN) return WireError::BadLength;
  if (hlen > data.size()) return WireError::Truncated;
  TcpRepr r;
  r.src_port = get16(data, 0);
  r.dst_port = get16(data, 2);
  r.seq = get32(data, 4);
  r.ack = get32(data, 8);
  r.header_len = static_cast<std::uint8_t>(hlen);
  // Keeps the six flags named in the header file; emit() applies the same mask.
  r.flags = get8(data, 13) & 0x3F;
  r.window = get16(data, 14);
  r.checksum = get16(data, 16);
  r.urgent = get16(data, 18);
  const bytes_view options = data.subspan(TCP_HEADER_LEN, hlen - TCP_HEADER_LEN);
  r.mss = tcp_option_mss(options);
  r.wscale = tcp_option_wscale(options);
  r.sack_permitted = tcp_option_sack_permitted(options);
  r.sack_blocks = static_cast<std::uint8_t>(tcp_option_sack(options, r.sack));
  out = r;
  return WireError::Ok;
}

std::size_t TcpRepr::emitted_sack_blocks() const {
  if (sack_blocks == 0) return 0;
  const std::size_t others = (mss ? TCP_MSS_OPTION_LEN : 0) + (wscale ? TCP_WSCALE_OPTION_LEN : 0) +
                             (sack_permitted ? TCP_SACK_PERM_OPTION_LEN : 0);
  const std::size_t room = OPTION_SPACE - others;  // others is at most 12 of the 40
  // Four bytes go to two no-operations, the kind and the length, then 8 to each block. With 12
  // bytes of other options, room is 28 and (28 - 4) / 8 = 3 blocks fit.
  const std::size_t fit = room < 4 + 8 ? 0 : (room - 4) / 8;
  return std::min<std::size_t>({sack_blocks, TCP_MAX_SACK_BLOCKS, fit});
}

bool TcpRepr::emit(bytes_mut out) const {
  const std::size_t len = buffer_len();
  if (out.size() < len) return false;
  put16(out, 0, src_port);
  put16(out, 2, dst_port);
  put32(out, 4, seq);
  put32(out, 8, ack);
  // len is a multiple of 4 and at most 60, so the word count fits the upper four bits: 60 becomes
  // 0xF0.
  put8(out, 12, static_cast<std::uint8_t>((len / 4) << 4));
  put8(out, 13, static_cast<std::uint8_t>(flags & 0x3F));
  put16(out, 14, window);
  put16(out, 16, checksum);
  put16(out, 18, urgent);
  std::size_t o = TCP_HEADER_LEN;
  if (mss) {
    put8(out, o, OPT_MSS);
    put8(out, o + 1, TCP_MSS_OPTION_LEN);
    put16(out, o + 2, *mss);
    o += TCP_MSS_OPTION_LEN;
  }
  if (wscale) {
    put8(out, o, OPT_NOP);
    put8(out, o + 1, OPT_WSCALE);
    put8(out, o + 2, 3);
    put8(out, o + 3, *wscale);
    o += TCP_WSCALE_OPTION_LEN;
  }
  if (sack_permitted) {
    put8(out, o, OPT_NOP);
    put8(out, o + 1, OPT_NOP);
    put8(out, o + 2, OPT_SACK_PERM);
    put8(out, o + 3, 2);
    o += TCP_SACK_PERM_OPTION_LEN;
  }
  if (const std::size_t n = emitted_sack_blocks()) {
    put8(out, o, OPT_NOP);
    put8(out, o + 1, OPT_NOP);
    put8(out, o + 2, OPT_SACK);
    // The two no-operations are not part of the option's length: three blocks give 26.
    put8(out, o + 3, static_cast<std::uint8_t>(2 + 8 * n));
    o += 4;
    for (std::size_t i = 0; i < n; ++i, o += 8) {
      put32(out, o, sack[i].left);
      put32(out, o + 4, sack[i].right);
    }
  }
  return true;
}

std::optional<std::uint16_t> tcp_option_mss(bytes_view options) {
  const auto v = find_option(options, OPT_MSS, TCP_MSS_OPTION_LEN);
  if (!v) return std::nullopt;
  return get16(*v, 0);
}

std::optional<std::uint8_t> tcp_option_wscale(bytes_view options) {
  const auto v = find_option(options, OPT_WSCALE, 3);
  if (!v) return std::nullopt;
  return std::min(get8(*v, 0), TCP_MAX_WSCALE);
}

bool tcp_option_sack_permitted(bytes_view options) { return find_option(options, OPT_SACK_PERM, 2).has_value(); }

std::size_t tcp_option_sack(bytes_view options, SackBlocks& out) {
  const auto v = find_option(options, OPT_SACK, 0);
  // The upper limit keeps the loop inside the fixed-size array, since a caller may pass a list
  // longer than a real header allows. When 0 is returned, out has not been touched.
  if (!v || v->empty() || v->size() % 8 != 0 || v->size() / 8 > TCP_MAX_SACK_BLOCKS) return 0;
  const std::size_t n = v->size() / 8;
  for (std::size_t i = 0; i < n; ++i) out[i] = {get32(*v, 8 * i), get32(*v, 8 * i + 4)};
  return n;
}

}  // namespace corvane::stack::wire
