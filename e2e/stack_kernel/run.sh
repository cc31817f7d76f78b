#!/usr/bin/env bash
# Kernel-peer test of the userspace stack: the kernel pings arbitrary addresses routed into a
# TUN served by the stack, and a real UDP client gets its datagrams echoed by the stack's UDP
# block, including 3000-byte ones that travel fragmented both ways, over IPv4 and IPv6. The
# kernel drops packets with bad checksums, so every answer also proves our checksums.
set -euo pipefail
build=${CORVANE_BUILD_DIR:?}
here=$(cd "$(dirname "$0")" && pwd)
peer=$build/e2e/stack_kernel/stack_kernel_peer
ns=stack_kernel_$$
tun=stk$$
tun=${tun:0:15}
log=$(mktemp)
pid=""

cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT

ip netns add "$ns"
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
# Not through in_ns: a function sent to the background runs in a subshell, and $! would be that
# subshell instead of the peer, which cleanup must stop.
ip netns exec "$ns" "$peer" "$tun" 10.255.0.2 10.255.0.1 255.255.255.0 >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q ready "$log" && break; sleep 0.05; done
grep -q ready "$log" || { cat "$log"; echo "stack peer did not start"; exit 1; }

in_ns ip -6 addr add fd00::2/64 dev "$tun" nodad
in_ns ip route add 198.18.0.0/15 dev "$tun"
in_ns ip route add 203.0.113.0/24 dev "$tun"
in_ns ip -6 route add fd99::/64 dev "$tun"

fail=0
check() {
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "ok   $what"; else echo "FAIL $what"; fail=1; fi
}
check "ping 198.18.7.9" in_ns ping -n -c 2 -i 0.2 -W 2 198.18.7.9
check "ping 203.0.113.77" in_ns ping -n -c 2 -i 0.2 -W 2 203.0.113.77
check "ping 10.255.0.1 (the peer address)" in_ns ping -n -c 1 -W 2 10.255.0.1
check "ping -6 fd99::1234" in_ns ping -6 -n -c 2 -i 0.2 -W 2 fd99::1234
check "ping -6 fd99::beef:1" in_ns ping -6 -n -c 1 -W 2 fd99::beef:1
check "ping 3000-byte packets, fragmented both ways" in_ns ping -n -c 2 -i 0.2 -W 2 -s 2972 198.18.3.3
check "ping -6 3000-byte packets, fragmented both ways" in_ns ping -6 -n -c 2 -i 0.2 -W 2 -s 2952 fd99::3
check "UDP echo IPv4 (1..3000 bytes)" in_ns /usr/bin/python3 "$here/udp_echo_client.py" 198.18.1.1 7
check "UDP echo IPv4 other address/port" in_ns /usr/bin/python3 "$here/udp_echo_client.py" 203.0.113.9 53
check "UDP echo IPv6 (1..3000 bytes)" in_ns /usr/bin/python3 "$here/udp_echo_client.py" fd99::7 7

if ! kill -0 "$pid" 2>/dev/null; then echo "FAIL stack peer died"; cat "$log"; fail=1; fi
if [[ $fail -ne 0 ]]; then cat "$log"; fi
exit $fail
