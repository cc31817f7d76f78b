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
#include "common/testing/require_root.h"
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
};

TEST_F(RelayPing, PingThroughTheRelayIsAnswered) {
  // The relay's side: loopback, a veth link to the server, datagram ICMP sockets allowed.
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}), 0);
  ASSERT_EQ(run({"ip", "link", "add", veth_, "type", "veth", "peer", "name", "eth0", "netns",
                 srv_}),
            0);
  ASSERT_EQ(run({"ip", "addr", "add", "10.203.0.1/24", "dev", veth_}), 0);
  ASSERT_EQ(run({"ip", "link", "set", veth_, "up"}), 0);
  ASSERT_EQ(run({"ip", "-n", srv_, "addr", "add", "10.203.0.2/24", "dev", "eth0"}), 0);
  ASSERT_EQ(run({"ip", "-n", srv_, "link", "set", "eth0", "up"}), 0);
  ASSERT_EQ(run({"ip", "-n", srv_, "link", "set", "lo", "up"}), 0);
  {
    int f = open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(f, 0);
    const char range[] = "0 2147483647\n";
    ASSERT_EQ(write(f, range, sizeof range - 1), static_cast<ssize_t>(sizeof range - 1));
    close(f);
  }

  // The application's side: everything for 10.203.0.0/24 goes into the TUN.
  TunFd tun(tun_name_);
  ASSERT_GE(tun.fd(), 0) << "cannot create TUN " << tun_name_;
  ASSERT_EQ(run({"ip", "link", "set", tun_name_, "netns", app_}), 0);
  ASSERT_EQ(run({"ip", "-n", app_, "addr", "add", "10.201.0.2/24", "dev", tun_name_}), 0);
  ASSERT_EQ(run({"ip", "-n", app_, "link", "set", tun_name_, "up"}), 0);
  ASSERT_EQ(run({"ip", "-n", app_, "route", "add", "10.203.0.0/24", "dev", tun_name_}), 0);

  CountingWriter stack;
  auto filter = NewICMPRelayFilter(stack, tun, "10.203.0.1", false);

  std::atomic<bool> stop{false};
  std::thread pump([&] {
    std::array<std::byte, 1500> buffer;
    while (!stop.load()) {
      pollfd p{tun.fd(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(tun.fd(), buffer.data(), buffer.size());
      if (n > 0) (void)filter->Write(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
  });

  int status = run({"ip", "netns", "exec", app_, "ping", "-c", "3", "-i", "0.2", "-W", "3", "-q",
                    "10.203.0.2"});
  stop.store(true);
  pump.join();
  EXPECT_EQ(status, 0) << "ping through the relay was not answered";
  EXPECT_EQ(stack.ipv4_icmp_.load(), 0) << "IPv4 ICMP reached the stack";
}

}  // namespace
}  // namespace corvane::filter
