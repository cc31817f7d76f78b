/*
 * Runs the echo filter against a recording writer in place of the stack. Echo requests must arrive
 * late and unchanged, other packets before Write returns, and delayed packets that the writer
 * rejects must be counted. Each filter test declares its writer before its filter, so the filter,
 * which holds a reference to the writer, is destroyed first. Delayed packets come from the
 * filter's own thread, so the tests wait for them with a time limit. The last test feeds
 * DropCounter chosen times and needs no thread.
 */
#include "filter/icmp_echo_filter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "filter/drop_counter.h"
#include "filter/icmp_packet.h"
#include "filter/recording_writer.h"

namespace corvane::filter {
namespace {

using namespace std::chrono_literals;

// The body is an eight-byte echo request header (type 8, identifier 1, sequence 1) plus the
// marker. It is the same for other protocols too, so the protocol byte alone decides whether the
// packet is delayed, while the marker tells packets apart.
std::vector<std::byte> ipv4_packet(std::uint8_t protocol, std::uint8_t marker) {
  auto body = Bytes({8, 0, 0, 0, 0, 1, 0, 1});
  body.push_back(static_cast<std::byte>(marker));
  return BuildIPv4Packet({10, 0, 0, 2}, {1, 2, 3, 4}, protocol, body);
}

TEST(ICMPEchoFilter, DelaysICMPAndPassesEverythingElseAtOnce) {
  RecordingWriter stack;
  auto filter = NewICMPEchoFilter(stack, 40);

  auto ping = ipv4_packet(kProtocolICMP, 0xAA);
  // Taken before Write so that the measured span covers the whole delay; a time taken afterwards
  // could miss its start and come out below 40 ms.
  auto sent_at = RecordingWriter::Clock::now();
  auto taken = filter->Write(ping);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, ping.size());

  // Not ICMP, or too short to tell: handed on within Write itself.
  const std::vector<std::byte> direct[] = {
      ipv4_packet(6, 1),                       // TCP
      ipv4_packet(17, 2),                      // UDP
      Bytes({0x45, 0, 0, 9, 0, 0, 0, 0, 64}),  // 9 bytes: no protocol byte
      // ICMPv6 passes too: byte 9 of an IPv6 header is part of the source address.
      Bytes({0x60, 0, 0, 0, 0, 8, 58, 64, 0xfd, 0, 0, 0, 0, 0, 0, 0}),
  };
  // The ping is still held back here, so the count must be exactly i + 1. This relies on the loop
  // finishing within the ping's 40 ms.
  for (std::size_t i = 0; i < std::size(direct); ++i) {
    auto result = filter->Write(direct[i]);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, direct[i].size());
    auto now = stack.records();
    ASSERT_EQ(now.size(), i + 1) << "packet " << i << " was not passed on at once";
    EXPECT_EQ(now.back().packet, direct[i]);
  }

  auto all = stack.wait_for(std::size(direct) + 1, 5s);
  ASSERT_EQ(all.size(), std::size(direct) + 1);
  EXPECT_EQ(all.back().packet, ping);
  EXPECT_GE(all.back().at - sent_at, 40ms);
}

