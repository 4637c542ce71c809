#!/usr/bin/env bash
# HTTP load benchmark (not part of the pass/fail tests): requests per second
# and p50/p99 latency of GET /health, a static file and one small database
# command, at 1, 8 and 64 concurrent clients, driven by wrk, beside nginx
# serving a static file of the same size with keep-alive off.
# Usage: bash bench/http_bench.sh [seconds-per-run]   (loopback only)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-5}
bash "$root/scripts/setup.sh" --bench
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$root/build" tavrin-server >/dev/null

work=$(mktemp -d)
cleanup() {
  [[ -n "${server_pid:-}" ]] && kill "$server_pid" 2>/dev/null || true
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/web" "$work/data" "$work/nginx"
chmod 755 "$work" "$work/web"  # nginx workers run as another user
head -c 4096 /dev/zero | tr '\0' 'x' > "$work/web/index.html"
chmod 644 "$work/web/index.html"
cp "$work/web/index.html" "$work/web/file.html"

"$root/build/tavrin-server" --port 0 --app-data-dir "$work/data" --web-dir "$work/web" \
  > "$work/ready" 2> "$work/server.log" &
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/ready" ]] && break; sleep 0.1; done
port=$(sed -E 's/.*"port":([0-9]+).*/\1/' "$work/ready")

nginx_port=$((port + 1))
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/web;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
sleep 0.5

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"id":"journal:2026-01-01"}'
wrk.headers["Content-Type"] = "application/json"
LUA
curl -s -X POST -d '{"id":"journal:2026-01-01"}' "http://127.0.0.1:$port/api/commands/get_page" >/dev/null

run() {  # label url [script]
  local label=$1 url=$2 script=${3:-}
  for c in 1 8 64; do
    local t=$(( c < 4 ? c : 4 ))
    local out
    if [[ -n "$script" ]]; then
      out=$(wrk -t"$t" -c"$c" -d"${secs}s" --latency -s "$script" "$url")
    else
      out=$(wrk -t"$t" -c"$c" -d"${secs}s" --latency "$url")
    fi
    local rps p50 p99 errs
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p50=$(awk '$1=="50%" {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {print $2}' <<<"$out")
    errs=$(awk '/Socket errors|Non-2xx/ {print}' <<<"$out" | tr '\n' ' ')
    printf "%-22s c=%-3s %10s req/s  p50 %-9s p99 %-9s %s\n" "$label" "$c" "$rps" "$p50" "$p99" "$errs"
  done
}

run "tavrin GET /health" "http://127.0.0.1:$port/health"
run "tavrin static 4 KiB" "http://127.0.0.1:$port/file.html"
run "tavrin get_page" "http://127.0.0.1:$port/api/commands/get_page" "$work/post.lua"
run "nginx static 4 KiB" "http://127.0.0.1:$nginx_port/file.html"
