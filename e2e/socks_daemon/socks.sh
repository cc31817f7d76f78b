#!/usr/bin/env bash
# The whole daemon through a real SOCKS 5 server: dante runs in the network namespace, the
# engine's "socks" outbound (its sockets marked, so they leave beside the TUN) is the default,
# and curl and an iperf3 UDP run from the application namespace reach the servers through the
# TUN, the engine, dante's CONNECT and dante's UDP relay. Dante's own log must show both.
source "$(dirname "$0")/../ondrix/lib.sh"
setup socks_daemon
network_up
web_up

cat >"$workdir/danted.conf" <<CONF
logoutput: $workdir/danted.log
internal: 10.77.0.2 port = 1080
external: 10.77.0.2
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 10.77.0.0/30 to: 0.0.0.0/0 }
socks pass {
  from: 10.77.0.0/30 to: 0.0.0.0/0
  command: connect udpassociate udpreply
  log: connect disconnect
}
# Replies to UDP associations come from the servers, towards the daemon.
socks pass {
  from: 0.0.0.0/0 to: 10.77.0.0/30
  command: udpreply
  log: connect disconnect
}
CONF
ip netns exec "$netns" danted -f "$workdir/danted.conf" -p "$workdir/danted.pid" -N 1 >"$workdir/danted.out" 2>&1 &
daemons+=($!)
danted_up() { ip netns exec "$netns" bash -c "exec 3<>/dev/tcp/10.77.0.2/1080" 2>/dev/null; }
for ((i = 0; i < 100; i++)); do danted_up && break; sleep 0.1; done
danted_up || fail "dante did not start: $(cat "$workdir/danted.out" "$workdir/danted.log" 2>/dev/null)"

cat >"$workdir/doc.json" <<DOC
{
  "log": { "loglevel": "warning" },
  "outbounds": [
    {
      "protocol": "socks", "tag": "via-dante",
      "settings": { "servers": [ { "address": "10.77.0.2", "port": 1080 } ] },
      "streamSettings": { "sockopt": { "mark": $mark } }
    }
  ]
}
DOC
start_engine "$workdir/doc.json"

out=$(in_ns curl -sS --max-time 10 "http://$web:8080/") || fail "curl through dante: $out"
[[ "$out" == "hello from the network namespace" ]] || fail "curl through dante got: $out"
in_ns curl -sS --max-time 20 -o "$workdir/got.bin" "http://$web:8080/big.bin" || fail "big download through dante"
cmp -s "$workdir/got.bin" "$workdir/site/big.bin" || fail "the 3 MB download through dante differs"
grep -q "\[via-dante\] \[tcp\] \[curl\] tcp:$web:8080" "$daemon_log" ||
  grep -q "\[tcp\] \[curl\] tcp:$web:8080" "$daemon_log" || fail "no access line for curl"
grep -q "$web.8080" "$workdir/danted.log" || fail "dante did not carry the connection: $(cat "$workdir/danted.log")"
echo "curl through the TUN, the socks outbound and dante: $out; 3 MB identical"

ip netns exec "$netns" iperf3 -s -B "$web" -p 5201 >"$workdir/iperf3-server.log" 2>&1 &
daemons+=($!)
wait_port "$netns" "$web" 5201
in_ns iperf3 -u -c "$web" -p 5201 -b 10M -t 2 -l 1200 -J >"$workdir/iperf3.json" ||
  fail "iperf3 UDP through dante: $(grep error "$workdir/iperf3.json"; cat "$workdir/danted.log")"
figures=$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))["end"]["sum"]; print(s["packets"], s["lost_percent"])' "$workdir/iperf3.json") ||
  fail "iperf3 report: $(cat "$workdir/iperf3.json")"
read -r sent lost <<<"$figures"
echo "iperf3 UDP through dante's relay: $sent datagrams, $lost% lost"
awk -v l="$lost" 'BEGIN { exit !(l < 20) }' || fail "iperf3 lost $lost% of its datagrams"
grep -qi "udpassociate\|udpreply" "$workdir/danted.log" || fail "dante relayed no UDP: $(cat "$workdir/danted.log")"

stop_daemon INT
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
