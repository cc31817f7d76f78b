// A real `ping` answered through the ICMP relay filter.
//
//   app namespace            this test's namespace                  server namespace
//   ping 10.203.0.2 -> TUN ==fd==> pump -> relay filter -> ICMP socket
//                                         (bound to 10.203.0.1) -> veth -> 10.203.0.2 answers
//   ping <- TUN <==fd== relay writes the echo reply <- ICMP socket <- veth <-
//
// The TUN device is created here and moved into the app namespace, so the application's
// packets reach this process through the device while the relay's own socket sends through the
// veth link. The test's own namespace is unnamed and goes with the process; the two named ones
// carry the test name and PID and are removed at the end. No traffic leaves these namespaces.
//
// Also here, because they need the kernel's own rules: a burst of requests to a silent address
// leaves the relay's descriptors bounded, and the relay works (or says once why it cannot) when
// net.ipv4.ping_group_range refuses datagram ICMP sockets.
#include "common/testing/require_root.h"
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/stack/wire/checksum.h"
#include "filter/icmp_packet.h"
#include "filter/icmp_relay_filter.h"
#include "filter/packet_writer.h"

extern char** environ;

namespace corvane::filter {
namespace {

// Runs a command with an argument list and returns its exit status.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TunFd final : public PacketWriter {
 public:
  explicit TunFd(const std::string& name) {
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd_, TUNSETIFF, &ifr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TunFd() override {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  Result<std::size_t> Write(std::span<const std::byte> packet) override {
    ssize_t n = write(fd_, packet.data(), packet.size());
    if (n < 0) return Fail(std::strerror(errno));
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_ = -1;
};

// The stack's place: counts what the filter hands on instead of relaying.
class CountingWriter final : public PacketWriter {
 public:
  Result<std::size_t> Write(std::span<const std::byte> packet) override {
    if (packet.size() >= 10 && (static_cast<std::uint8_t>(packet[0]) >> 4) == 4 &&
        static_cast<std::uint8_t>(packet[9]) == 1) {
      ipv4_icmp_.fetch_add(1);
    }
    return packet.size();
  }
  std::atomic<int> ipv4_icmp_{0};
};

// Open descriptors of this process.
int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

void write_ping_group_range(const char* range) {
  int f = open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(f, 0);
  ASSERT_EQ(write(f, range, std::strlen(range)), static_cast<ssize_t>(std::strlen(range)));
  close(f);
}

// Sets or clears CAP_NET_RAW in this thread's effective set (root keeps it permitted, so it can
// be raised again).
bool set_net_raw(bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  if (on) {
    data[0].effective |= 1u << CAP_NET_RAW;
  } else {
    data[0].effective &= ~(1u << CAP_NET_RAW);
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// An echo request from the application's address to `to`.
std::vector<std::byte> echo_request(IPv4Address to, std::uint16_t id, std::uint16_t seq) {
  std::vector<std::byte> icmp = {std::byte{8},       std::byte{0},         std::byte{0},        std::byte{0},
                                 std::byte(id >> 8), std::byte(id & 0xff), std::byte(seq >> 8), std::byte(seq & 0xff),
                                 std::byte{'c'},     std::byte{'v'}};
  std::uint16_t sum = stack::wire::internet_checksum(icmp);
  icmp[2] = std::byte(sum >> 8);
  icmp[3] = std::byte(sum & 0xff);
  return BuildIPv4Packet({10, 201, 0, 2}, to, kProtocolICMP, icmp);
}

class RelayPing : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) CORVANE_SKIP_OR_FAIL("network namespaces need root");
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    std::string id = std::to_string(getpid());
    app_ = "cv-frelay-app-" + id;
    srv_ = "cv-frelay-srv-" + id;
    tun_name_ = "cvfr" + id;
    veth_ = "cvfv" + id;
    ASSERT_EQ(run({"ip", "netns", "add", app_}), 0);
    ASSERT_EQ(run({"ip", "netns", "add", srv_}), 0);
    made_namespaces_ = true;
  }
  void TearDown() override {
    if (!made_namespaces_) return;
    run({"ip", "netns", "del", app_});
    run({"ip", "netns", "del", srv_});
  }

  std::string app_, srv_, tun_name_, veth_;
  bool made_namespaces_ = false;

  // The relay's side: loopback, a veth link to the server; the application's side: everything
  // for 10.203.0.0/24 goes into the TUN.
  void MakeNetwork() {
    ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}), 0);
    ASSERT_EQ(run({"ip", "link", "add", veth_, "type", "veth", "peer", "name", "eth0", "netns", srv_}), 0);
    ASSERT_EQ(run({"ip", "addr", "add", "10.203.0.1/24", "dev", veth_}), 0);
    ASSERT_EQ(run({"ip", "link", "set", veth_, "up"}), 0);
    ASSERT_EQ(run({"ip", "-n", srv_, "addr", "add", "10.203.0.2/24", "dev", "eth0"}), 0);
    ASSERT_EQ(run({"ip", "-n", srv_, "link", "set", "eth0", "up"}), 0);
    ASSERT_EQ(run({"ip", "-n", srv_, "link", "set", "lo", "up"}), 0);
    tun_ = std::make_unique<TunFd>(tun_name_);
    ASSERT_GE(tun_->fd(), 0) << "cannot create TUN " << tun_name_;
    ASSERT_EQ(run({"ip", "link", "set", tun_name_, "netns", app_}), 0);
    ASSERT_EQ(run({"ip", "-n", app_, "addr", "add", "10.201.0.2/24", "dev", tun_name_}), 0);
    ASSERT_EQ(run({"ip", "-n", app_, "link", "set", tun_name_, "up"}), 0);
    ASSERT_EQ(run({"ip", "-n", app_, "route", "add", "10.203.0.0/24", "dev", tun_name_}), 0);
  }

