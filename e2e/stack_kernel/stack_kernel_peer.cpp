// A TUN served by the userspace stack alone, for kernel-peer tests: packets from the kernel go
// into the stack, the stack's packets go back to the kernel, and a UDP echo on the stack's one
// UDP block answers every datagram from the address and port it was sent to.
//
//   stack_kernel_peer TUN-NAME ADDR GW MASK
// Prints "ready" once the device is up; runs until SIGTERM or SIGINT.
#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

#include "core/stack/instance.h"
#include "core/stack/netif.h"
#include "core/stack/timeouts.h"
#include "core/stack/udp.h"
#include "tun/tun.h"

using namespace corvane::stack;

namespace {

// The one stack instance this program drives.
Stack& stk() {
  static auto* s = new Stack;
  return *s;
}

volatile std::sig_atomic_t stop = 0;
corvane::tun::TunDevice* device = nullptr;
std::vector<std::byte> out_buf(65536);

err_t to_tun(netif*, pbuf* p, const ip_addr*) {
  std::span<const std::byte> bytes;
  if (p->len == p->tot_len) {
    bytes = pbuf_first_bytes(p);
  } else {
    pbuf_copy_partial(p, out_buf.data(), p->tot_len, 0);
    bytes = {out_buf.data(), p->tot_len};
  }
  auto n = device->Write(bytes);
  if (!n) std::fprintf(stderr, "write: %s\n", n.error().what());
  return ERR_OK;
}

void echo(void*, udp_pcb* pcb, pbuf* p, const ip_addr* addr, std::uint16_t port, const ip_addr* dst,
          std::uint16_t dport) {
  udp_sendto(pcb, p, addr, port, dst, dport);
  pbuf_free(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s TUN-NAME ADDR GW MASK\n", argv[0]);
    return 2;
  }
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::signal(SIGINT, [](int) { stop = 1; });
  auto dev = corvane::tun::OpenTunDevice(argv[1], argv[2], argv[3], argv[4], {});
  if (!dev) {
    std::fprintf(stderr, "failed to open tun device: %s\n", dev.error().what());
    return 1;
  }
  device = dev->get();

  lwip_init(stk());
  stk().interface()->output = to_tun;
  stk().interface()->output_ip6 = to_tun;
  udp_pcb* pcb = udp_new(stk());
  udp_bind(pcb, &IP_ADDR_ANY, 0);
  udp_recv(pcb, echo, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::byte> buf(65536);
  while (stop == 0) {
    pollfd pfd{device->Fd(), POLLIN, 0};
    int wait = static_cast<int>(std::min<std::uint32_t>(250, sys_timeouts_sleeptime(stk().timers)));
    int r = poll(&pfd, 1, wait);
    if (r > 0) {
      auto n = device->Read(buf);
      if (!n) {
        std::fprintf(stderr, "read: %s\n", n.error().what());
        return 1;
      }
      if (*n > 0 && *n <= 0xFFFF) {
        pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(*n), PBUF_POOL);
        if (p != nullptr) {
          pbuf_take(p, buf.data(), static_cast<std::uint16_t>(*n));
          if (stk().interface()->input(p, stk().interface()) != ERR_OK) pbuf_free(p);
        }
      }
    }
    sys_check_timeouts(stk());
  }
  udp_remove(pcb);
  return 0;
}
