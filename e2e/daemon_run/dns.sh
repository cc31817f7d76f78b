#!/usr/bin/env bash
# With the DNS fallback handler every UDP query to port 53 of any routed address gets the
# truncated reply that sends resolvers over to TCP; `dig +ignore` shows it instead of retrying.
# The reply must be a well-formed message (no answer count without answers), and with no TCP
# handler the retry over TCP, like any TCP connection, is refused with a reset at once while the
# daemon runs on.
source "$(dirname "$0")/lib.sh"
setup dns

start_daemon -proxyType dnsfallback -loglevel debug
route 198.51.100.0/24 203.0.113.0/24

# ask SERVER: a plain `dig +ignore` (EDNS on, as dig sends by default) that must be answered.
ask() {
  local out
  out=$(ip netns exec "$ns" dig +ignore +tries=1 +time=3 "@$1" example.com A 2>&1) ||
    fail "dig @$1: $out"
  grep -Eq "^;; flags: qr tc( |;)" <<<"$out" || fail "no truncated reply from $1: $out"
  grep -q "status: NOERROR" <<<"$out" || fail "unexpected status from $1: $out"
  grep -q "QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1" <<<"$out" ||
    fail "unexpected sections from $1: $out"
  grep -qi "malformed\|WARNING: Message" <<<"$out" && fail "dig found the reply malformed: $out"
  grep -q "OPT PSEUDOSECTION" <<<"$out" || fail "the EDNS record was not read as such: $out"
  echo "reply from $1: $(grep '^;; flags' <<<"$out")"
}

for server in 198.51.100.53 203.0.113.1; do ask "$server"; done

# dig as users run it: it retries over TCP and must learn at once that nobody takes the TCP
# flow (a reset, not its 3 s time-out). dig then reports that no server could be reached.
out=$(ip netns exec "$ns" timeout 10 dig +tries=1 +time=3 @198.51.100.53 example.com A 2>&1) &&
  fail "the TCP retry was answered: $out"
grep -q "Truncated, retrying in TCP mode" <<<"$out" || fail "dig did not retry over TCP: $out"
grep -Eq "connection reset|connection refused" <<<"$out" || fail "the TCP retry was not refused: $out"
echo "dig without +ignore: $(grep -E 'reset|refused' <<<"$out" | head -1)"

# A plain TCP connection is refused the same way.
# curl reports a reset that comes with or right after the handshake as 7 (could not connect),
# 55 (the reset came while it sent its request) or 56 (receive failure); 28 would be its time-out.
code=0
out=$(ip netns exec "$ns" curl -sS --max-time 3 http://198.51.100.80/ 2>&1) || code=$?
[[ $code -eq 7 || $code -eq 55 || $code -eq 56 ]] || fail "TCP connection not refused (curl status $code): $out"
echo "curl: $out"

kill -0 "$daemon" 2>/dev/null || fail "the daemon ended after the TCP connections"
ask 198.51.100.53
grep -q "TCP connection refused with a reset" "$daemon_log" || fail "no debug line for the refusal"

stop_daemon INT
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
