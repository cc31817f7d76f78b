/*
 * Checks the utun name rule, the family header and the two length functions with fixed inputs.
 * Error texts are compared in full, so rewording a message in the implementation breaks these
 * tests.
 */
#include "tun/tun.h"
#include "tun/utun_framing.h"

#include <gtest/gtest.h>

#include <array>

namespace corvane::tun {
namespace {

TEST(Utun, NameRule) {
  struct Case {
    const char* name;
    bool ok;
    std::uint32_t unit;
  } cases[] = {
      {"", true, 0},
      {"utun0", true, 1},
      {"utun5", true, 6},
      {"utun123", true, 124},
      {"tun1", false, 0},
      {"utun", false, 0},
      {"utunx", false, 0},
      {"utun-1", false, 0},
      {"utun5a", false, 0},
      {"UTUN5", false, 0},
      {"utun99999999999", false, 0},
  };
  // The rows cover both ends of the rule: "utun0" gives unit 1 because units are one above the
  // name's number, and "utun99999999999" has only digits but overflows 32 bits.
  for (const auto& c : cases) {
    auto unit = UtunUnitForName(c.name);
    EXPECT_EQ(unit.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*unit, c.unit) << c.name;
    } else {
      EXPECT_EQ(unit.error().text(), "Interface name must be utun[0-9]+") << c.name;
    }
  }
}

TEST(Utun, FamilyHeaderFromVersionNibble) {
  std::array<std::byte, 4> h{};
  // Only the high nibble matters: 0x45 is version 4, 0x60 is version 6, and 0x50 is version 5,
  // which has no family.
  std::array<std::byte, 1> v4{std::byte{0x45}}, v6{std::byte{0x60}}, bad{std::byte{0x50}};
  ASSERT_TRUE(UtunFamilyHeader(v4, h));
  EXPECT_EQ(h, (std::array<std::byte, 4>{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{2}}));
  ASSERT_TRUE(UtunFamilyHeader(v6, h));
  EXPECT_EQ(h[3], std::byte{30});
  auto e = UtunFamilyHeader(bad, h);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "Unable to determine IP version from packet");
  // An empty packet has no first byte to inspect, so it must fail like an unknown version.
  EXPECT_FALSE(UtunFamilyHeader({}, h));
  EXPECT_EQ(UtunPacketLen(1504), 1500u);
  EXPECT_EQ(UtunPacketLen(3), 0u);
}

TEST(Utun, AReadFrameWithoutAPacketIsMalformedNotTheEndOfTheStream) {
  EXPECT_EQ(UtunReadLen(1504).value(), 1500u);
  EXPECT_EQ(UtunReadLen(5).value(), 1u);
  EXPECT_EQ(UtunReadLen(0).value(), 0u);  // a read of nothing: the end of the stream
  // 4 is the boundary: a complete header with no packet behind it is still malformed, while 5
  // leaves one byte.
  for (std::size_t len : {std::size_t{1}, std::size_t{3}, std::size_t{4}}) {
    auto r = UtunReadLen(len);
    ASSERT_FALSE(r) << len;
    EXPECT_TRUE(IsMalformedFrame(r.error())) << len;
    EXPECT_EQ(r.error().text(), "malformed frame: utun frame of " + std::to_string(len) + " bytes");
  }
  EXPECT_FALSE(IsMalformedFrame(Error("read: Input/output error")));
}

}  // namespace
}  // namespace corvane::tun
