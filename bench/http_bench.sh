#!/usr/bin/env bash
# HTTP load benchmark (not part of the pass/fail tests): requests per second
# and p50/p99 latency of GET /health, static files of 4 KiB and 256 KiB and
# one small database command, at 1, 8 and 64 concurrent clients, driven by
# wrk, beside nginx serving the same files with keep-alive off. Each static
# run of ours is followed at once by nginx's of the same file and count,
# and the two are compared (ours over nginx's: rate and p99).
# Usage: bash bench/http_bench.sh [seconds-per-run] [server-binary]   (loopback only)
#   (default: build/tavrin-server, built RelWithDebInfo first)
#   CLIENTS="client counts" (default "1 8 64")
#   RUNS=times each run is made (default 1); with more, min / median / max
#     of the ratios follow
#   SERVER_CPUS, CLIENT_CPUS=CPU lists for taskset (for example "2,3" and
#     "4,5"): our server and nginx (its two workers), and wrk, each on their
#     own cores (default: not pinned)
#   STATIC_ONLY=1: the static files beside nginx alone (no /health, no
#     command)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-5}
server=${2:-}
bash "$root/scripts/setup.sh" --bench
if [[ -z "$server" ]]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$root/build" tavrin-server >/dev/null
  server=$root/build/tavrin-server
fi
server_pin=()
client_pin=()
[[ -n "${SERVER_CPUS:-}" ]] && server_pin=(taskset -c "$SERVER_CPUS")
[[ -n "${CLIENT_CPUS:-}" ]] && client_pin=(taskset -c "$CLIENT_CPUS")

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
cp "$work/web/index.html" "$work/web/file.html"
head -c 262144 /dev/urandom > "$work/web/large.bin"
chmod 644 "$work/web/"*

"${server_pin[@]}" "$server" --port 0 --app-data-dir "$work/data" --web-dir "$work/web" \
  > "$work/ready" 2> "$work/server.log" &
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/ready" ]] && break; sleep 0.1; done
port=$(sed -E 's/.*"port":([0-9]+).*/\1/' "$work/ready")

# A port below the range the system hands out for connections, where
# sockets of earlier runs may still hold the one after ours.
nginx_port=$(( 20000 + port % 10000 ))
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/web;
  }
}
CONF
"${server_pin[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/file.html" >/dev/null && break; sleep 0.1; done

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"id":"journal:2026-01-01"}'
wrk.headers["Content-Type"] = "application/json"
LUA
curl -s -X POST -d '{"id":"journal:2026-01-01"}' "http://127.0.0.1:$port/api/commands/get_page" >/dev/null

# to_ms TEXT: wrk's latency ("812.00us", "1.20ms", "2.01s") in milliseconds.
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[0-9]s$/ && v !~ /ms$/) n *= 1000; printf "%.3f", n }'; }

# run LABEL URL C [SCRIPT]: one wrk run; prints its line and sets rps, p99.
run() {
  local label=$1 url=$2 c=$3 script=${4:-}
  local t=$(( c < 4 ? c : 4 ))
  local out p50 errs
  if [[ -n "$script" ]]; then
    out=$("${client_pin[@]}" wrk -t"$t" -c"$c" -d"${secs}s" --latency -s "$script" "$url")
  else
    out=$("${client_pin[@]}" wrk -t"$t" -c"$c" -d"${secs}s" --latency "$url")
  fi
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errs=$(awk '/Socket errors|Non-2xx/ {print}' <<<"$out" | tr '\n' ' ')
  printf "%-24s c=%-3s %10s req/s  p50 %-9s p99 %-9s %s\n" "$label" "$c" "$rps" "$p50" "$p99" "$errs"
}

: > "$work/ratios"
for run_n in $(seq "${RUNS:-1}"); do
  (( ${RUNS:-1} > 1 )) && echo "run $run_n"
  for c in ${CLIENTS:-1 8 64}; do
    if [[ "${STATIC_ONLY:-0}" != 1 ]]; then
      run "tavrin GET /health" "http://127.0.0.1:$port/health" "$c"
      run "tavrin get_page" "http://127.0.0.1:$port/api/commands/get_page" "$c" "$work/post.lua"
    fi
    for file in file.html large.bin; do
      size=$([[ $file == file.html ]] && echo "4 KiB" || echo "256 KiB")
      run "tavrin static $size" "http://127.0.0.1:$port/$file" "$c"
      ours_rps=$rps ours_p99=$(to_ms "$p99")
      run "nginx static $size" "http://127.0.0.1:$nginx_port/$file" "$c"
      theirs_p99=$(to_ms "$p99")
      ratio=$(awk -v a="$ours_rps" -v b="$rps" -v p="$ours_p99" -v q="$theirs_p99" \
        'BEGIN { printf "%.2f %.2f", a / b, (q > 0 ? p / q : 0) }')
      printf "%-24s c=%-3s rate %sx nginx, p99 %sx nginx\n" "  ours / nginx" "$c" ${ratio% *} ${ratio#* }
      echo "$size $c $ratio" >> "$work/ratios"
    done
  done
done

if (( ${RUNS:-1} > 1 )); then
  echo
  echo "ours / nginx over ${RUNS} runs: min / median / max"
  awk '
    { key = $1 " " $2 " c=" $3; if (!(key in n)) order[++keys] = key; i = ++n[key]; rate[key, i] = $4; p99[key, i] = $5 }
    function stat(arr, key,   m, a, i, j, t) {
      m = n[key]; for (i = 1; i <= m; ++i) a[i] = arr[key, i] + 0
      for (i = 2; i <= m; ++i) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; --j) a[j + 1] = a[j]; a[j + 1] = t }
      return sprintf("%.2f / %.2f / %.2f", a[1], (m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2), a[m])
    }
    END { for (k = 1; k <= keys; ++k) printf "static %-16s rate %s   p99 %s\n", order[k], stat(rate, order[k]), stat(p99, order[k]) }' \
    "$work/ratios"
fi
