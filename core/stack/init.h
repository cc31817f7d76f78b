// lwip_init: brings the stack to its initial state (safe to call again; tests do so to start
// from a clean stack, which frees every block, timer, reassembly queue and the interface).
//
// Creates the one interface ("lo", 127.0.0.1/8 with gateway 127.0.0.1, ::1, up with its link
// up, input ip_input, MTU 1500) as the only entry of netif_list, with output functions that
// drop packets until the owner installs its own; registers UDP, ICMP and ICMPv6 in the
// transport table; starts the IPv4 and IPv6 reassembly timers (1000 ms, first run one second
// after start). TCP adds its own initialisation (tcp_init) here.
#pragma once

namespace corvane::stack {

void lwip_init();

}  // namespace corvane::stack
