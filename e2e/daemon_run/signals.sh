#!/usr/bin/env bash
# SIGINT, SIGTERM and SIGHUP each end a running daemon in order: status 0, and with fake DNS and a
# cache directory the mapping file is written on the way out.
source "$(dirname "$0")/lib.sh"
setup signals

for sig in INT TERM HUP; do
  cache="$workdir/cache-$sig"
  mkdir "$cache"
  start_daemon -proxyType dnsfallback -delayICMP 0 -fakeDns -fakeDnsCacheDir "$cache"
  route 198.51.100.0/24
  rtt_min 198.51.100.1 1 >/dev/null
  stop_daemon "$sig"
  [[ $status -eq 0 ]] || fail "SIG$sig: exit status $status"
  [[ -f "$cache/fakedns.cache" ]] || fail "SIG$sig: no fakedns.cache written"
  grep -q "Saving Fake DNS records to cache..." "$daemon_log" || fail "SIG$sig: no saving line"
  grep -q "Error stopping Fake DNS" "$daemon_log" && fail "SIG$sig: the save failed"
  echo "SIG$sig: status 0, fakedns.cache written"
done

# A cache directory that has gone away by the time of the signal: the failure is logged and the
# daemon still ends with status 0.
cache="$workdir/cache-gone"
mkdir "$cache"
start_daemon -proxyType dnsfallback -fakeDns -fakeDnsCacheDir "$cache"
rmdir "$cache"
stop_daemon TERM
[[ $status -eq 0 ]] || fail "failed save: exit status $status"
grep -q "Error stopping Fake DNS: " "$daemon_log" || fail "failed save not reported"
echo PASS
