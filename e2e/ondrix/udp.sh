#!/usr/bin/env bash
# UDP through the engine (fake DNS off): dig as users run it asks the real DNS server in the
# network namespace through the daemon and gets its answer; an iperf3 UDP run gets its datagrams
# across; the access line names dig and the server. With -dnsFallback as well, UDP queries get the
# fallback's truncated reply while TCP still goes through the engine.
source "$(dirname "$0")/lib.sh"
setup ondrix_udp
network_up
web_up
dns_up
engine_doc "$workdir/doc.json"
start_engine "$workdir/doc.json"

out=$(in_ns dig +tries=1 +time=3 @"$dns_server" www.web.test A 2>&1) || fail "dig: $out"
grep -Eq "^www\.web\.test\.\s+[0-9]+\s+IN\s+A\s+$web" <<<"$out" || fail "dig answer: $out"
echo "dig through the engine: $(grep -E '^www\.web\.test\.' <<<"$out")"
grep -q "\[udp\] \[dig\] udp:$dns_server:53" "$daemon_log" || fail "no access line naming dig"

ip netns exec "$netns" iperf3 -s -B "$web" -p 5201 >"$workdir/iperf3-server.log" 2>&1 &
daemons+=($!)
wait_port "$netns" "$web" 5201
in_ns iperf3 -u -c "$web" -p 5201 -b 20M -t 2 -l 1200 -J >"$workdir/iperf3.json" ||
  fail "iperf3 UDP run: $(tail -5 "$workdir/iperf3.json")"
figures=$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))["end"]["sum"]; print(s["packets"], s["lost_percent"])' "$workdir/iperf3.json") ||
  fail "iperf3 report: $(cat "$workdir/iperf3.json")"
read -r sent lost <<<"$figures"
echo "iperf3 UDP: $sent datagrams, $lost% lost"
awk -v l="$lost" 'BEGIN { exit !(l < 20) }' || fail "iperf3 lost $lost% of its datagrams"
stop_daemon INT
[[ $status -eq 0 ]] || fail "exit status $status"

# -dnsFallback beside the engine: UDP to the fallback, TCP to the engine.
start_engine "$workdir/doc.json" -dnsFallback
out=$(in_ns dig +ignore +tries=1 +time=3 @"$dns_server" www.web.test A 2>&1) || fail "dig +ignore: $out"
grep -Eq "^;; flags: qr tc" <<<"$out" || fail "no truncated reply with -dnsFallback: $out"
out=$(in_ns dig +tcp +tries=1 +time=3 @"$dns_server" www.web.test A 2>&1) || fail "dig +tcp: $out"
grep -Eq "^www\.web\.test\.\s+[0-9]+\s+IN\s+A\s+$web" <<<"$out" || fail "dig over TCP through the engine: $out"
echo "-dnsFallback: UDP truncated, TCP answered through the engine"
stop_daemon INT
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
