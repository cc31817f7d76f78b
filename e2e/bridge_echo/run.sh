#!/usr/bin/env bash
# Kernel-peer test of the bridge: the Linux kernel in a private network namespace talks through
# a TUN device to the userspace stack, whose bridge echoes every TCP and UDP flow.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${CORVANE_BUILD_DIR:?}
peer=$build/e2e/bridge_echo/bridge_echo_peer
ns=bridge_echo_$$
dev=tbr$$
log=$(mktemp)

cleanup() {
  if [[ -n "${pid:-}" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT

ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" "$peer" "$dev" 10.99.0.1 >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q ready "$log" && break; sleep 0.1; done
grep -q ready "$log" || { cat "$log"; exit 1; }
ip netns exec "$ns" ip link set "$dev" up
ip netns exec "$ns" ip route add 198.18.0.0/15 dev "$dev"

status=0
ip netns exec "$ns" python3 "$here/echo_clients.py" || status=$?
# Peers that announce a small MSS: the stack's segment limit binds before its byte limit.
for mss in 88 536; do
  ip netns exec "$ns" env TCP_FLOWS=20 UDP_FLOWS=0 TCP_MSS=$mss python3 "$here/echo_clients.py" || status=$?
done
if ! kill -0 "$pid" 2>/dev/null; then echo "bridge_echo_peer died"; status=1; fi
# Sanitizer builds report on standard error while the peer runs.
if grep -qE "ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error" "$log"; then
  echo "sanitizer report from bridge_echo_peer"; status=1
fi
cat "$log"
exit $status
