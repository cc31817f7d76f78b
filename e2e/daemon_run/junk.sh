#!/usr/bin/env bash
# Malformed packets from the TUN (bad version nibbles, cut headers, absurd lengths) are dropped
# and counted, and the daemon keeps serving: a ping after the junk is still answered.
source "$(dirname "$0")/lib.sh"
setup junk

# Without a filter, so that every packet reaches the stack straight from the pump; then again with
# the echo filter, whose delayed packets the stack refuses later.
for delay in 0 10; do
  start_daemon -proxyType dnsfallback -delayICMP "$delay" -loglevel debug
  route 198.51.100.0/24
  rtt_min 198.51.100.7 1 >/dev/null
  for round in 1 2 3; do
    sent=$(ip netns exec "$ns" python3 "$here/junk_writer.py" "$tun")
    rtt_min 198.51.100.7 2 >/dev/null
  done
  # The kernel's own packets may be refused first, so which refusal the line names varies.
  grep -Eq "dropped a packet the stack refused: (unknown IP version|short IPv4 packet|short IPv6 packet|packet not handled) \([0-9]+ packets dropped\)" "$daemon_log" ||
    fail "delay $delay: no drop line"
  stop_daemon INT
  [[ $status -eq 0 ]] || fail "delay $delay: exit status $status"
  dropped=$(sed -n 's/.*stopping (\([0-9]*\) refused packets dropped).*/\1/p' "$daemon_log")
  # At least the five whose version or header the stack cannot read, in each of the three rounds.
  ((dropped >= 15)) || fail "delay $delay: only ${dropped:-no} refused packets counted"
  grep -q "copying data failed" "$daemon_log" && fail "delay $delay: the pump failed"
  echo "delay $delay: sent 3 x $sent junk packets, $dropped refused and counted, daemon kept serving"
done
echo PASS
