#!/usr/bin/env bash
# The whole daemon through a Trellin server: our test server runs in the network namespace, the
# engine's "trellin" outbound (AES-128-GCM, its sockets marked, so they leave beside the TUN) is
# the default, and curl and an iperf3 UDP run from the application namespace reach the servers
# through the TUN, the engine and the Trellin server, whose log names every flow it carried.
source "$(dirname "$0")/../ondrix/lib.sh"
setup trellin_daemon
network_up
web_up

user=b831381d-6324-4d53-ad4f-8cda48b30811
server_log="$workdir/trellin.log"
ip netns exec "$netns" python3 "$(dirname "$0")/trellin_server.py" --user "$user:4" --listen 10.77.0.2:10086 \
  --log "$server_log" >"$workdir/trellin.out" 2>&1 &
daemons+=($!)
wait_port "$netns" 10.77.0.2 10086
# The readiness probe connected and sent nothing: the server logs that as an error, maybe only
# after a moment. Wait for its line before the log is emptied, so it cannot land in the test's part.
for _ in $(seq 50); do [[ -s "$server_log" ]] && break; sleep 0.1; done
: >"$server_log"

cat >"$workdir/doc.json" <<DOC
{
  "log": { "loglevel": "warning" },
  "outbounds": [
    {
      "protocol": "trellin", "tag": "via-trellin",
      "settings": {
        "vnext": [
          { "address": "10.77.0.2", "port": 10086,
            "users": [ { "id": "$user", "alterId": 4, "security": "aes-128-gcm" } ] }
        ]
      },
      "streamSettings": { "sockopt": { "mark": $mark } }
    }
  ]
}
DOC
start_engine "$workdir/doc.json"

out=$(in_ns curl -sS --max-time 10 "http://$web:8080/") || fail "curl through the Trellin server: $out"
[[ "$out" == "hello from the network namespace" ]] || fail "curl through the Trellin server got: $out"
in_ns curl -sS --max-time 30 -o "$workdir/got.bin" "http://$web:8080/big.bin" || fail "big download through Trellin"
cmp -s "$workdir/got.bin" "$workdir/site/big.bin" || fail "the 3 MB download through the Trellin server differs"
grep -q "\[tcp\] \[curl\] tcp:$web:8080" "$daemon_log" || fail "no access line for curl: $(cat "$daemon_log")"
# The server saw TCP flows to the web server, authenticated with an alternative ID, option 0x0D.
grep -q "\"primary\": false, \"option\": 13, \"security\": 3, \"command\": 1, \"target\": \[\"$web\", 8080\]" \
  "$server_log" || fail "the Trellin server did not carry curl's flows: $(cat "$server_log" "$workdir/trellin.out")"
! grep -q '"error"' "$server_log" || fail "the Trellin server reports an error: $(cat "$server_log")"
echo "curl through the TUN, the trellin outbound and the Trellin server: $out; 3 MB identical"

ip netns exec "$netns" iperf3 -s -B "$web" -p 5201 >"$workdir/iperf3-server.log" 2>&1 &
daemons+=($!)
wait_port "$netns" "$web" 5201
in_ns iperf3 -u -c "$web" -p 5201 -b 5M -t 2 -l 1200 -J >"$workdir/iperf3.json" ||
  fail "iperf3 UDP through Trellin: $(grep error "$workdir/iperf3.json"; cat "$server_log")"
figures=$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))["end"]["sum"]; print(s["packets"], s["lost_percent"])' "$workdir/iperf3.json") ||
  fail "iperf3 report: $(cat "$workdir/iperf3.json")"
read -r sent lost <<<"$figures"
echo "iperf3 UDP through the Trellin server: $sent datagrams, $lost% lost"
awk -v l="$lost" 'BEGIN { exit !(l < 20) }' || fail "iperf3 lost $lost% of its datagrams"
grep -q "\"command\": 2, \"target\": \[\"$web\", 5201\]" "$server_log" ||
  fail "the Trellin server carried no UDP flow: $(cat "$server_log")"

stop_daemon INT
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