// An IPv6 packet from 2001:db8::1 (0x01 in byte 9) to 2001:db8::2 with `payload`.
std::vector<std::byte> ipv6_packet(std::uint8_t next_header, std::vector<std::byte> payload) {
  std::vector<std::byte> p =
      Bytes({0x60, 0, 0, 0, 0,    0,    next_header, 64,   0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0,
             0,    0, 0, 1, 0x20, 0x01, 0x0d,        0xb8, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 2});
  // Fills only the low byte of the 16-bit payload length, so payloads must stay below 256 bytes;
  // the longest here has 20.
  p[5] = static_cast<std::byte>(payload.size());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST(ICMPEchoFilter, DelaysOnlyEchoRequestsOfEitherVersion) {
  auto fragment = ipv4_packet(kProtocolICMP, 3);
  // The offset field becomes 16 units of eight bytes, so this payload would start 128 bytes into
  // its datagram. Its first byte is still 8, so only the offset check keeps it from being delayed.
  fragment[7] = std::byte{0x10};  // a later fragment: its first payload byte is no ICMP type
  struct Case {
    const char* what;
    std::vector<std::byte> packet;
    bool delayed;
  };
  const Case cases[] = {
      {"IPv4 echo request", ipv4_packet(kProtocolICMP, 1), true},
      {"IPv4 echo reply", BuildIPv4Packet({10, 0, 0, 2}, {1, 2, 3, 4}, kProtocolICMP, Bytes({0, 0, 0, 0, 0, 1, 0, 1})),
       false},
      {"IPv4 destination unreachable",
       BuildIPv4Packet({10, 0, 0, 2}, {1, 2, 3, 4}, kProtocolICMP, Bytes({3, 1, 0, 0, 0, 0, 0, 0})), false},
      {"IPv4 ICMP, a later fragment", fragment, false},
      {"IPv6 UDP from 2001:db8::1", ipv6_packet(17, Bytes({0, 53, 0, 53, 0, 8, 0, 0})), false},
      {"IPv6 TCP from 2001:db8::1", ipv6_packet(6, std::vector<std::byte>(20)), false},
      {"ICMPv6 echo request", ipv6_packet(58, Bytes({128, 0, 0, 0, 0, 1, 0, 1})), true},
      {"ICMPv6 echo reply", ipv6_packet(58, Bytes({129, 0, 0, 0, 0, 1, 0, 1})), false},
      {"ICMPv6 neighbour solicitation", ipv6_packet(58, Bytes({135, 0, 0, 0, 0, 0, 0, 0})), false},
      {"ICMPv6 header only", ipv6_packet(58, {}), false},
  };
  for (const Case& c : cases) {
    RecordingWriter stack;
    auto filter = NewICMPEchoFilter(stack, 30);
    ASSERT_TRUE(filter->Write(c.packet)) << c.what;
    // The zero for delayed packets holds only if this line is reached within the 30 ms delay.
    EXPECT_EQ(stack.records().size(), c.delayed ? 0u : 1u) << c.what;
    auto all = stack.wait_for(1, 5s);
    ASSERT_EQ(all.size(), 1u) << c.what;
    EXPECT_EQ(all[0].packet, c.packet) << c.what;
  }
}

TEST(ICMPEchoFilter, KeepsItsOwnCopyOfADelayedPacket) {
  RecordingWriter stack;
  auto filter = NewICMPEchoFilter(stack, 5);
  auto buffer = ipv4_packet(kProtocolICMP, 0x11);
  const auto original = buffer;
  // Were the coroutine to keep only the span, the writer would receive the zeroes filled in below.
  ASSERT_TRUE(filter->Write(buffer));
  std::fill(buffer.begin(), buffer.end(), std::byte{0});  // the pump reuses its buffer at once
  auto got = stack.wait_for(1, 5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packet, original);
}

TEST(ICMPEchoFilter, PassesTheStackErrorOfADirectPacketBack) {
  RecordingWriter stack;
  stack.set_reject(true);
  auto filter = NewICMPEchoFilter(stack, 10);
  // A TCP packet is written inside Write, so the writer's error becomes the return value.
  auto result = filter->Write(ipv4_packet(6, 1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "packet not handled");
}

TEST(ICMPEchoFilter, DropsAndCountsADelayedPacketTheStackRejects) {
  RecordingWriter stack;
  stack.set_reject(true);
  auto filter = NewICMPEchoFilter(stack, 1);
  // Write succeeds although the writer rejects: the result only says that the packet was taken
  // over, and the rejection follows later on the worker's thread.
  ASSERT_TRUE(filter->Write(ipv4_packet(kProtocolICMP, 1)));
  ASSERT_TRUE(filter->Write(ipv4_packet(kProtocolICMP, 2)));
  EXPECT_EQ(stack.wait_attempts(2, 5s), 2u);
  // The count rises only after the writer's Write has returned, so both attempts may be seen
  // before dropped() reaches 2.
  for (int i = 0; i < 500 && filter->dropped() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(filter->dropped(), 2u);

  // The filter goes on serving once the stack takes packets again.
  stack.set_reject(false);
  auto ping = ipv4_packet(kProtocolICMP, 3);
  ASSERT_TRUE(filter->Write(ping));
  auto got = stack.wait_for(1, 5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packet, ping);
}

TEST(ICMPEchoFilter, LosesNothingUnderABurst) {
  RecordingWriter stack;
  auto filter = NewICMPEchoFilter(stack, 1);
  constexpr std::size_t kBurst = 300;
  std::vector<std::vector<std::byte>> sent;
  for (std::size_t i = 0; i < kBurst; ++i) {
    auto packet = ipv4_packet(i % 3 == 0 ? 6 : kProtocolICMP, 0);
    // One byte cannot number 300 packets: packet 299 ends in 1 and 43.
    packet.push_back(static_cast<std::byte>(i >> 8));  // a marker beyond the IP packet
    packet.push_back(static_cast<std::byte>(i & 0xff));
    ASSERT_TRUE(filter->Write(packet));
    sent.push_back(std::move(packet));
  }
  auto got = stack.wait_for(kBurst, 10s);
  ASSERT_EQ(got.size(), kBurst);
  std::vector<std::vector<std::byte>> received;
  for (auto& r : got) received.push_back(r.packet);
  // Every third packet passes at once and the rest wait, so arrival order differs from sending
  // order. Comparing sorted lists still reveals a lost, repeated or altered packet.
  std::sort(sent.begin(), sent.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, sent);
  EXPECT_EQ(filter->dropped(), 0u);
}

TEST(DropCounter, LogsAtMostOncePerSecondWithTheTotal) {
  DropCounter counter;
  auto t0 = DropCounter::Clock::time_point{} + 100s;
  EXPECT_EQ(counter.Count(t0), 1u);
  EXPECT_EQ(counter.Count(t0 + 10ms), std::nullopt);
  EXPECT_EQ(counter.Count(t0 + 999ms), std::nullopt);
  // Exactly one second after the last line is enough, since Count holds back only shorter gaps.
  // The result is 4 because the two silent calls were counted too, yet they did not move the last
  // log time.
  EXPECT_EQ(counter.Count(t0 + 1000ms), 4u);
  EXPECT_EQ(counter.Count(t0 + 1500ms), std::nullopt);
  EXPECT_EQ(counter.total(), 5u);
}

}  // namespace
}  // namespace corvane::filter
