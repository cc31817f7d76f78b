# Shared by the kernel-peer tests of the engine: the daemon runs in the test's namespace $ns with
# the applications, and a "network" namespace $netns (joined by a veth) holds the real servers.
# The servers answer on 198.18.0.0/24, which $ns routes into the TUN, so every connection to them
# goes through the daemon; the daemon's own sockets carry the mark $mark (the outbounds'
# "sockopt": {"mark": ...}) and policy routing sends those out through the veth instead.
source "$(dirname "${BASH_SOURCE[0]}")/../daemon_run/lib.sh"
ondrix_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
real_bin=$bin

mark=119
web=198.18.0.10      # python3 http.server on port 8080
dns_server=198.18.0.53  # dnsmasq on port 53
fake_range=172.30.0.0/19  # holds the fake DNS module's default range

# network_up: the network namespace, its servers' addresses and the policy routing in $ns.
network_up() {
  new_ns net
  netns=$made_ns
  local a="cvv$$a" b="cvv$$b"
  ip -n "$ns" link add "$a" type veth peer name "$b" netns "$netns"
  ip -n "$ns" addr add 10.77.0.1/30 dev "$a"
  ip -n "$ns" link set "$a" up
  ip -n "$netns" addr add 10.77.0.2/30 dev "$b"
  ip -n "$netns" link set "$b" up
  ip -n "$netns" addr add "$web/32" dev lo
  ip -n "$netns" addr add "$dns_server/32" dev lo
  ip -n "$netns" route add default via 10.77.0.1
  ip -n "$ns" rule add fwmark "$mark" lookup 77 pref 100
  ip -n "$ns" route add default via 10.77.0.2 table 77
  # Replies to the daemon arrive on the veth from addresses $ns routes into the TUN.
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 "net.ipv4.conf.$a.rp_filter=0"
}

# web_up: a python3 http.server in $netns on $web:8080 serving $workdir/site.
web_up() {
  mkdir -p "$workdir/site"
  echo "hello from the network namespace" >"$workdir/site/index.html"
  head -c 3000000 /dev/urandom >"$workdir/site/big.bin"
  ip netns exec "$netns" python3 -m http.server --bind "$web" --directory "$workdir/site" 8080 \
    >"$workdir/http.log" 2>&1 &
  daemons+=($!)
  wait_port "$netns" "$web" 8080
}

# dns_up: dnsmasq in $netns on $dns_server:53 (through the TUN) and 10.77.0.2:53 (the daemon's
# own resolver, beside the TUN) answering every name under "web.test" with $web.
dns_up() {
  ip netns exec "$netns" dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces \
    --listen-address="$dns_server" --listen-address=10.77.0.2 --address="/web.test/$web" \
    --pid-file= --user=root \
    >"$workdir/dnsmasq.log" 2>&1 &
  daemons+=($!)
  wait_port "$netns" "$dns_server" 53
}

# wait_port NS ADDRESS PORT: until something listens there (TCP).
wait_port() {
  local i
  for ((i = 0; i < 100; i++)); do
    ip netns exec "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "nothing listens on $2:$3 in $1"
}

# engine_doc FILE [EXTRA_RULES_JSON]: a configuration document with a marked "direct" freedom
# outbound (the default) and a "block" blackhole outbound; the rules go first.
engine_doc() {
  cat >"$1" <<DOC
{
  "log": { "loglevel": "warning" },
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [ ${2:-} ]
  },
  "outbounds": [
    { "protocol": "freedom", "tag": "direct", "streamSettings": { "sockopt": { "mark": $mark } } },
    { "protocol": "blackhole", "tag": "block" }
  ]
}
DOC
}

# start_engine DOC ARGS...: the daemon with the engine, resolving names through 10.77.0.2
# (beside its TUN), then the routes into its TUN.
start_engine() {
  local doc=$1
  shift
  echo "nameserver 10.77.0.2" >"$workdir/daemon-resolv.conf"
  printf '#!/bin/sh\nexec bash %q %q %q "$@"\n' "$ondrix_dir/with_resolver.sh" "$workdir/daemon-resolv.conf" \
    "$real_bin" >"$workdir/corvane"
  chmod +x "$workdir/corvane"
  bin="$workdir/corvane" start_daemon -proxyType ondrix -oconfig "$doc" "$@"
  route "198.18.0.0/24" "$fake_range"
}

# in_ns COMMAND...: runs the command in $ns, where the applications live; their names are
# resolved by asking $dns_server, through the TUN.
in_ns() {
  [[ -f "$workdir/app-resolv.conf" ]] || echo "nameserver $dns_server" >"$workdir/app-resolv.conf"
  ip netns exec "$ns" bash "$ondrix_dir/with_resolver.sh" "$workdir/app-resolv.conf" "$@"
}
