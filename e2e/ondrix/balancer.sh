#!/usr/bin/env bash
# A latency balancer against real TLS servers behind links of different delays. Two outbounds
# ("bal-fast", "bal-slow") send their flows to an `openssl s_server` each, in a namespace of its
# own behind a link that delays each direction (5 ms and 40 ms; vde wirefilter, as this kernel
# has no netem). The
# balancer probes both over TLS (server name probe.test, certificate from a CA made here and
# trusted through SSL_CERT_FILE) and must select the fast one; after the fast link's delay is
# raised to 150 ms it must switch after the next pass, while curl's flows routed to the balancer
# keep getting their pages from whichever server is selected. Prints the measured latencies
# beside the configured delays.
source "$(dirname "$0")/lib.sh"
setup ondrix_balancer

# Certificates: a CA, and a leaf for probe.test signed by it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$workdir/ca.key" -out "$workdir/ca.pem" -subj "/CN=corvane balancer test CA" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -CA "$workdir/ca.pem" -CAkey "$workdir/ca.key" -keyout "$workdir/probe.key" -out "$workdir/probe.pem" \
  -subj "/CN=probe.test" -addext "subjectAltName=DNS:probe.test" 2>/dev/null

# server_up NAME N DELAY_MS: a namespace with an s_server on 10.79.N.2:443, joined to $ns by a
# link that delays each direction by DELAY_MS. This kernel has no netem, so the link is two tap
# devices joined by vde_switch and wirefilter (whose management socket changes the delay later);
# sets $mgmt_NAME to that socket.
server_up() {
  local name=$1 n=$2 delay=$3
  new_ns "srv$n"
  local srv=$made_ns a="cvb$$x$n" b="cvb$$y$n" dir="$workdir/vde$n"
  ip -n "$ns" tuntap add mode tap name "$a"
  ip -n "$srv" tuntap add mode tap name "$b"
  ip -n "$ns" addr add "10.79.$n.1/30" dev "$a"
  ip -n "$srv" addr add "10.79.$n.2/30" dev "$b"
  ip -n "$ns" link set "$a" up
  ip -n "$srv" link set "$b" up
  ip netns exec "$ns" vde_switch --daemon --hub --tap "$a" --sock "$dir" --pidfile "$dir.switch.pid" \
    </dev/null >"$dir.switch.log" 2>&1
  wait_file "$dir.switch.pid"
  daemons+=("$(cat "$dir.switch.pid")")
  ip netns exec "$srv" wirefilter --daemon -v "$dir:tap://$b" -d "$delay" -M "$dir.mgmt" --pidfile "$dir.filter.pid" \
    </dev/null >"$dir.filter.log" 2>&1
  wait_file "$dir.filter.pid"
  daemons+=("$(cat "$dir.filter.pid")")
  ip netns exec "$srv" openssl s_server -accept "10.79.$n.2:443" -cert "$workdir/probe.pem" -key "$workdir/probe.key" \
    -www -quiet </dev/null >"$workdir/s_server.$n.log" 2>&1 &
  daemons+=($!)
  wait_port "$ns" "10.79.$n.2" 443
  printf -v "mgmt_$name" %s "$dir.mgmt"
}
wait_file() {
  local i
  for ((i = 0; i < 100; i++)); do [[ -s "$1" ]] && return 0; sleep 0.05; done
  fail "no $1"
}
# set_delay SOCKET MS: the wirefilter's delay, each direction.
set_delay() {
  python3 - "$1" "$2" <<'PY' || fail "could not change the delay"
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
time.sleep(0.2)
s.recv(4096)
s.sendall(f"delay {sys.argv[2]}\n".encode())
time.sleep(0.2)
reply = s.recv(4096).decode()
assert "1000 Success" in reply, reply
PY
}
server_up fast 1 5
server_up slow 2 40
echo "link round trips: fast $(rtt_min 10.79.1.2 3) ms, slow $(rtt_min 10.79.2.2 3) ms"

