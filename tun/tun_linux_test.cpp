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

#include "tun/command.h"
#include "tun/tun.h"

namespace corvane::tun {
namespace {

class TunLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) CORVANE_SKIP_OR_FAIL("needs root to create a network namespace");
    RunCommand({"ip", "link", "set", "lo", "up"}, true);
  }
  static std::string ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return RunCommand(args, true).output;
  }
};

std::uint16_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i < n; i += 2) s += (p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

TEST_F(TunLinux, Ipv4AddressPeerAndPacketsBothWays) {
  auto dev = OpenTunDevice("corvtun0", "10.255.0.2", "10.255.0.1", "255.255.255.0", {"8.8.8.8"});
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ((*dev)->Name(), "corvtun0");
  std::string addr = ip({"-o", "addr", "show", "dev", "corvtun0"});
  EXPECT_NE(addr.find("inet 10.255.0.2 peer 10.255.0.1/24"), std::string::npos) << addr;
  std::string link = ip({"-o", "link", "show", "dev", "corvtun0"});
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;

  // Kernel -> device: a datagram routed into the interface arrives as one bare IPv4 packet.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "10.255.0.2", &local.sin_addr);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.255.0.77", &to.sin_addr);
  ASSERT_EQ(sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  std::array<std::byte, 2048> buf{};
  pollfd pfd{(*dev)->Fd(), POLLIN, 0};
  for (;;) {
    ASSERT_EQ(poll(&pfd, 1, 3000), 1) << "no packet from the kernel";
    auto n = (*dev)->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 32 && static_cast<std::uint8_t>(buf[9]) == 17) break;  // skip IPv6 router chatter
  }
  EXPECT_EQ(static_cast<std::uint8_t>(buf[0]), 0x45) << "no packet-information header in front";
  EXPECT_EQ(std::memcmp(&buf[28], "ping", 4), 0);

  // Device -> kernel: a reply written to the device reaches the socket.
  std::uint8_t pkt[32] = {0x45, 0, 0, 32, 0, 1, 0, 0, 64, 17, 0, 0, 10, 255, 0, 77, 10, 255, 0, 2};
  std::uint16_t sport = 9, dport = ntohs(local.sin_port);
  pkt[20] = static_cast<std::uint8_t>(sport >> 8);
  pkt[21] = static_cast<std::uint8_t>(sport);
  pkt[22] = static_cast<std::uint8_t>(dport >> 8);
  pkt[23] = static_cast<std::uint8_t>(dport);
  pkt[25] = 12;
  std::memcpy(pkt + 28, "pong", 4);
  std::uint16_t hs = sum16(pkt, 20);
  pkt[10] = static_cast<std::uint8_t>(hs >> 8);
  pkt[11] = static_cast<std::uint8_t>(hs);
  std::uint32_t pseudo = (10 << 8 | 255) + 77 + (10 << 8 | 255) + 2 + 17 + 12;
  std::uint16_t us = sum16(pkt + 20, 12, pseudo);
  pkt[26] = static_cast<std::uint8_t>(us >> 8);
  pkt[27] = static_cast<std::uint8_t>(us);
  auto w = (*dev)->Write(std::as_bytes(std::span(pkt)));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 32u);
  pollfd sfd{s, POLLIN, 0};
  ASSERT_EQ(poll(&sfd, 1, 3000), 1) << "the kernel did not deliver the written packet";
  char got[8] = {};
  EXPECT_EQ(recv(s, got, sizeof got, 0), 4);
  EXPECT_STREQ(got, "pong");
  close(s);
  EXPECT_TRUE((*dev)->Close());
  EXPECT_EQ((*dev)->Fd(), -1);
}

TEST_F(TunLinux, Ipv6AddressWithPrefixLength) {
  auto dev = OpenTunDevice("corvtun6", "fd00::2", "", "64", {});
  ASSERT_TRUE(dev) << dev.error().text();
  std::string addr = ip({"-o", "-6", "addr", "show", "dev", "corvtun6"});
  EXPECT_NE(addr.find("inet6 fd00::2/64"), std::string::npos) << addr;
}

TEST_F(TunLinux, FailuresAreReportedWithTheirTexts) {
  auto bad_addr = OpenTunDevice("corvtunb", "10.255.0.300", "10.255.0.1", "255.255.255.0", {});
  ASSERT_FALSE(bad_addr);
  EXPECT_EQ(bad_addr.error().text(), "invalid IP address");
  auto bad_prefix = OpenTunDevice("corvtunb", "fd00::2", "", "255.255.255.0", {});
  ASSERT_FALSE(bad_prefix);
  EXPECT_EQ(bad_prefix.error().text(), "parse IPv6 prefixlen failed: parsing \"255.255.255.0\": invalid syntax");
  auto bad_mask = OpenTunDevice("corvtunb", "10.255.0.2", "10.255.0.1", "255.255.25x.0", {});
  ASSERT_FALSE(bad_mask);
  EXPECT_EQ(bad_mask.error().text().rfind("exit status 1, output: ", 0), 0u) << bad_mask.error().text();
  auto long_name = OpenTunDevice("a-name-far-too-long-for-linux", "10.255.0.2", "10.255.0.1", "255.255.255.0", {});
  ASSERT_FALSE(long_name);
}

}  // namespace
}  // namespace corvane::tun
