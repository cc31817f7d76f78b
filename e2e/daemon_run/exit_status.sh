#!/usr/bin/env bash
# The failures of a starting or running daemon, each with its message and exit status. (The
# command line's own failures, the version line and the log level are tested in cmd/corvane.)
source "$(dirname "$0")/lib.sh"
setup exitstatus

# expect STATUS TEXT ARGS...: runs the daemon in $ns to its end and checks both.
expect() {
  local want=$1 text=$2
  shift 2
  daemon_log="$workdir/expect.log"
  local got=0
  timeout 20 ip netns exec "$ns" "$bin" "$@" >"$daemon_log" 2>&1 || got=$?
  [[ $got -eq $want ]] || fail "corvane $*: exit status $got, not $want"
  grep -qF -- "$text" "$daemon_log" || fail "corvane $*: no \"$text\""
  echo "corvane $*: status $got, $(tail -n 1 "$daemon_log" | cut -d' ' -f3-)"
}

expect 1 "failed to open tun device: invalid IP address" -tunName "$tun" -tunAddr bogus -proxyType dnsfallback
expect 1 "failed to open tun device: interface name too long" -tunName corvane-name-too-long -proxyType dnsfallback
expect 1 "unsupported proxy type" -tunName "$tun"
expect 1 "unsupported proxy type" -tunName "$tun" -proxyType nonesuch -loglevel none

# The name is taken by a running daemon.
start_daemon -proxyType dnsfallback
first_log=$daemon_log
expect 1 "failed to open tun device: ioctl TUNSETIFF: Device or resource busy" -tunName "$tun" -proxyType dnsfallback
daemon_log=$first_log

# The device goes away under a running daemon: the pump's read fails, and that is fatal.
ip -n "$ns" link del "$tun"
status=0
timeout 10 tail --pid="$daemon" -f /dev/null || fail "the daemon outlived its device"
wait "$daemon" || status=$?
[[ $status -eq 1 ]] || fail "pump failure: exit status $status, not 1"
grep -q "copying data failed: read: " "$daemon_log" || fail "pump failure: no \"copying data failed\""
echo "device deleted: status 1, $(grep -o 'copying data failed: .*' "$daemon_log")"
echo PASS
