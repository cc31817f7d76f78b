#!/usr/bin/env bash
# Start-up failures of the engine: a missing document, a document that does not build (with its
# cause), a missing asset file and a non-positive udpTimeout each end the daemon with status 1,
# the message, and no process or TUN left behind.
source "$(dirname "$0")/lib.sh"
setup ondrix_startup

# expect_exit NAME MESSAGE ARGS...: the daemon exits 1 with MESSAGE in its output.
expect_exit() {
  local name=$1 message=$2 out code=0
  shift 2
  out=$(ip netns exec "$ns" timeout 20 "$bin" -tunName "$tun" -proxyType ondrix "$@" 2>&1) || code=$?
  [[ $code -eq 1 ]] || fail "$name: exit status $code: $out"
  grep -qF "$message" <<<"$out" || fail "$name: no \"$message\" in: $out"
  ip -n "$ns" link show "$tun" >/dev/null 2>&1 && fail "$name: the TUN outlived the daemon"
  echo "$name: status 1, $(grep -F "$message" <<<"$out" | head -1)"
}

expect_exit "missing document" "invalid oconfig file" -oconfig "$workdir/none.json"
mkdir "$workdir/dir.json"
expect_exit "unreadable document" "invalid oconfig file" -oconfig "$workdir/dir.json"
echo '{ "outbounds": [ { "protocol": "freedom" ' >"$workdir/broken.json"
expect_exit "broken document" "start O instance failed: " -oconfig "$workdir/broken.json"
echo '{ "outbounds": [ { "protocol": "nosuchprotocol" } ] }' >"$workdir/unknown.json"
expect_exit "unknown protocol" "start O instance failed: " -oconfig "$workdir/unknown.json"
engine_doc "$workdir/asset.json" '{ "type": "field", "ip": ["ext:missing-asset.dat:cn"], "outboundTag": "block" }'
expect_exit "missing asset file" "start O instance failed: " -oconfig "$workdir/asset.json"
engine_doc "$workdir/ok.json"
expect_exit "zero udpTimeout" "udpTimeout" -oconfig "$workdir/ok.json" -udpTimeout 0s
pgrep -f "$workdir" >/dev/null && fail "a daemon is left running"
echo PASS
