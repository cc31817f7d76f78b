#!/usr/bin/env bash
# Routing rules of the configuration document against real clients: by domain (through fake DNS),
# by IP, by port and by application name (wget blocked, curl not); blocked flows reach the
# blackhole outbound, the others the web server. The statistics page lists an open flow with its
# program and outbound, and a finished blocked one; the access lines name every flow.
source "$(dirname "$0")/lib.sh"
setup ondrix_routing
network_up
web_up
dns_up
rules='{ "type": "field", "domain": ["domain:blocked.test"], "outboundTag": "block" },
  { "type": "field", "ip": ["198.18.0.11/32"], "outboundTag": "block" },
  { "type": "field", "port": "8081", "outboundTag": "block" },
  { "type": "field", "app": ["wget"], "outboundTag": "block" }'
engine_doc "$workdir/doc.json" "$rules"
ip -n "$netns" addr add 198.18.0.11/32 dev lo
start_engine "$workdir/doc.json" -fakeDns

# expect_blocked WHAT CURL_ARGS...: curl gets no page (the blackhole closes the flow).
expect_blocked() {
  local what=$1 out
  shift
  if out=$(in_ns curl -sS --max-time 5 "$@" 2>&1); then fail "$what was not blocked: $out"; fi
  grep -q "hello" <<<"$out" && fail "$what reached the server: $out"
  echo "$what: blocked ($(tail -1 <<<"$out"))"
}
expect_page() {
  local what=$1 out
  shift
  out=$(in_ns curl -sS --max-time 10 "$@" 2>&1) || fail "$what: $out"
  [[ "$out" == "hello from the network namespace" ]] || fail "$what got: $out"
  echo "$what: page"
}

expect_page "www.web.test by name" "http://www.web.test:8080/"
expect_blocked "www.blocked.test by name" "http://www.blocked.test:8080/"
expect_blocked "198.18.0.11 by IP" "http://198.18.0.11:8080/"
ip netns exec "$netns" python3 -m http.server --bind "$web" --directory "$workdir/site" 8081 \
  >"$workdir/http8081.log" 2>&1 &
daemons+=($!)
wait_port "$netns" "$web" 8081
expect_blocked "port 8081" "http://$web:8081/"
expect_page "port 8080" "http://$web:8080/"

if out=$(in_ns wget -q -O - --timeout=5 --tries=1 "http://$web:8080/" 2>&1); then fail "wget was not blocked: $out"; fi
echo "wget: blocked"
grep -q "\[tcp\] \[wget\] tcp:$web:8080" "$daemon_log" || fail "no access line naming wget"

# The statistics page while a flow is open: one session of socat (its request still to come).
sleep 6 | in_ns socat -t 1 - "TCP:$web:8080" >/dev/null &
held=$!
sleep 1.5
page=$(in_ns curl -sS --max-time 5 "http://127.0.0.1:6001/stats/session/json") || fail "statistics page: $page"
python3 - "$page" "$web" <<'PY' || fail "statistics page: $page"
import json, sys
page = json.loads(sys.argv[1])
active = page["activeSessions"] or []
hits = [s for s in active if s["processes"] and s["processes"][0] == "socat" and s["remoteAddr"] == sys.argv[2] + ":8080"]
assert hits, active
assert hits[0]["network"] == "tcp" and hits[0]["outboundTag"] == "direct", hits
done = [s for s in page["completedSessions"] or [] if s["processes"] and s["processes"][0] == "wget"]
assert done and done[0]["outboundTag"] == "block", page["completedSessions"]
print("statistics page: open socat session to", hits[0]["remoteAddr"], "via", hits[0]["outboundTag"],
      "; completed wget session via", done[0]["outboundTag"])
PY
wait "$held" || true
stop_daemon INT
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
