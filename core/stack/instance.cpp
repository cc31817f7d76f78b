/*
 * Runs the life cycle of a Stack. The constructor and later resets go through lwip_init, which
 * calls release and then rebuilds the interface, transport table and timers in place; the
 * destructor runs release alone. In between, sys_check_timeouts answers allocation failures before
 * it runs the due timers.
 */
#include "core/stack/instance.h"

#include "core/stack/icmp.h"
#include "core/stack/ipv4/ip4.h"
#include "core/stack/ipv6/ip6.h"
#include "core/stack/tcp/tcp.h"
#include "core/stack/udp.h"
#include "core/stack/wire/ipv6.h"

namespace corvane::stack {

namespace {

// Until the owner installs its output functions the interface has nowhere to send.
err_t drop_output(netif*, pbuf*, const ip_addr*) { return ERR_OK; }

bool ip4_reass_timer(void* arg) {
  ip4_reass_tmr(*static_cast<Stack*>(arg));
  return true;
}

bool ip6_reass_timer(void* arg) {
  ip6_reass_tmr(*static_cast<Stack*>(arg));
  return true;
}

}  // namespace

Stack::Stack()
    : reass4(IP_REASS_MAX_BYTES, IP_REASS_MAXAGE), reass6(IP_REASS_MAX_BYTES, IP_REASS_MAXAGE, wire::IPV6_HEADER_LEN) {
  lwip_init(*this);
}

Stack::~Stack() { release(); }

void Stack::release() {
  // tcp_ is still null when the constructor's lwip_init gets here.
  if (tcp_) tcp_reset_all(*tcp_);
  sys_timeouts_clear(timers);
  reass4.clear();
  reass6.clear();
  udp_reset(*this);
}

void lwip_init(Stack& s) {
  s.release();
  if (!s.tcp_) s.tcp_ = tcp_layer_new(s);
  ip_init(s);
  icmp_reset(s);
  s.udp_next_ephemeral = 0;
  s.alloc_failures_seen = pbuf_alloc_failures();

  netif& n = s.nif;
  // Wipes the owner's output functions too, so they must be installed again after a reset; the
  // stack pointer has to be set after this line.
  n = netif{};
  n.stack = &s;
  n.name[0] = 'l';
  n.name[1] = 'o';
  n.ip4 = ip_addr::v4(127, 0, 0, 1);
  n.netmask = ip_addr::v4(255, 0, 0, 0);
  n.gw = ip_addr::v4(127, 0, 0, 1);
  n.ip6[0] = ip_addr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  n.ip6_valid[0] = true;
  n.flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
  n.input = ip_input;
  n.output = drop_output;
  n.output_ip6 = drop_output;
  n.mtu = 1500;

  ip_set_transport_input(s, IP_PROTO_UDP, udp_input);
  ip_set_transport_input(s, IP_PROTO_ICMP, icmp_input);
  ip_set_transport_input(s, IP_PROTO_ICMP6, icmp6_input);
  tcp_layer_init(*s.tcp_);

  sys_cyclic_timeout(s.timers, IP_TMR_INTERVAL, ip4_reass_timer, &s);
  sys_cyclic_timeout(s.timers, IP_TMR_INTERVAL, ip6_reass_timer, &s);
}

void sys_check_timeouts(Stack& s) {
  // The counter is shared by the whole process, so each stack compares it with its own last
  // reading. Several failures get one answer: going from 3 to 7 frees once.
  const std::uint64_t failures = pbuf_alloc_failures();
  if (failures != s.alloc_failures_seen) {
    s.alloc_failures_seen = failures;
    tcp_free_one_ooseq(s.tcp());
  }
  sys_check_timeouts(s.timers);
}

}  // namespace corvane::stack
