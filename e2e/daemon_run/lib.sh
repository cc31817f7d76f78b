# Shared by the daemon's kernel-peer tests: a private network namespace per test, the daemon
# started inside it on a TUN of its own, and a clean-up that removes everything the test made,
# whatever way the test ends. Source it, then call `setup NAME`.
set -euo pipefail

bin=${CORVANE_BINARY:-${CORVANE_BUILD_DIR:?}/cmd/corvane/corvane}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

namespaces=()
daemons=()
workdir=""

cleanup() {
  local pid ns
  for pid in "${daemons[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  [[ -n "$workdir" ]] && rm -rf "$workdir"
  return 0
}
trap cleanup EXIT
# Interrupted or killed: leave through the exit trap as well.
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAIL: $*" >&2
  if [[ -n "${daemon_log:-}" && -f "$daemon_log" ]]; then
    echo "--- daemon log" >&2
    cat "$daemon_log" >&2
  fi
  exit 1
}

# setup NAME: a work directory and the test's namespace $ns (loopback up). Names carry the PID,
# so tests running side by side never meet.
setup() {
  [[ -x "$bin" ]] || fail "no daemon binary at $bin"
  workdir=$(mktemp -d "/tmp/corvane_$1_XXXXXX")
  new_ns "$1"
  ns=$made_ns
  tun="cvt$$"
}

# new_ns NAME: makes a namespace that cleanup removes and sets $made_ns to its name. It runs in
# this shell, not in a command substitution, so cleanup's list really holds the namespace.
new_ns() {
  made_ns="cv-$1-$$-${#namespaces[@]}"
  ip netns add "$made_ns"
  namespaces+=("$made_ns")
  ip -n "$made_ns" link set lo up
}

# start_daemon ARGS...: starts the daemon in $ns on TUN $tun and waits for "Running corvane".
# Sets $daemon (its PID) and $daemon_log.
start_daemon() {
  daemon_log="$workdir/daemon.${#daemons[@]}.log"
  ip netns exec "$ns" "$bin" -tunName "$tun" "$@" >"$daemon_log" 2>&1 &
  daemon=$!
  daemons+=("$daemon")
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q "Running corvane" "$daemon_log" && return 0
    kill -0 "$daemon" 2>/dev/null || fail "the daemon ended during start-up"
    sleep 0.05
  done
  fail "the daemon did not start within 10 s"
}

# stop_daemon SIGNAL: sends the signal and sets $status to the daemon's exit status.
stop_daemon() {
  kill -"$1" "$daemon"
  status=0
  wait "$daemon" || status=$?
}

# route PREFIX...: routes each prefix into the daemon's TUN.
route() {
  local p
  for p in "$@"; do ip -n "$ns" route add "$p" dev "$tun"; done
}

# rtt_min ADDRESS COUNT [PING ARGS]: pings from $ns, fails unless every ping is answered, prints
# the smallest round-trip time in milliseconds.
rtt_min() {
  local addr=$1 count=$2
  shift 2
  local out
  out=$(ip netns exec "$ns" ping -n -c "$count" -i 0.2 -W 2 "$@" "$addr" 2>&1) ||
    fail "ping $addr: $out"
  grep -q " $count received" <<<"$out" || fail "ping $addr lost replies: $out"
  sed -n 's|^rtt min/avg/max/mdev = \([0-9.]*\)/.*|\1|p' <<<"$out"
}

# at_least A B: true when the number A >= B.
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
