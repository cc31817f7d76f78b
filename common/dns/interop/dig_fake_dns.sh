#!/usr/bin/env bash
# Fake DNS answers read by a real resolver client: dig (Debian dnsutils) asks a fake DNS server
# on the loopback of a network namespace of this test's own; nothing leaves the namespace.
set -euo pipefail
tool=$1
ns="dnsdig_$$"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" "$tool" serve 5353 > "/tmp/$ns.out" &
server_pid=$!
for _ in $(seq 50); do grep -q serving "/tmp/$ns.out" 2>/dev/null && break; sleep 0.1; done
rm -f "/tmp/$ns.out"

ask() { ip netns exec "$ns" dig -p 5353 +tries=1 +time=2 +noedns @127.0.0.1 "$@"; }

out=$(ask WwW.Example.COM A) || fail "dig A: $out"
grep -q "status: NOERROR" <<<"$out" || fail "status: $out"
grep -Eq "^;; flags: qr rd;" <<<"$out" || fail "flags: $out"
grep -Eq "^WwW\.Example\.COM\.[[:space:]]+1[[:space:]]+IN[[:space:]]+A[[:space:]]+172\.30\.0\.0$" <<<"$out" ||
  fail "answer A: $out"

out=$(ask v6.example AAAA) || fail "dig AAAA: $out"
grep -Eq "^v6\.example\.[[:space:]]+1[[:space:]]+IN[[:space:]]+AAAA[[:space:]]+::ffff:172\.30\.0\.1$" <<<"$out" ||
  fail "answer AAAA: $out"

# With EDNS in the query the answer carries no OPT record, which dig accepts as it is.
out=$(ip netns exec "$ns" dig -p 5353 +tries=1 +time=2 @127.0.0.1 next.example A) || fail "dig EDNS: $out"
grep -Eq "IN[[:space:]]+A[[:space:]]+172\.30\.0\.2$" <<<"$out" || fail "answer with EDNS: $out"

# A query fake DNS refuses gets no answer at all: dig times out.
if out=$(ask example.com MX); then fail "MX answered: $out"; fi
grep -q "timed out\|no servers could be reached" <<<"$out" || fail "MX: $out"
echo PASS
