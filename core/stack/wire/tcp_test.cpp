#include "core/stack/wire/tcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace corvane::stack::wire {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

TEST(TcpWire, RoundTripsWithAndWithoutOptions) {
  struct Case {
    std::optional<uint16_t> mss;
    std::optional<uint8_t> wscale;
  };
  for (const Case c : {Case{}, Case{1460, {}}, Case{{}, 5}, Case{536, 14}}) {
    TcpRepr r{.src_port = 9,
              .dst_port = 40000,
              .seq = 0xDEADBEEF,
              .ack = 7,
              .flags = kTcpSyn | kTcpAck,
              .window = 32768,
              .urgent = 0,
              .mss = c.mss,
              .wscale = c.wscale};
    std::vector<std::byte> buf(r.buffer_len() + 3, std::byte{0xAA});
    ASSERT_TRUE(r.emit(buf));
    auto v = TcpView::check(buf);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->header_len(), r.buffer_len());
    EXPECT_EQ(v->payload().size(), 3u);
    EXPECT_EQ(v->checksum(), 0);
    auto back = TcpRepr::parse(buf);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
  }
}

TEST(TcpWire, SackOptionsRoundTrip) {
  struct Case {
    bool permitted;
    std::vector<SackBlock> blocks;
  };
  const Case cases[] = {
      {true, {}},
      {false, {{100, 200}}},
      {false, {{0xFFFFFF00, 0x10}, {5, 9}, {20, 30}, {40, 50}}},  // four, one across the wrap
  };
  for (const Case& c : cases) {
    TcpRepr r;
    r.seq = 1;
    r.ack = 2;
    r.flags = kTcpAck;
    r.window = 100;
    if (c.permitted) r.mss = 1460;
    r.sack_permitted = c.permitted;
    r.sack_blocks = static_cast<uint8_t>(c.blocks.size());
    std::copy(c.blocks.begin(), c.blocks.end(), r.sack.begin());
    std::vector<std::byte> buf(r.buffer_len());
    ASSERT_TRUE(r.emit(buf));
    EXPECT_EQ(buf.size() % 4, 0u);
    EXPECT_LE(buf.size(), kTcpMaxHeaderLen);
    auto back = TcpRepr::parse(buf);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
  }
}

TEST(TcpWire, EmitRefusesShortBuffer) {
  TcpRepr r{.mss = 536, .wscale = {}};
  std::vector<std::byte> buf(23, std::byte{0x55});
  EXPECT_FALSE(r.emit(buf));
  for (auto b : buf) EXPECT_EQ(b, std::byte{0x55});
}

TEST(TcpWire, RejectsBadFraming) {
  auto base = bytes({0, 1, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x10, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(TcpView::check(base));
  EXPECT_FALSE(TcpView::check(std::span(base).first(19)));
  auto low = base;
  low[12] = std::byte{0x40};  // data offset 4 words
  EXPECT_FALSE(TcpView::check(low));
  auto beyond = base;
  beyond[12] = std::byte{0x60};  // claims 24 bytes, has 20
  EXPECT_FALSE(TcpView::check(beyond));
}

TEST(TcpWire, OptionParsing) {
  struct Case {
    std::vector<std::byte> opts;
    std::optional<uint16_t> mss;
    std::optional<uint8_t> wscale = {};
    bool sack_permitted = false;
    size_t sack_blocks = 0;
  };
  const Case cases[] = {
      {bytes({2, 4, 0x05, 0xB4}), 1460},
      {bytes({1, 1, 2, 4, 0x02, 0x18, 0, 0}), 536},             // NOPs before
      {bytes({3, 3, 7, 2, 4, 0x01, 0x00, 0}), 256, 7},          // window scale, then MSS
      {bytes({1, 3, 3, 15}), std::nullopt, 14},                 // a shift above 14 counts as 14
      {bytes({3, 2, 2, 4, 0x05, 0xB4, 0, 0}), 1460},            // wrong window-scale length: skipped
      {bytes({0, 0, 2, 4, 0x05, 0xB4, 0, 0}), std::nullopt},    // after end of list
      {bytes({2, 3, 0x05, 0xB4}), std::nullopt},                // wrong MSS length
      {bytes({8, 0, 2, 4}), std::nullopt},                      // zero length: stop
      {bytes({8, 40, 2, 4}), std::nullopt},                     // length past the header
      {bytes({1, 1, 1, 2}), std::nullopt},                      // kind without length byte
      {bytes({4, 2, 2, 4, 0x05, 0xB4, 0, 0}), 1460, {}, true},  // SACK-permitted, then MSS
      {bytes({4, 3, 0, 0}), std::nullopt},                      // SACK-permitted of the wrong length
      {bytes({1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}), std::nullopt, {}, false, 1},
      {bytes({1, 1, 5, 9, 0, 0, 0, 1, 0, 0, 0, 2}), std::nullopt},  // not a whole number of blocks
      {bytes({1, 1, 5, 2}), std::nullopt},                          // no block at all
  };
  for (const auto& c : cases) {
    auto seg = bytes({0, 1, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0});
    seg[12] = std::byte(static_cast<uint8_t>(((20 + c.opts.size()) / 4) << 4));
    seg.insert(seg.end(), c.opts.begin(), c.opts.end());
    auto v = TcpView::check(seg);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->mss(), c.mss);
    EXPECT_EQ(v->wscale(), c.wscale);
    EXPECT_EQ(v->sack_permitted(), c.sack_permitted);
    std::array<SackBlock, kTcpMaxSackBlocks> blocks;
    EXPECT_EQ(v->sack(blocks), c.sack_blocks);
  }
}

}  // namespace
}  // namespace corvane::stack::wire
