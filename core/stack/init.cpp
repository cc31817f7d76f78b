/*
 * Clears what an earlier run left behind, then builds the single interface, registers the
 * transport handlers and starts the two reassembly timers. Clearing comes first so that a repeated
 * call does not stack new timers on old ones.
 */
#include "core/stack/init.h"

#include "core/stack/icmp.h"
#include "core/stack/ip.h"
#include "core/stack/ipv4/ip4.h"
#include "core/stack/ipv6/ip6.h"
#include "core/stack/netif.h"
#include "core/stack/tcp/tcp.h"
#include "core/stack/timeouts.h"
#include "core/stack/udp.h"

namespace corvane::stack {

namespace {

// Until the owner installs its output functions the interface has nowhere to send.
err_t drop_output(netif*, pbuf*, const ip_addr*) { return ERR_OK; }

bool ip4_reass_timer(void*) {
  ip4_reass_tmr();
  return true;
}

bool ip6_reass_timer(void*) {
  ip6_reass_tmr();
  return true;
}

}  // namespace

void lwip_init() {
  sys_timeouts_clear();
  ip4_reass_reset();
  ip6_reass_reset();
  udp_reset();
  ip_init();
  icmp_reset();
  // Does nothing when netif_list is null; otherwise the old interface is freed, and a netif
  // pointer kept from before the call dangles.
  delete netif_list;

  auto* n = new netif;
  n->name[0] = 'l';
  n->name[1] = 'o';
  n->ip4 = ip_addr::v4(127, 0, 0, 1);
  n->netmask = ip_addr::v4(255, 0, 0, 0);
  n->gw = ip_addr::v4(127, 0, 0, 1);
  n->ip6[0] = ip_addr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  n->ip6_valid[0] = true;
  n->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
  n->input = ip_input;
  // drop_output returns ERR_OK, so packets sent before the owner installs its functions vanish
  // without an error.
  n->output = drop_output;
  n->output_ip6 = drop_output;
  n->mtu = 1500;
  netif_list = n;

  ip_set_transport_input(IP_PROTO_UDP, udp_input);
  ip_set_transport_input(IP_PROTO_ICMP, icmp_input);
  ip_set_transport_input(IP_PROTO_ICMP6, icmp6_input);
  tcp_init();

  sys_cyclic_timeout(IP_TMR_INTERVAL, ip4_reass_timer, nullptr);
  sys_cyclic_timeout(IP_TMR_INTERVAL, ip6_reass_timer, nullptr);
}

}  // namespace corvane::stack
