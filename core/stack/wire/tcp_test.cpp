/*
 * Checks the TCP header code from both sides: structs are written and read back, and hand-built
 * segments are decoded. The round-trip tests compare whole structs, so a field lost in either
 * direction shows up. The remaining tests pin down the edges: too little option space, short
 * buffers, bad data offsets and malformed option lists. The option table goes through the full
 * decoder and also through the single-option readers, which must agree.
 */
#include "core/stack/wire/tcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace corvane::stack::wire {
namespace {

// std::byte has no implicit conversion from int, so the tables list plain ints and each is
// converted here.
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
  // The cases cover no options, each option alone and both together; 14 is the largest shift that
  // decoding returns unchanged.
  for (const Case c : {Case{}, Case{1460, {}}, Case{{}, 5}, Case{536, 14}}) {
    TcpRepr r{.src_port = 9,
              .dst_port = 40000,
              .seq = 0xDEADBEEF,
              .ack = 7,
              .flags = TCP_SYN | TCP_ACK,
              .window = 32768,
              .urgent = 0,
              .mss = c.mss,
              .wscale = c.wscale};
    // The three extra bytes stand for payload. The decoder has to stop at the data offset, not at
    // the end of the buffer.
    std::vector<std::byte> buf(r.buffer_len() + 3, std::byte{0xAA});
    ASSERT_TRUE(r.emit(buf));
    TcpRepr back;
    ASSERT_EQ(TcpRepr::parse(buf, back), WireError::Ok);
    EXPECT_EQ(back.header_len, r.buffer_len());
    EXPECT_EQ(buf.size() - back.header_len, 3u) << "the payload follows the header";
    EXPECT_EQ(back.checksum, 0);
    // emit() ignores header_len and works out the size from the options, so the field still holds
    // its default of 20. It has to be set before the structs can compare equal; with both options
    // the value is 28.
    r.header_len = static_cast<std::uint8_t>(r.buffer_len());
    EXPECT_EQ(back, r);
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
  // The three cases give headers of 28, 32 and 56 bytes: 20 fixed, then either 8 for MSS and
  // SACK-permitted, or 4 plus 8 for each block.
  for (const Case& c : cases) {
    TcpRepr r;
    r.seq = 1;
    r.ack = 2;
    r.flags = TCP_ACK;
    r.window = 100;
    if (c.permitted) r.mss = 1460;
    r.sack_permitted = c.permitted;
    r.sack_blocks = static_cast<uint8_t>(c.blocks.size());
    // Copies only the blocks in use. The rest of the array stays zero, as it does after decoding,
    // which the final comparison relies on.
    std::copy(c.blocks.begin(), c.blocks.end(), r.sack.begin());
    std::vector<std::byte> buf(r.buffer_len());
    ASSERT_TRUE(r.emit(buf));
    EXPECT_EQ(buf.size() % 4, 0u);
    EXPECT_LE(buf.size(), TCP_MAX_HEADER_LEN);
    TcpRepr back;
    ASSERT_EQ(TcpRepr::parse(buf, back), WireError::Ok);
    r.header_len = static_cast<std::uint8_t>(r.buffer_len());
    EXPECT_EQ(back, r);
  }
}

// Four blocks beside MSS, window scale and SACK-permitted would need 48 option bytes of the 40
// there are: the blocks that do not fit are left out rather than the data offset overflowing.
TEST(TcpWire, SackBlocksThatDoNotFitAreLeftOut) {
  TcpRepr r{.flags = TCP_ACK, .mss = 1460, .wscale = 7, .sack_permitted = true, .sack_blocks = 4};
  r.sack = {SackBlock{1, 2}, SackBlock{3, 4}, SackBlock{5, 6}, SackBlock{7, 8}};
  // The other options take 12 of the 40 bytes. Of the 28 left, 4 go to padding, kind and length,
  // and 24 hold three blocks, so the header is exactly 20 + 12 + 4 + 24 = 60 bytes.
  EXPECT_EQ(r.emitted_sack_blocks(), 3u);
  EXPECT_EQ(r.buffer_len(), TCP_MAX_HEADER_LEN);
  std::array<std::byte, TCP_MAX_HEADER_LEN> buf{};
  ASSERT_TRUE(r.emit(buf));
  TcpRepr back;
  ASSERT_EQ(TcpRepr::parse(buf, back), WireError::Ok);
  EXPECT_EQ(back.header_len, TCP_MAX_HEADER_LEN);
  EXPECT_EQ(back.sack_blocks, 3);
  EXPECT_EQ(back.sack[2], (SackBlock{5, 6}));
  // The dropped fourth block must read as zero, not as {7, 8}: decoding fills only the blocks it
  // found.
  EXPECT_EQ(back.sack[3], SackBlock{});
  EXPECT_EQ(back.wscale, 7);
  EXPECT_TRUE(back.sack_permitted);
}

TEST(TcpWire, EmitWritesTheChecksumAsGiven) {
  TcpRepr r;
  r.checksum = 0xBEEF;
  std::vector<std::byte> buf(r.buffer_len());
  ASSERT_TRUE(r.emit(buf));
  // Reads the raw bytes at the published offset, so the constant is checked against the place
  // emit() really writes to.
  EXPECT_EQ(get16(buf, TCP_CHECKSUM_OFFSET), 0xBEEF);
}

TEST(TcpWire, EmitRefusesShortBuffer) {
  TcpRepr r{.mss = 536, .wscale = {}};
  // With the MSS option the header needs 24 bytes, so this buffer is one short. The 0x55 fill
  // shows that the size check comes before the first write.
  std::vector<std::byte> buf(23, std::byte{0x55});
  EXPECT_FALSE(r.emit(buf));
  for (auto b : buf) EXPECT_EQ(b, std::byte{0x55});
}

TEST(TcpWire, RejectsBadFraming) {
  // Byte 12 holds the data offset; each case overwrites it and then limits how many of the 20
  // bytes the decoder sees.
  const auto base = bytes({0, 1, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x10, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    int data_offset_byte;
    std::size_t size;
    WireError want;
  } cases[] = {
      {"good", 0x50, 20, WireError::Ok},
      {"shorter than the fixed header", 0x50, 19, WireError::Truncated},
      {"empty", 0x50, 0, WireError::Truncated},
      {"data offset 4 words", 0x40, 20, WireError::BadLength},
      {"data offset 0", 0x00, 20, WireError::BadLength},
      {"claims 24 bytes, has 20", 0x60, 20, WireError::Truncated},
      {"claims 60 bytes, has 20", 0xF0, 20, WireError::Truncated},
  };
  for (const auto& c : cases) {
    auto seg = base;
    seg[12] = std::byte(c.data_offset_byte);
    TcpRepr r;
    // A marker that differs from the segment's source port of 1, so an early write to the output
    // would be noticed.
    r.src_port = 77;
    EXPECT_EQ(TcpRepr::parse(bytes_view(seg).first(c.size), r), c.want) << c.name;
    if (c.want != WireError::Ok) {
      EXPECT_EQ(r.src_port, 77) << c.name << ": a failed decode leaves the output alone";
    }
  }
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
    // The list lengths must be multiples of 4 for the data offset to cover them exactly: 8 option
    // bytes give 28 / 4 = 7, stored as 0x70.
    seg[12] = std::byte(static_cast<uint8_t>(((20 + c.opts.size()) / 4) << 4));
    seg.insert(seg.end(), c.opts.begin(), c.opts.end());
    TcpRepr r;
    // Even the malformed lists must decode with Ok; a bad option costs only the options, not the
    // segment.
    ASSERT_EQ(TcpRepr::parse(seg, r), WireError::Ok);
    EXPECT_EQ(r.mss, c.mss);
    EXPECT_EQ(r.wscale, c.wscale);
    EXPECT_EQ(r.sack_permitted, c.sack_permitted);
    EXPECT_EQ(r.sack_blocks, c.sack_blocks);
    // The readers get the bare list here, without a header around it, and must give the same
    // answers as the full decode.
    EXPECT_EQ(tcp_option_mss(c.opts), c.mss);
    EXPECT_EQ(tcp_option_wscale(c.opts), c.wscale);
    EXPECT_EQ(tcp_option_sack_permitted(c.opts), c.sack_permitted);
    SackBlocks blocks;
    EXPECT_EQ(tcp_option_sack(c.opts, blocks), c.sack_blocks);
  }
}

}  // namespace
}  // namespace corvane::stack::wire
