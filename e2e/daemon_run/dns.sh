#!/usr/bin/env bash
# With the DNS fallback handler every UDP query to port 53 of any routed address gets the
# truncated reply that sends resolvers over to TCP; `dig +ignore` shows it instead of retrying.
source "$(dirname "$0")/lib.sh"
setup dns

start_daemon -proxyType dnsfallback
route 198.51.100.0/24 203.0.113.0/24
for server in 198.51.100.53 203.0.113.1; do
  out=$(ip netns exec "$ns" dig +ignore +tries=1 +time=3 "@$server" example.com A 2>&1) ||
    fail "dig @$server: $out"
  grep -Eq "^;; flags: qr tc( |;)" <<<"$out" || fail "no truncated reply from $server: $out"
  grep -q "status: NOERROR" <<<"$out" || fail "unexpected status from $server: $out"
  echo "reply from $server: $(grep '^;; flags' <<<"$out")"
done
stop_daemon INT
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
