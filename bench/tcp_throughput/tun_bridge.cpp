// tun_bridge: the TUN ceiling reference of the TCP benchmark. Opens one TUN device in each of two
// network namespaces and copies every packet from one to the other with no stack in between, so
// kernel TCP at both ends measures what a TUN read/write loop alone can carry. One thread per
// direction: a write into a TUN device runs the receiving kernel's TCP in the writer's thread,
// so a single loop would charge both kernels' work to one core.
//   tun_bridge NETNS_A DEV_A NETNS_B DEV_B
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

int open_tun_in(const char* netns, const char* dev) {
  const std::string path = std::string("/var/run/netns/") + netns;
  const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return -1;
  close(ns);
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

volatile sig_atomic_t g_stop = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s NETNS_A DEV_A NETNS_B DEV_B\n", argv[0]);
    return 2;
  }
  const int a = open_tun_in(argv[1], argv[2]);
  const int b = open_tun_in(argv[3], argv[4]);
  if (a < 0 || b < 0) {
    std::perror("open tun");
    return 1;
  }
  signal(SIGTERM, [](int) { g_stop = 1; });
  std::fprintf(stderr, "ready\n");
  std::fflush(stderr);
  auto pump = [](int from, int to) {
    static thread_local unsigned char buf[65536];
    fcntl(from, F_SETFL, fcntl(from, F_GETFL) & ~O_NONBLOCK);
    while (!g_stop) {
      const ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) continue;
      if (write(to, buf, static_cast<size_t>(n)) < 0) {
        // a full queue drops the packet, as a link would
      }
    }
  };
  std::thread t(pump, b, a);
  pump(a, b);
  t.join();
  return 0;
}
