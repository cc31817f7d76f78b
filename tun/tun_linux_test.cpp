// The Linux backend against the real kernel. Each test moves its process into a network
// namespace of its own (unshare), so interfaces and traffic never touch the host and vanish
// when the process exits.
#include "common/testing/require_root.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "tun/command.h"
#include "tun/tun.h"

namespace corvane::tun {
namespace {

class TunLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root check comes first, so unshare is not even tried without root.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) CORVANE_SKIP_OR_FAIL("needs root to create a network namespace");
    // Loopback starts down in a new network namespace.
    RunCommand({"ip", "link", "set", "lo", "up"}, true);
  }
  // Drops the exit status; standard error is joined, so a failing command shows its reason in the
  // text the tests print.
  static std::string ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return RunCommand(args, true).output;
  }
};

// The Internet checksum over big-endian 16-bit words, an odd last byte being padded with a zero
// low byte. s seeds the sum, usually with a pseudo-header. Carries are folded back in: 0x2A34F
// becomes 0xA34F + 2 = 0xA351, and its complement 0x5CAE is returned. Over data that already
// contains its correct checksum the result is 0.
std::uint16_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i < n; i += 2) s += (p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

// A UDP socket on the device's address 10.255.0.2 (its port in `local`) and the peer address
// 10.255.0.77:9 routed into the device (`to`).
void udp_on_tun(int& s, sockaddr_in& local, sockaddr_in& to) {
  s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  local = sockaddr_in{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "10.255.0.2", &local.sin_addr);
  // The port is still 0, so the kernel picks a free one; getsockname below reads it back for the
  // replies.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
  to = sockaddr_in{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.255.0.77", &to.sin_addr);
}

TEST_F(TunLinux, Ipv4AddressPeerAndPacketsBothWays) {
  auto dev = OpenTunDevice("corvtun0", "10.255.0.2", "10.255.0.1", "255.255.255.0", {"8.8.8.8"});
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ((*dev)->Name(), "corvtun0");
  std::string addr = ip({"-o", "addr", "show", "dev", "corvtun0"});
  EXPECT_NE(addr.find("inet 10.255.0.2 peer 10.255.0.1/24"), std::string::npos) << addr;
  std::string link = ip({"-o", "link", "show", "dev", "corvtun0"});
  // The leading comma matches the UP flag itself and not LOWER_UP.
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;

  // Kernel -> device: a datagram routed into the interface arrives as one bare IPv4 packet.
  int s = -1;
  sockaddr_in local{}, to{};
  // A fatal assertion in a helper only leaves the helper, so this wrapper is what stops the test.
  ASSERT_NO_FATAL_FAILURE(udp_on_tun(s, local, to));
  ASSERT_EQ(sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  std::array<std::byte, 2048> buf{};
  pollfd pfd{(*dev)->Fd(), POLLIN, 0};
  for (;;) {
    ASSERT_EQ(poll(&pfd, 1, 3000), 1) << "no packet from the kernel";
    auto n = (*dev)->Read(buf);
    ASSERT_TRUE(n);
    // 32 bytes are 20 of IPv4 header, 8 of UDP header and 4 of "ping"; byte 9 is the protocol, 17
    // for UDP.
    if (*n == 32 && static_cast<std::uint8_t>(buf[9]) == 17) break;  // skip IPv6 router chatter
  }
  // 0x45 is version 4 with a header of 5 words, 20 bytes, and must be the very first byte.
  EXPECT_EQ(static_cast<std::uint8_t>(buf[0]), 0x45) << "no packet-information header in front";
  EXPECT_EQ(std::memcmp(&buf[28], "ping", 4), 0);

  // Device -> kernel: a reply written to the device reaches the socket.
  std::uint8_t pkt[32] = {0x45, 0, 0, 32, 0, 1, 0, 0, 64, 17, 0, 0, 10, 255, 0, 77, 10, 255, 0, 2};
  std::uint16_t sport = 9, dport = ntohs(local.sin_port);
  pkt[20] = static_cast<std::uint8_t>(sport >> 8);
  pkt[21] = static_cast<std::uint8_t>(sport);
  pkt[22] = static_cast<std::uint8_t>(dport >> 8);
  pkt[23] = static_cast<std::uint8_t>(dport);
  // UDP length: 8 header bytes plus 4 of text. The high byte stays 0.
  pkt[25] = 12;
  std::memcpy(pkt + 28, "pong", 4);
  // Computed while the checksum field is still 0, as the sum covers that field too.
  std::uint16_t hs = sum16(pkt, 20);
  pkt[10] = static_cast<std::uint8_t>(hs >> 8);
  pkt[11] = static_cast<std::uint8_t>(hs);
  // The pseudo-header as 16-bit words: source 10.255 and 0.77, destination 10.255 and 0.2,
  // protocol 17 and UDP length 12, together 5738.
  std::uint32_t pseudo = (10 << 8 | 255) + 77 + (10 << 8 | 255) + 2 + 17 + 12;
  std::uint16_t us = sum16(pkt + 20, 12, pseudo);
  pkt[26] = static_cast<std::uint8_t>(us >> 8);
  pkt[27] = static_cast<std::uint8_t>(us);
  auto w = (*dev)->Write(std::as_bytes(std::span(pkt)));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 32u);
  pollfd sfd{s, POLLIN, 0};
  ASSERT_EQ(poll(&sfd, 1, 3000), 1) << "the kernel did not deliver the written packet";
  // Zeroed and longer than the 4 bytes expected, so the text is terminated for the comparison.
  char got[8] = {};
  EXPECT_EQ(recv(s, got, sizeof got, 0), 4);
  EXPECT_STREQ(got, "pong");
  close(s);
  EXPECT_TRUE((*dev)->Close());
  // Close leaves -1 behind, so a caller that still polls Fd() does not wait on a stale number.
  EXPECT_EQ((*dev)->Fd(), -1);
}

// A UDP/IPv4 packet 10.255.0.77:9 -> 10.255.0.2:dport carrying `text`; with `partial` the
// checksum field holds only the pseudo-header sum, for the kernel to complete.
std::vector<std::byte> udp_to_host(std::uint16_t dport, std::string_view text, bool partial) {
  // 20 bytes of IPv4 header and 8 of UDP header come before the text; the vector starts zeroed,
  // which both checksums rely on.
  std::vector<std::uint8_t> pkt(28 + text.size());
  const std::uint8_t head[20] = {0x45, 0, 0, 0, 0, 1, 0, 0, 64, 17, 0, 0, 10, 255, 0, 77, 10, 255, 0, 2};
  std::memcpy(pkt.data(), head, 20);
  pkt[2] = static_cast<std::uint8_t>(pkt.size() >> 8);
  pkt[3] = static_cast<std::uint8_t>(pkt.size());
  std::uint16_t hs = sum16(pkt.data(), 20);
  pkt[10] = static_cast<std::uint8_t>(hs >> 8);
  pkt[11] = static_cast<std::uint8_t>(hs);
  const std::size_t ulen = 8 + text.size();
  pkt[21] = 9;
  pkt[22] = static_cast<std::uint8_t>(dport >> 8);
  pkt[23] = static_cast<std::uint8_t>(dport);
  pkt[24] = static_cast<std::uint8_t>(ulen >> 8);
  pkt[25] = static_cast<std::uint8_t>(ulen);
  std::memcpy(pkt.data() + 28, text.data(), text.size());
  std::uint32_t pseudo = (10 << 8 | 255) + 77 + (10 << 8 | 255) + 2 + 17 + static_cast<std::uint32_t>(ulen);
  // sum16 returns the complement, so the partial case inverts it again to get the plain folded
  // sum: for 4 bytes of text 5738, or 0x166A. With a length of 0 the null pointer is not read.
  std::uint16_t us =
      partial ? static_cast<std::uint16_t>(~sum16(nullptr, 0, pseudo)) : sum16(pkt.data() + 20, ulen, pseudo);
  pkt[26] = static_cast<std::uint8_t>(us >> 8);
  pkt[27] = static_cast<std::uint8_t>(us);
  std::vector<std::byte> out(pkt.size());
  std::memcpy(out.data(), pkt.data(), pkt.size());
  return out;
}

// The UDP checksum of an IPv4 packet verifies.
bool udp_checksum_ok(std::span<const std::byte> p) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(p.data());
  std::uint32_t pseudo = 0;
  // Bytes 12 to 19 hold the source and destination addresses, added as four 16-bit words.
  for (int i = 12; i < 20; i += 2) pseudo += (b[i] << 8) | b[i + 1];
  // Protocol plus UDP length; this takes the IPv4 header to be 20 bytes, without options.
  pseudo += 17 + static_cast<std::uint32_t>(p.size() - 20);
  // The sum includes the stored checksum, so a correct packet gives 0.
  return sum16(b + 20, p.size() - 20, pseudo) == 0;
}

TEST_F(TunLinux, OffloadCarriesTheVirtioHeaderBothWays) {
  auto dev = OpenTunDevice("corvtuno", "10.255.0.2", "10.255.0.1", "255.255.255.0", {}, OffloadRequest::Try);
  ASSERT_TRUE(dev) << dev.error().text();
  const TunOffload offload = (*dev)->Offload();
  // A refused offload still opens a device, so success alone proves nothing; Describe() prints the
  // reason for the refusal.
  ASSERT_TRUE(offload.vnet_hdr) << offload.Describe();
  EXPECT_TRUE(offload.csum && offload.tso4 && offload.tso6) << offload.Describe();
  // Matches whether or not ", USO" follows, since that depends on the kernel.
  EXPECT_NE(offload.Describe().find("checksum, TSO4, TSO6"), std::string::npos) << offload.Describe();

  int s = -1;
  sockaddr_in local{}, to{};
  ASSERT_NO_FATAL_FAILURE(udp_on_tun(s, local, to));
  // Room for the largest IPv4 packet, 65535 bytes, because offload can deliver packets far above
  // the MTU.
  std::vector<std::byte> buf(65536);
  // Reads the next UDP packet (skipping IPv6 router chatter) and its header.
  auto next_udp = [&](VnetHeader& hdr) -> std::size_t {
    pollfd pfd{(*dev)->Fd(), POLLIN, 0};
    for (;;) {
      // A timeout or failed read gives 0, which the callers' size checks then report.
      if (poll(&pfd, 1, 3000) != 1) return 0;
      auto n = (*dev)->ReadPacket(buf, hdr);
      if (!n) return 0;
      if (*n >= 28 && static_cast<std::uint8_t>(buf[0]) == 0x45 && static_cast<std::uint8_t>(buf[9]) == 17) return *n;
    }
  };

  // Kernel -> device: the datagram comes with a header; whatever checksum state it describes,
  // the prepared packet carries a valid checksum.
  ASSERT_EQ(sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  VnetHeader hdr;
  std::size_t n = next_udp(hdr);
  ASSERT_EQ(n, 32u) << "no datagram from the kernel";
  EXPECT_FALSE(hdr.is_gso());
  // Works on buf in place: a partial checksum is completed there, which the check below reads
  // back.
  auto in = PrepareInbound(hdr, std::span(buf).first(n));
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->kind, InboundPacket::Kind::Plain);
  EXPECT_TRUE(udp_checksum_ok(std::span(buf).first(n)));

  // With UDP segmentation the kernel hands over one packet for several datagrams, which the
  // reader cuts; Read, which returns single packets, refuses it.
  if (offload.uso) {
    const int seg = 1000;
    // The option stays set on the socket, so both large sends below are segmented.
    ASSERT_EQ(setsockopt(s, IPPROTO_UDP, 103 /* UDP_SEGMENT */, &seg, sizeof seg), 0);
    std::vector<char> big(2500, 'u');
    ASSERT_EQ(sendto(s, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2500);
    n = next_udp(hdr);
    // The whole payload arrives behind a single 28-byte pair of headers, not yet cut.
    ASSERT_EQ(n, 28u + 2500) << "no segmented datagram from the kernel";
    EXPECT_EQ(hdr.gso_type, kVnetGsoUdpL4);
    EXPECT_EQ(hdr.gso_size, 1000);
    in = PrepareInbound(hdr, std::span(buf).first(n));
    ASSERT_TRUE(in) << in.error().text();
    EXPECT_EQ(in->kind, InboundPacket::Kind::Split);
    std::vector<std::size_t> sizes;
    std::array<std::byte, 2048> scratch;
    ASSERT_TRUE(
        SplitSegments(hdr, std::span<const std::byte>(buf).first(n), scratch, [&](std::span<const std::byte> d) {
          sizes.push_back(d.size());
          EXPECT_TRUE(udp_checksum_ok(d));
          return true;
        }));
    // 2500 bytes at 1000 each give 1000, 1000 and 500, and each datagram gets its own 28 header
    // bytes.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1028, 1028, 528}));
    // Sent again because ReadPacket has already consumed the first one.
    ASSERT_EQ(sendto(s, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2500);
    pollfd pfd{(*dev)->Fd(), POLLIN, 0};
    bool refused = false;
    // Other packets may be read successfully before the large one, so the loop goes on until the
    // refusal or 3 seconds of silence.
    while (!refused && poll(&pfd, 1, 3000) == 1) {
      auto r = (*dev)->Read(buf);
      refused = !r && IsMalformedFrame(r.error());
    }
    EXPECT_TRUE(refused);
  }

  // Device -> kernel: packets with a zero header and with a partial checksum both arrive.
  const std::uint16_t dport = ntohs(local.sin_port);
  // Write sends a zero header, which promises nothing to complete, so this packet needs its full
  // checksum.
  ASSERT_TRUE((*dev)->Write(udp_to_host(dport, "full", false)));
  auto partial = udp_to_host(dport, "part", true);
  // The last two numbers tell the kernel to sum from byte 20, where the UDP header starts, and
  // store the result 6 bytes further on, at byte 26, where udp_to_host left the partial sum.
  auto w = (*dev)->WritePacket(VnetHeader{kVnetNeedsCsum, kVnetGsoNone, 0, 0, 20, 6}, partial);
  ASSERT_TRUE(w) << w.error().text();
  // The count leaves out the virtio-net header that crossed with the packet.
  EXPECT_EQ(*w, partial.size());
  for (const char* want : {"full", "part"}) {
    pollfd sfd{s, POLLIN, 0};
    ASSERT_EQ(poll(&sfd, 1, 3000), 1) << "the kernel did not deliver " << want;
    char got[8] = {};
    EXPECT_EQ(recv(s, got, sizeof got, 0), 4);
    EXPECT_STREQ(got, want);
  }
  close(s);
}

TEST_F(TunLinux, WithoutOffloadTheDeviceCarriesBarePackets) {
  auto dev = OpenTunDevice("corvtunp", "10.255.0.2", "10.255.0.1", "255.255.255.0", {});
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_FALSE((*dev)->Offload().vnet_hdr);
  // No reason follows "off", because offload was not asked for and so the note is empty.
  EXPECT_EQ((*dev)->Offload().Describe(), "off");
  // A header asking for segmentation is refused; a zero one writes the bare packet.
  auto refused =
      (*dev)->WritePacket(VnetHeader{kVnetNeedsCsum, kVnetGsoTcpV4, 40, 1460, 20, 16}, udp_to_host(9, "x", false));
  EXPECT_FALSE(refused);
  auto w = (*dev)->WritePacket(VnetHeader{}, udp_to_host(9, "x", false));
  ASSERT_TRUE(w);
  // 28 header bytes and one of text.
  EXPECT_EQ(*w, 29u);
}

TEST_F(TunLinux, Ipv6AddressWithPrefixLength) {
  // An empty gateway is fine here, since the IPv6 argument list has no peer.
  auto dev = OpenTunDevice("corvtun6", "fd00::2", "", "64", {});
  ASSERT_TRUE(dev) << dev.error().text();
  std::string addr = ip({"-o", "-6", "addr", "show", "dev", "corvtun6"});
  EXPECT_NE(addr.find("inet6 fd00::2/64"), std::string::npos) << addr;
}

// The arguments are checked only after the device is open. Each failure destroys the device and so
// removes the interface, which lets the next attempt reuse the name corvtunb.
TEST_F(TunLinux, FailuresAreReportedWithTheirTexts) {
  auto bad_addr = OpenTunDevice("corvtunb", "10.255.0.300", "10.255.0.1", "255.255.255.0", {});
  ASSERT_FALSE(bad_addr);
  EXPECT_EQ(bad_addr.error().text(), "invalid IP address");
  auto bad_prefix = OpenTunDevice("corvtunb", "fd00::2", "", "255.255.255.0", {});
  ASSERT_FALSE(bad_prefix);
  EXPECT_EQ(bad_prefix.error().text(), "parse IPv6 prefixlen failed: parsing \"255.255.255.0\": invalid syntax");
  // An IPv4 mask is not parsed when the list is built, so this one fails in ip itself. Only the
  // start of the error is compared, as the rest is ip's wording.
  auto bad_mask = OpenTunDevice("corvtunb", "10.255.0.2", "10.255.0.1", "255.255.25x.0", {});
  ASSERT_FALSE(bad_mask);
  EXPECT_EQ(bad_mask.error().text().rfind("exit status 1, output: ", 0), 0u) << bad_mask.error().text();
  // 29 characters, while a Linux interface name holds at most 15 and a terminator; open_device
  // refuses it before opening anything.
  auto long_name = OpenTunDevice("a-name-far-too-long-for-linux", "10.255.0.2", "10.255.0.1", "255.255.255.0", {});
  ASSERT_FALSE(long_name);
}

}  // namespace
}  // namespace corvane::tun
