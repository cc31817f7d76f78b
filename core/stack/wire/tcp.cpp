#include "core/stack/wire/tcp.h"

#include <algorithm>

namespace corvane::stack::wire {

Result<TcpView> TcpView::check(std::span<const std::byte> segment) {
  if (segment.size() < kTcpHeaderLen) return Fail("tcp segment shorter than its header");
  const size_t off = (static_cast<uint8_t>(segment[12]) >> 4) * 4u;
  if (off < kTcpHeaderLen) return Fail("tcp data offset below 5");
  if (off > segment.size()) return Fail("tcp data offset beyond the segment");
  return TcpView(segment);
}

std::optional<std::span<const std::byte>> TcpView::option(uint8_t wanted, size_t wanted_len) const {
  auto opt = options();
  size_t i = 0;
  while (i < opt.size()) {
    const auto kind = static_cast<uint8_t>(opt[i]);
    if (kind == 0) break;  // end of option list
    if (kind == 1) {
      ++i;
      continue;
    }  // no-operation
    if (i + 1 >= opt.size()) break;
    const auto len = static_cast<uint8_t>(opt[i + 1]);
    if (len < 2 || i + len > opt.size()) break;
    if (kind == wanted && (wanted_len == 0 || len == wanted_len)) return opt.subspan(i + 2, len - 2);
    i += len;
  }
  return std::nullopt;
}

std::optional<uint16_t> TcpView::mss() const {
  auto v = option(2, kTcpMssOptionLen);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>((static_cast<uint8_t>((*v)[0]) << 8) | static_cast<uint8_t>((*v)[1]));
}

std::optional<uint8_t> TcpView::wscale() const {
  auto v = option(3, 3);
  if (!v) return std::nullopt;
  return std::min(static_cast<uint8_t>((*v)[0]), kTcpMaxWscale);
}

bool TcpView::sack_permitted() const { return option(4, 2).has_value(); }

size_t TcpView::sack(std::array<SackBlock, kTcpMaxSackBlocks>& out) const {
  auto v = option(5, 0);
  if (!v || v->empty() || v->size() % 8 != 0 || v->size() / 8 > kTcpMaxSackBlocks) return 0;
  const size_t n = v->size() / 8;
  auto be32 = [&](size_t o) {
    uint32_t x = 0;
    for (size_t i = 0; i < 4; ++i) x = (x << 8) | static_cast<uint8_t>((*v)[o + i]);
    return x;
  };
  for (size_t i = 0; i < n; ++i) out[i] = {be32(8 * i), be32(8 * i + 4)};
  return n;
}

TcpRepr TcpRepr::from_view(const TcpView& v) {
  TcpRepr r;
  r.src_port = v.src_port();
  r.dst_port = v.dst_port();
  r.seq = v.seq();
  r.ack = v.ack();
  r.flags = v.flags();
  r.window = v.window();
  r.urgent = v.urgent();
  r.mss = v.mss();
  r.wscale = v.wscale();
  r.sack_permitted = v.sack_permitted();
  r.sack_blocks = static_cast<uint8_t>(v.sack(r.sack));
  return r;
}

Result<TcpRepr> TcpRepr::parse(std::span<const std::byte> segment) {
  auto v = TcpView::check(segment);
  if (!v) return Fail(v.take_error());
  return from_view(*v);
}

namespace {
void put16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v & 0xFF);
}
void put32(std::byte* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
}  // namespace

bool TcpRepr::emit(std::span<std::byte> out) const {
  const size_t len = buffer_len();
  if (out.size() < len) return false;
  std::byte* p = out.data();
  put16(p, src_port);
  put16(p + 2, dst_port);
  put32(p + 4, seq);
  put32(p + 8, ack);
  p[12] = std::byte(static_cast<uint8_t>((len / 4) << 4));
  p[13] = std::byte(flags & 0x3F);
  put16(p + 14, window);
  put16(p + 16, 0);
  put16(p + 18, urgent);
  std::byte* o = p + kTcpHeaderLen;
  if (mss) {
    o[0] = std::byte{2};
    o[1] = std::byte{4};
    put16(o + 2, *mss);
    o += kTcpMssOptionLen;
  }
  if (wscale) {
    o[0] = std::byte{1};
    o[1] = std::byte{3};
    o[2] = std::byte{3};
    o[3] = std::byte{*wscale};
    o += kTcpWscaleOptionLen;
  }
  if (sack_permitted) {
    o[0] = std::byte{1};
    o[1] = std::byte{1};
    o[2] = std::byte{4};
    o[3] = std::byte{2};
    o += kTcpSackPermOptionLen;
  }
  if (sack_blocks) {
    const auto n = std::min<size_t>(sack_blocks, kTcpMaxSackBlocks);
    o[0] = std::byte{1};
    o[1] = std::byte{1};
    o[2] = std::byte{5};
    o[3] = std::byte(static_cast<uint8_t>(2 + 8 * n));
    o += 4;
    for (size_t i = 0; i < n; ++i, o += 8) {
      put32(o, sack[i].left);
      put32(o + 4, sack[i].right);
    }
  }
  return true;
}

}  // namespace corvane::stack::wire
