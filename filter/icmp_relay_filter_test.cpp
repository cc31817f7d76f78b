// Which packets the relay filter keeps from the stack. Only packets that the filter never
// relays appear here; relaying itself is tested against the kernel in a namespace of its own.
#include "filter/icmp_relay_filter.h"

#include <gtest/gtest.h>

#include "filter/recording_writer.h"

namespace corvane::filter {
namespace {

using namespace std::chrono_literals;

TEST(ICMPRelayFilter, EverythingButIPv4ICMPGoesToTheStackUnchanged) {
  RecordingWriter stack, tun;
  auto filter = NewICMPRelayFilter(stack, tun, "127.0.0.1", false);
  const std::vector<std::byte> direct[] = {
      BuildIPv4Packet({10, 0, 0, 2}, {1, 2, 3, 4}, 6, Bytes({1, 2, 3})),   // TCP
      BuildIPv4Packet({10, 0, 0, 2}, {1, 2, 3, 4}, 17, Bytes({1, 2, 3})),  // UDP
      // ICMPv6 echo request (next header 58); byte 9 happens to be 1 here.
      Bytes({0x60, 0, 0, 0, 0, 8, 58, 64, 0xfd, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}),
      Bytes({0x45, 0, 0, 9, 0, 0, 0, 0, 64}),  // too short to carry a protocol
  };
  for (std::size_t i = 0; i < std::size(direct); ++i) {
    auto result = filter->Write(direct[i]);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, direct[i].size());
    auto got = stack.records();
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got.back().packet, direct[i]);
  }
  EXPECT_EQ(filter->pending(), 0);

  // The stack's verdict on a passed packet comes back unchanged.
  stack.set_reject(true);
  auto rejected = filter->Write(direct[0]);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), "packet not handled");
}

TEST(ICMPRelayFilter, UndecodableIPv4ICMPIsDroppedQuietly) {
  RecordingWriter stack, tun;
  auto filter = NewICMPRelayFilter(stack, tun, "127.0.0.1", false);
  auto good = BuildIPv4Packet({10, 0, 0, 2}, {1, 2, 3, 4}, kProtocolICMP, Bytes({8, 0, 0, 0, 0, 1, 0, 1}));
  auto too_long = good;
  too_long[3] = std::byte{200};  // total length beyond the packet
  auto bad_ihl = good;
  bad_ihl[0] = std::byte{0x43};
  auto truncated = std::vector<std::byte>(good.begin(), good.begin() + 12);
  for (const auto& packet : {too_long, bad_ihl, truncated}) {
    auto result = filter->Write(packet);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, packet.size());
  }
  EXPECT_EQ(filter->pending(), 0);  // nothing was relayed
  EXPECT_TRUE(stack.records().empty());
  EXPECT_TRUE(tun.records().empty());
}

}  // namespace
}  // namespace corvane::filter
