#!/usr/bin/env bash
# Kernel-peer test of the engine's DNS client. One namespace with two dnsmasq servers on its
# loopback: A on 127.0.0.53 (answers kept 300 s; the namespace's resolv.conf names it, so it is
# also what the system resolver asks) and B on 127.0.0.54 (answers kept 1 s). Both answer .test
# names from their own hosts files and nothing else. The test binary runs inside the namespace.
set -euo pipefail
build=${CORVANE_BUILD_DIR:?}
peer=$build/e2e/dns_client/dns_client_peer_test
ns=cv-dnsc-$$
dir=$(mktemp -d)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns" "$dir"
}
trap cleanup EXIT

if [[ $(id -u) -ne 0 ]] || ! ip netns add "$ns" 2>/dev/null; then
  if [[ "${CORVANE_REQUIRE_ROOT:-0}" == 1 ]]; then echo "network namespaces need root"; exit 1; fi
  echo "skipped: network namespaces need root"; exit 77
fi
command -v dnsmasq >/dev/null || { echo "dnsmasq is missing (scripts/packages.d)"; exit 1; }
ip netns exec "$ns" ip link set lo up
mkdir -p "/etc/netns/$ns"
printf '127.0.0.1 localhost\n' >"/etc/netns/$ns/hosts"
printf 'nameserver 127.0.0.53\noptions timeout:2 attempts:1\n' >"/etc/netns/$ns/resolv.conf"

cat >"$dir/hosts.a" <<HOSTS
10.53.0.1 v4.test
2001:db8:53::1 v6.test
10.53.0.2 both.test
2001:db8:53::2 both.test
127.0.0.1 echo.test
192.0.2.80 far.test
10.53.0.9 chain.test
HOSTS
cat >"$dir/hosts.b" <<HOSTS
10.54.0.1 ttl.test
10.54.0.2 only.b.test
127.0.0.1 useip.test
HOSTS

start_dnsmasq() {  # name address ttl
  ip netns exec "$ns" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --addn-hosts="$dir/hosts.$1" --local=/test/ --listen-address="$2" --bind-interfaces --port=53 \
    --local-ttl="$3" --user=root --group=root --pid-file="$dir/$1.pid" --log-queries \
    --log-facility="$dir/$1.log" &
  pids+=($!)
}
start_dnsmasq a 127.0.0.53 300
start_dnsmasq b 127.0.0.54 1
for _ in $(seq 100); do
  if ip netns exec "$ns" dig +short +time=1 +tries=1 @127.0.0.53 v4.test | grep -q 10.53.0.1 &&
     ip netns exec "$ns" dig +short +time=1 +tries=1 @127.0.0.54 ttl.test | grep -q 10.54.0.1; then
    ready=1; break
  fi
  sleep 0.1
done
[[ -n "${ready:-}" ]] || { echo "dnsmasq did not come up"; cat "$dir"/*.log 2>/dev/null; exit 1; }

CV_DNS_A=127.0.0.53 CV_DNS_B=127.0.0.54 CV_HOSTS_B="$dir/hosts.b" CV_DNSMASQ_B_PID="${pids[1]}" \
  CV_DNS_B_LOG="$dir/b.log" ip netns exec "$ns" "$peer"
