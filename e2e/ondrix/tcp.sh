#!/usr/bin/env bash
# TCP through the engine against a real web server: curl by IP, a 3 MB download whole, a client
# that shuts down its sending side first (HTTP/1.0 over socat, like `nc -N`) still gets the whole
# reply, a connection to a port nobody listens on is reset, the access line names the program
# and the destination (also for each of a run of very short flows), and the daemon carries on. The daemon uses the TUN's offload (large TCP
# segments both ways) unless CORVANE_TUN_OFFLOAD=off, and says at debug level which it uses.
source "$(dirname "$0")/lib.sh"
setup ondrix_tcp
network_up
web_up
engine_doc "$workdir/doc.json"
start_engine "$workdir/doc.json" -loglevel debug
if [[ "${CORVANE_TUN_OFFLOAD:-}" == off ]]; then
  grep -q "TUN offload: off" "$daemon_log" || fail "offload was not left off: $(grep -m1 'TUN offload' "$daemon_log")"
else
  grep -q "TUN offload: checksum, TSO4, TSO6" "$daemon_log" || fail "no offload: $(grep -m1 'TUN offload' "$daemon_log")"
fi
echo "$(grep -m1 -o 'TUN offload: .*' "$daemon_log")"

out=$(in_ns curl -sS --max-time 10 "http://$web:8080/") || fail "curl by IP: $out"
[[ "$out" == "hello from the network namespace" ]] || fail "curl by IP got: $out"
echo "curl by IP: $out"

in_ns curl -sS --max-time 20 -o "$workdir/got.bin" "http://$web:8080/big.bin" || fail "big download"
cmp -s "$workdir/got.bin" "$workdir/site/big.bin" || fail "the 3 MB download differs"
echo "3 MB download: identical"

# HTTP/1.0: the client writes its request, shuts down writing, and reads to the end.
reply=$(printf 'GET / HTTP/1.0\r\nHost: %s:8080\r\n\r\n' "$web" |
  in_ns timeout 10 socat -t 5 - "TCP:$web:8080,shut-down") || fail "half-closed request: $reply"
grep -q "hello from the network namespace" <<<"$reply" || fail "half-close lost the reply: $reply"
grep -q "^HTTP/1.0 200" <<<"$reply" || fail "half-close reply: $reply"
echo "half-closed client: $(head -1 <<<"$reply" | tr -d '\r')"

# Nobody listens on 8099 in the network namespace: the outbound fails, the application sees a reset
# or a closed connection at once (curl 7 or 56 or 52), never its time-out (28).
code=0
out=$(in_ns curl -sS --max-time 5 "http://$web:8099/" 2>&1) || code=$?
[[ $code -eq 7 || $code -eq 56 || $code -eq 52 ]] || fail "failed outbound: curl status $code: $out"
echo "failed outbound: curl status $code"

grep -q "\[tcp\] \[curl\] tcp:$web:8080" "$daemon_log" || fail "no access line naming curl"
grep -q "\[tcp\] \[socat\] tcp:$web:8080" "$daemon_log" || fail "no access line naming socat"
echo "access line: $(grep -m1 "\[tcp\] \[curl\]" "$daemon_log")"

# Very short flows, one after another: a request, its reply, the close. The owner lookup runs
# beside the outbound's connect, so only the reply held back until it is in keeps each socket
# there to be named: every one of them must name the program.
in_ns python3 - "$web" <<'PY' || fail "short flows failed"
import socket, sys
for _ in range(30):
    c = socket.create_connection((sys.argv[1], 8080), timeout=10)
    c.sendall(b"GET / HTTP/1.0\r\n\r\n")
    while c.recv(65536):
        pass
    c.close()
PY
named=$(grep -c "\[tcp\] \[python3\] tcp:$web:8080" "$daemon_log" || true)
[[ $named -eq 30 ]] || fail "$named of 30 short flows named python3: $(grep "tcp:$web:8080" "$daemon_log" | grep -v curl | tail -3)"
echo "short flows: 30 of 30 named python3"

kill -0 "$daemon" 2>/dev/null || fail "the daemon ended"
stop_daemon INT
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
