#!/usr/bin/env bash
# Who may read the statistics page, asked with curl as users and scripts would: the page's own
# loopback names get it, any other Host (a rebound DNS name, a proxy's absolute URL) gets 403,
# the JSON page is shared only with loopback origins, and broken requests get clear errors.
# Usage: access.sh PATH_TO_stats_page_server
set -euo pipefail
server_bin=${1:?usage: access.sh STATS_PAGE_SERVER}
work=$(mktemp -d /tmp/corvane_stats_access_XXXXXX)
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/in"
"$server_bin" 0 <"$work/in" >"$work/out" 2>"$work/log" &
server_pid=$!
exec 3>"$work/in"  # the server runs until this closes
for _ in $(seq 100); do grep -q '^port ' "$work/out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^port /{print $2}' "$work/out")
[[ -n "$port" ]] || { echo "FAIL: server did not start"; cat "$work/log"; exit 1; }

passed=0 failed=0
expect() {  # expect WHAT WANT GOT
  if [[ "$2" == "$3" ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $1: want '$2', got '$3'"; fi
}
status() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }
header() {  # header NAME CURL_ARGS...: the value of one response header, empty when absent
  local name=$1; shift
  curl -s -D - -o /dev/null --max-time 10 "$@" | tr -d '\r' | awk -v n="$(tr 'A-Z' 'a-z' <<<"$name")" \
    'BEGIN{FS=": "} tolower($1)==n {print substr($0, length($1)+3)}'
}

json=/stats/session/json
plain=/stats/session/plain
# The page's own names, as a browser or curl writes them from the URL.
expect "127.0.0.1" 200 "$(status "http://127.0.0.1:$port$json")"
expect "localhost" 200 "$(status "http://localhost:$port$plain")"
expect "[::1] as Host" 200 "$(status -H "Host: [::1]:$port" "http://127.0.0.1:$port$json")"
expect "any method: POST" 200 "$(status -X POST -d 'x=1' "http://127.0.0.1:$port$json")"
expect "any method: DELETE" 200 "$(status -X DELETE "http://127.0.0.1:$port$plain")"
expect "HEAD" 200 "$(status -I "http://127.0.0.1:$port$plain")"
# Anything else is refused.
expect "rebound name" 403 "$(status --resolve "evil.example:$port:127.0.0.1" "http://evil.example:$port$json")"
expect "other port in Host" 403 "$(status -H "Host: 127.0.0.1:6001$port" "http://127.0.0.1:$port$json")"
expect "Host without port" 403 "$(status -H "Host: localhost" "http://127.0.0.1:$port$json")"
expect "proxy-style absolute URL" 403 \
  "$(status --proxy "http://127.0.0.1:$port" "http://evil.example$json")"
expect "common prefix" 404 "$(status "http://127.0.0.1:$port/stats/session/")"
expect "other path" 404 "$(status "http://127.0.0.1:$port/")"
# Cross-origin reads: only loopback origins are named back, never "*".
expect "loopback origin" "http://localhost:3000" \
  "$(header Access-Control-Allow-Origin -H 'Origin: http://localhost:3000' "http://127.0.0.1:$port$json")"
expect "127/8 origin" "https://127.1.2.3:8443" \
  "$(header Access-Control-Allow-Origin -H 'Origin: https://127.1.2.3:8443' "http://127.0.0.1:$port$json")"
expect "foreign origin" "" \
  "$(header Access-Control-Allow-Origin -H 'Origin: https://evil.example' "http://127.0.0.1:$port$json")"
expect "no origin" "" "$(header Access-Control-Allow-Origin "http://127.0.0.1:$port$json")"
expect "allow-headers" "*" "$(header Access-Control-Allow-Headers "http://127.0.0.1:$port$json")"
expect "HTML page shares nothing" "" \
  "$(header Access-Control-Allow-Origin -H 'Origin: http://localhost:3000' "http://127.0.0.1:$port$plain")"
expect "content type" "application/json" "$(header Content-Type "http://127.0.0.1:$port$json")"
expect "html content type" "text/html; charset=utf-8" "$(header Content-Type "http://127.0.0.1:$port$plain")"
# Broken and oversized requests.
big=$(head -c 9000 /dev/zero | tr '\0' a)
expect "oversized head" 431 "$(status -H "X-Big: $big" "http://127.0.0.1:$port$json")"
expect "oversized body" 413 "$(status --data-binary @<(head -c 100000 /dev/zero) "http://127.0.0.1:$port$json")"
expect "HTTP/1.0 without Host" 403 "$(status --http1.0 -H 'Host:' "http://127.0.0.1:$port$json")"
# Still serving after all that.
expect "still serving" 200 "$(status "http://127.0.0.1:$port$json")"

echo "stats page access: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
