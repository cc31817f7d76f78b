#!/usr/bin/env bash
# Kernel-peer test of the engine's outbound side. Two namespaces joined by a veth pair: the
# client runs the engine (dispatch_peer_test), the server runs peers.py on IPv4 and IPv6. Names
# come from the client's own hosts file (/etc/netns/<ns>/hosts, which `ip netns exec` mounts).
# Black-holed addresses have a neighbour entry pointing at the server, which does not forward,
# so their packets vanish without an answer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${CORVANE_BUILD_DIR:?}
peer=$build/e2e/dispatch/dispatch_peer_test
client=cv-dc-$$
server=cv-ds-$$
veth_c=cvdc$$
veth_s=cvds$$
log=$(mktemp)

cleanup() {
  if [[ -n "${pid:-}" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  ip netns del "$client" 2>/dev/null || true
  ip netns del "$server" 2>/dev/null || true
  rm -rf "/etc/netns/$client" "$log"
}
trap cleanup EXIT

if [[ $(id -u) -ne 0 ]] || ! ip netns add "$client" 2>/dev/null; then
  if [[ "${CORVANE_REQUIRE_ROOT:-0}" == 1 ]]; then echo "network namespaces need root"; exit 1; fi
  echo "skipped: network namespaces need root"; exit 77
fi
ip netns add "$server"
ip link add "$veth_c" netns "$client" type veth peer name "$veth_s" netns "$server"
for ns in "$client" "$server"; do ip netns exec "$ns" ip link set lo up; done
ip netns exec "$client" ip addr add 10.201.0.1/24 dev "$veth_c"
ip netns exec "$client" ip addr add 10.201.0.11/24 dev "$veth_c"
ip netns exec "$client" ip -6 addr add 2001:db8:201::1/64 dev "$veth_c" nodad
ip netns exec "$server" ip addr add 10.201.0.2/24 dev "$veth_s"
ip netns exec "$server" ip -6 addr add 2001:db8:201::2/64 dev "$veth_s" nodad
ip netns exec "$server" sysctl -qw net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0
ip netns exec "$client" ip link set "$veth_c" up
ip netns exec "$server" ip link set "$veth_s" up
# A route for the redirect test's unused destination, so the dial reaches the override.
ip netns exec "$client" ip route add 192.0.2.0/24 via 10.201.0.2
mac=$(ip netns exec "$server" cat "/sys/class/net/$veth_s/address")
ip netns exec "$client" ip neigh add 10.201.0.99 lladdr "$mac" dev "$veth_c"
ip netns exec "$client" ip -6 neigh add 2001:db8:201::99 lladdr "$mac" dev "$veth_c"

mkdir -p "/etc/netns/$client"
cat >"/etc/netns/$client/hosts" <<HOSTS
127.0.0.1 localhost
10.201.0.2 echo.test
10.201.0.2 dual.test
2001:db8:201::2 dual.test
2001:db8:201::2 v6only.test
2001:db8:201::99 fallback.test
10.201.0.2 fallback.test
HOSTS

ip netns exec "$server" python3 "$here/peers.py" >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q ready "$log" && break; sleep 0.1; done
grep -q ready "$log" || { cat "$log"; exit 1; }

CV_SERVER4=10.201.0.2 CV_SERVER6=2001:db8:201::2 CV_BLACKHOLE4=10.201.0.99 CV_CLIENT_ALT4=10.201.0.11 \
  ip netns exec "$client" "$peer"