cat >"$workdir/doc.json" <<DOC
{
  "log": { "loglevel": "info" },
  "routing": {
    "domainStrategy": "AsIs",
    "balancers": [
      { "tag": "fastest", "selector": ["bal-"], "strategy": "latency", "totalMeasures": 2, "interval": 2,
        "delay": 1, "timeout": 3, "tolerance": 30, "probeTarget": "tls:probe.test:443",
        "probeContent": "GET / HTTP/1.0\r\n\r\n" }
    ],
    "rules": [
      { "type": "field", "domain": ["full:probe.test"], "balancerTag": "fastest" },
      { "type": "field", "ip": ["198.18.0.20/32"], "balancerTag": "fastest" }
    ]
  },
  "outbounds": [
    { "protocol": "freedom", "tag": "direct" },
    { "protocol": "freedom", "tag": "bal-fast", "settings": { "redirect": "10.79.1.2:443" } },
    { "protocol": "freedom", "tag": "bal-slow", "settings": { "redirect": "10.79.2.2:443" } }
  ]
}
DOC
export SSL_CERT_FILE="$workdir/ca.pem"
start_engine "$workdir/doc.json"

# fetch: one HTTPS request through the TUN to the balanced address; fails the test unless the
# page of an s_server comes back.
fetch() {
  local out
  out=$(in_ns curl -sS --max-time 10 --cacert "$workdir/ca.pem" --resolve probe.test:443:198.18.0.20 \
    https://probe.test/ 2>&1) || fail "flow through the balancer: $out"
  grep -q "Ciphers supported in s_server" <<<"$out" || fail "flow through the balancer got: $out"
}

# Before the first pass (4 s after the start) the picks are random, and the flows work.
for _ in 1 2 3; do fetch; done
echo "flows before the first pass: pages"

# wait_selected TAG SECONDS: until a pass selects TAG, making a flow every half second (passes
# only start while flows use the balancer); every flow must work.
wait_selected() {
  local i
  for ((i = 0; i < $2 * 2; i++)); do
    grep -q "selected outbound: $1," "$daemon_log" && return 0
    [[ $i -gt 0 && $3 == flows ]] && fetch
    sleep 0.5
  done
  fail "no pass selected $1 within $2 s"
}
wait_selected bal-fast 20 quiet
first=$(grep -m1 -o "selected outbound: [a-z-]*" "$daemon_log")
[[ "$first" == "selected outbound: bal-fast" ]] || fail "the first pass chose: $first"
echo "first pass: $(grep -m1 "selected outbound:" "$daemon_log" | sed 's/.*selected/selected/')"

# Slow the fast link down; the next pass (started by the next flow) must switch.
set_delay "$mgmt_fast" 150
echo "link round trip now: fast $(rtt_min 10.79.1.2 3) ms"
wait_selected bal-slow 30 flows
echo "after raising bal-fast to 150 ms: $(grep "selected outbound:" "$daemon_log" | tail -1 | sed 's/.*selected/selected/')"

# Flows now go to bal-slow: count them on the statistics page.
count_slow() {
  in_ns curl -sS --max-time 5 "http://127.0.0.1:6001/stats/session/json" | python3 -c '
import json, sys
page = json.load(sys.stdin)
done = [s for s in page["completedSessions"] or [] if s["processes"] and s["processes"][0] == "curl"]
print(sum(1 for s in done if s["outboundTag"] == "bal-slow"))'
}
before=$(count_slow)
for _ in 1 2 3; do fetch; done
sleep 0.5
after=$(count_slow)
[[ $((after - before)) -eq 3 ]] || fail "of 3 flows after the switch, $((after - before)) went to bal-slow"
echo "flows after the switch: 3 of 3 through bal-slow"

echo "measured latencies (one-way delays 5 ms and 40 ms, then 150 ms on bal-fast; a probe spans about four round trips: connect, TLS handshake, request, answer):"
grep -o "outbound: bal-[a-z]*, target: [^,]*, latency: [0-9.a-zµ]*" "$daemon_log" | sed 's/, target: [^,]*//' | sed 's/^/  /'
stop_daemon INT
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