  // Runs the pump from the TUN into `filter` while `ping` runs in the app namespace; its status.
  int PingThrough(Filter& filter, std::vector<std::string> ping) {
    std::atomic<bool> stop{false};
    std::thread pump([&] {
      std::array<std::byte, 1500> buffer;
      while (!stop.load()) {
        pollfd p{tun_->fd(), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(tun_->fd(), buffer.data(), buffer.size());
        if (n > 0) (void)filter.Write(std::span(buffer.data(), static_cast<std::size_t>(n)));
      }
    });
    ping.insert(ping.begin(), {"ip", "netns", "exec", app_, "ping"});
    int status = run(ping);
    stop.store(true);
    pump.join();
    return status;
  }

  std::unique_ptr<TunFd> tun_;
};

TEST_F(RelayPing, PingThroughTheRelayIsAnswered) {
  MakeNetwork();
  write_ping_group_range("0 2147483647\n");
  CountingWriter stack;
  auto filter = NewICMPRelayFilter(stack, *tun_, "10.203.0.1", false);
  EXPECT_EQ(filter->socketKind(), icmpRelayFilter::SocketKind::Datagram);
  int status = PingThrough(*filter, {"-c", "3", "-i", "0.2", "-W", "3", "-q", "10.203.0.2"});
  EXPECT_EQ(status, 0) << "ping through the relay was not answered";
  EXPECT_EQ(stack.ipv4_icmp_.load(), 0) << "IPv4 ICMP reached the stack";
}

// 2000 requests to an address nobody answers, as 2000 pings at once would send them: the relay
// holds at most its cap of sockets, drops and counts the rest, lets the sockets go once the
// replies are given up, and a later ping is answered as before.
TEST_F(RelayPing, ABurstToASilentAddressLeavesTheDescriptorsBounded) {
  MakeNetwork();
  write_ping_group_range("0 2147483647\n");
  CountingWriter stack;
  auto filter = NewICMPRelayFilter(stack, *tun_, "10.203.0.1", false);
  // The filter's event loop opens three descriptors of its own (epoll, eventfd, timerfd) with
  // its first socket and keeps them.
  constexpr int kLoopDescriptors = 3;
  const int before = open_descriptors() + kLoopDescriptors;
  int most = before;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(filter->Write(echo_request({10, 203, 0, 99}, static_cast<std::uint16_t>(i), 1)));
    if (i % 50 == 0) most = std::max(most, open_descriptors());
  }
  for (int i = 0; i < 200 && filter->pending() > filter->openSockets(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  most = std::max(most, open_descriptors());
  EXPECT_LE(most - before, static_cast<int>(icmpRelayFilter::kMaxSockets));
  EXPECT_EQ(filter->dropped(), 2000u - icmpRelayFilter::kMaxSockets);
  // The replies are given up after a second; the sockets go with them.
  for (int i = 0; i < 300 && filter->pending() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(filter->pending(), 0);
  EXPECT_LE(open_descriptors(), before);
  int status = PingThrough(*filter, {"-c", "3", "-i", "0.2", "-W", "3", "-q", "10.203.0.2"});
  EXPECT_EQ(status, 0) << "ping after the burst was not answered";
}

// With the common default "1 0" no group may open datagram ICMP sockets, root included: the
// relay then uses raw ones, and says so once.
TEST_F(RelayPing, RefusedDatagramSocketsFallBackToRawOnes) {
  MakeNetwork();
  write_ping_group_range("1 0\n");
  CountingWriter stack;
  testing::internal::CaptureStderr();
  auto filter = NewICMPRelayFilter(stack, *tun_, "10.203.0.1", false);
  int status = PingThrough(*filter, {"-c", "3", "-i", "0.2", "-W", "3", "-q", "10.203.0.2"});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(filter->socketKind(), icmpRelayFilter::SocketKind::Raw);
  EXPECT_EQ(status, 0) << "ping through the raw fallback was not answered; log: " << log;
  EXPECT_NE(log.find("relaying ICMP through raw sockets"), std::string::npos) << log;
  EXPECT_EQ(log.find("Permission denied"), std::string::npos) << log;
}

// Neither kind allowed: one line at start-up says what to change; the messages are then
// dropped and counted without a line each.
TEST_F(RelayPing, NoICMPSocketAllowedIsSaidOnceWithTheSysctl) {
  MakeNetwork();
  write_ping_group_range("1 0\n");
  CountingWriter stack;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(set_net_raw(false));
  auto filter = NewICMPRelayFilter(stack, *tun_, "10.203.0.1", false);
  ASSERT_TRUE(set_net_raw(true));
  int status = PingThrough(*filter, {"-c", "3", "-i", "0.2", "-W", "1", "-q", "10.203.0.2"});
  for (int i = 0; i < 200 && filter->pending() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_EQ(filter->socketKind(), icmpRelayFilter::SocketKind::None);
  EXPECT_EQ(filter->dropped(), 3u);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("Cannot relay ICMP"), std::string::npos) << log;
  EXPECT_NE(log.find("sysctl -w net.ipv4.ping_group_range=\"0 0\""), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::filter
