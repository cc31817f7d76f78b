#!/usr/bin/env bash
# Fake DNS with the engine: dig's A query is answered by the daemon itself with an address of the
# fake range (the real DNS server sees nothing), curl by name reaches the real web server by that
# name (the access line shows the name), an address of the range that was never handed out is
# dialled by the host name the request carries, and without one the flow is closed, never sent
# to a placeholder.
source "$(dirname "$0")/lib.sh"
setup ondrix_fakedns
network_up
web_up
dns_up
engine_doc "$workdir/doc.json"
start_engine "$workdir/doc.json" -fakeDns -loglevel debug

out=$(in_ns dig +tries=1 +time=3 @"$dns_server" www.web.test A 2>&1) || fail "dig: $out"
fake=$(awk '$1 == "www.web.test." && $4 == "A" {print $5}' <<<"$out")
[[ "$fake" == 172.30.* ]] || fail "no fake address for www.web.test: $out"
grep -q "status: NOERROR" <<<"$out" || fail "dig status: $out"
echo "dig www.web.test: $fake"
grep -q "www.web.test" "$workdir/dnsmasq.log" && fail "the query reached the real DNS server"

# curl resolves the name itself (through the TUN, answered by fake DNS) and connects to the fake IP.
out=$(in_ns curl -sS --max-time 10 "http://www.web.test:8080/") || fail "curl by name: $out"
[[ "$out" == "hello from the network namespace" ]] || fail "curl by name got: $out"
grep -q "\[tcp\] \[curl\] tcp:www.web.test:8080" "$daemon_log" || fail "no access line with the name"
echo "curl by name: $out"

# An address of the range nobody was given: the request's Host names the destination.
out=$(in_ns curl -sS --max-time 10 -H "Host: www.web.test:8080" "http://172.30.9.9:8080/") ||
  fail "unmapped fake IP with a Host: $out"
[[ "$out" == "hello from the network namespace" ]] || fail "unmapped fake IP got: $out"
echo "unmapped fake IP, Host www.web.test: $out"

# No host name in the first bytes: closed, and said so.
reply=$(printf 'hello\n' | in_ns timeout 10 socat -t 4 - "TCP:172.30.9.10:8080" 2>&1) || true
[[ -z "$reply" ]] || fail "a flow without a host name got: $reply"
grep -q "fake IP 172.30.9.10:8080 has no domain" "$daemon_log" || fail "no line for the closed flow"
grep -q "1.2.3.4" "$daemon_log" && fail "the placeholder address was dialled"
echo "unmapped fake IP without a host name: closed"

# A datagram to an unmapped fake address is dropped, the daemon carries on.
in_ns bash -c 'echo hi >/dev/udp/172.30.9.11/9999' || true
out=$(in_ns dig +tries=1 +time=3 @"$dns_server" other.web.test A 2>&1) || fail "second dig: $out"
grep -q "172.30." <<<"$out" || fail "second name: $out"

stop_daemon INT
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
