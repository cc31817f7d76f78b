#!/usr/bin/env bash
# With -relayICMP a ping into the TUN is not answered by the stack but sent on through an ICMP
# socket of the host bound to -sendThrough; the host that owns the pinged address (a second
# namespace) answers, and its reply comes back to the pinging application through the TUN.
source "$(dirname "$0")/lib.sh"
setup relay
new_ns relaypeer
peer=$made_ns

ip link add "va$$" netns "$ns" type veth peer name "vb$$" netns "$peer"
ip -n "$ns" address add 10.77.0.1/24 dev "va$$"
ip -n "$peer" address add 10.77.0.2/24 dev "vb$$"
ip -n "$ns" link set "va$$" up
ip -n "$peer" link set "vb$$" up
# Applications reach 10.77.0.2 through the TUN; the relay's socket, bound to 10.77.0.1, reaches
# it over the link by a rule of its own, so relayed requests never loop back into the TUN.
ip -n "$ns" rule add from 10.77.0.1 lookup 100 pref 100
ip -n "$ns" route add 10.77.0.0/24 dev "va$$" src 10.77.0.1 table 100
ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range="0 2147483647"

# How many echo replies the peer has sent (OutEchoReps of its ICMP counters).
echo_replies() {
  ip netns exec "$peer" awk '/^Icmp:/ { if (++n == 1) { for (i = 2; i <= NF; i++) if ($i == "OutEchoReps") f = i } else print $f }' /proc/net/snmp
}

start_daemon -proxyType dnsfallback -relayICMP -sendThrough 10.77.0.1
grep -q "Relay ICMP packets." "$daemon_log" || fail "no relay line"
grep -q "ICMP packets will be delayed" "$daemon_log" && fail "the echo filter is on as well"
route 10.77.0.2/32 198.51.100.0/24

before=$(echo_replies)
ms=$(rtt_min 10.77.0.2 3)
after=$(echo_replies)
echo "relayed ping: min rtt ${ms} ms; the peer sent $((after - before)) echo replies"
((after - before >= 3)) || fail "the peer answered $((after - before)) of 3 relayed pings"

# No host owns 198.51.100.7: with the relay nobody answers, where the stack would.
out=$(ip netns exec "$ns" ping -n -c 2 -i 0.2 -W 1 198.51.100.7 2>&1) &&
  fail "an address nobody owns was answered: $out"

stop_daemon INT
[[ $status -eq 0 ]] || fail "exit status $status"

# The common default "1 0" refuses datagram ICMP sockets to every group, root's too: the relay
# falls back to raw sockets and says so once, instead of failing every ping.
ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range="1 0"
start_daemon -proxyType dnsfallback -relayICMP -sendThrough 10.77.0.1
grep -q "relaying ICMP through raw sockets" "$daemon_log" || fail "no raw-socket fallback line"
route 10.77.0.2/32
ms=$(rtt_min 10.77.0.2 3)
echo "relayed ping through raw sockets: min rtt ${ms} ms"
grep -q "Permission denied" "$daemon_log" && fail "relayed pings were refused"
stop_daemon INT
[[ $status -eq 0 ]] || fail "exit status $status"

# A send-through address of the TUN itself would send every relayed ping back into the TUN:
# start-up refuses it.
code=0
out=$(ip netns exec "$ns" timeout 10 "$bin" -tunName "cvs$$" -tunAddr 10.78.0.2 -tunGw 10.78.0.1 \
  -proxyType dnsfallback -relayICMP -sendThrough 10.78.0.2 2>&1) || code=$?
[[ $code -eq 1 ]] || fail "start-up with the TUN's own sendThrough ended with $code: $out"
grep -q "sendThrough 10.78.0.2 is an address of the TUN interface cvs$$" <<<"$out" ||
  fail "no clear refusal: $out"
echo PASS
