#!/usr/bin/env bash
# Pings to arbitrary routed addresses are answered by the daemon's stack: after the echo filter's
# delay by default (10 ms), later with a longer delay, and at once with -delayICMP 0. Timings are
# only checked against generous bounds; the measured figures are printed.
source "$(dirname "$0")/lib.sh"
setup ping

start_daemon -proxyType dnsfallback
grep -q "ICMP packets will be delayed for 10ms" "$daemon_log" || fail "no delay line"
route 198.51.100.0/24 203.0.113.0/24
ip -n "$ns" -6 address add fd00:cafe::2/64 dev "$tun"
ip -n "$ns" -6 route add 2001:db8::/64 dev "$tun"
default_ms=$(rtt_min 198.51.100.7 5)
rtt_min 203.0.113.200 3 >/dev/null
rtt_min 2001:db8::7 3 >/dev/null
echo "default delay: min rtt ${default_ms} ms"
at_least "$default_ms" 10 || fail "default delay answered after ${default_ms} ms, less than 10 ms"
stop_daemon INT
[[ $status -eq 0 ]] || fail "exit status $status after SIGINT"

start_daemon -proxyType dnsfallback -delayICMP 200
route 198.51.100.0/24
long_ms=$(rtt_min 198.51.100.8 3)
echo "200 ms delay: min rtt ${long_ms} ms"
at_least "$long_ms" 200 || fail "200 ms delay answered after ${long_ms} ms"
stop_daemon TERM

start_daemon -proxyType dnsfallback -delayICMP 0
grep -q "ICMP packets" "$daemon_log" && fail "an ICMP line without a filter"
route 198.51.100.0/24
none_ms=$(rtt_min 198.51.100.9 10)
echo "no delay: min rtt ${none_ms} ms"
at_least "$none_ms" 10 && fail "no delay, yet the fastest of 10 pings took ${none_ms} ms"
stop_daemon HUP
[[ $status -eq 0 ]] || fail "exit status $status after SIGHUP"
echo PASS
