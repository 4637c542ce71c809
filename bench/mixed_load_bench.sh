#!/usr/bin/env bash
# Mixed-load HTTP benchmark (not part of the pass/fail tests): 1, 8, 64 and
# 256 clients on a 100,000-block workspace, 80 % reads (a page's blocks, a
# search, a query) and 20 % block creation. Request rates come from wrk;
# p50, p99, p99.9 and the creates' own p99 from build/timed_load_client,
# which times each request on its own connection (the server closes every
# connection, and wrk's latencies are wrong then), in a second run of the
# same length and mix on a fresh server. Each server binary given runs on
# its own fresh copy of the same workspace, one after the other at each
# client count, so the figures sit side by side.
# Usage: bash bench/mixed_load_bench.sh [seconds-per-run] [label=server-binary ...]
#   (default: the build/ server alone; loopback only)
#   WRITES=percent of requests that create a block (default 20; 100: writes alone)
#   WRK=0: the timing run alone (req/s then shows "-", cores are the timing
#     run's); default 1
#   CLIENTS="client counts" (default "1 8 64 256")
#   RUNS=times each server runs at each client count (default 1); with more
#     than one, a summary of min / median / max follows the runs
#   SERVER_CPUS, CLIENT_CPUS=CPU lists for taskset (for example "2,3" and
#     "4,5"): the server, and wrk and the timing client, each on their own
#     cores (default: not pinned)
#   FLOOR=number of inserts of the durability floor (default 2000; 0: none):
#     create_block's insert on a copy of the same workspace, each in its own
#     transaction with one fsync per commit (bench/write_floor_bench.cc)
#   BENCH_BUILD=the build folder of the clients and the floor bench
#     (default build/); SEED_CACHE=folder: the seeded workspace kept there
#     and taken from there next time (bench/support/server.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}
shift || true
servers=("$@")
[[ ${#servers[@]} -eq 0 ]] && servers=("after=$root/build/tavrin-server")
command -v wrk >/dev/null || bash "$root/scripts/setup.sh" --bench
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 shell" >&2; exit 1; }
bin=${BENCH_BUILD:-$root/build}
client=$bin/timed_load_client
[[ -x "$client" ]] || ninja -C "$bin" timed_load_client >/dev/null

work=$(mktemp -d)
source "$root/bench/support/server.sh"
trap 'stop_server; rm -rf "$work"' EXIT

# The schema comes from the first server; the rows from the shell, before
# any server opens the file again: 1,000 pages of 100 blocks, one block in
# a hundred tagged Task.
mixed_seed() {  # data-dir
  sqlite3 "$1/tavrin.db" > /dev/null <<'SQL'
PRAGMA journal_mode=WAL;
UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording';
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO pages (id, title, sort_order, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT 'b-' || i, 'page-' || (1 + i / 100), CASE WHEN i % 3 = 2 THEN 'b-' || (i - 1) ELSE NULL END, 1 + i % 100,
    CASE WHEN i % 50 = 0 THEN 'milestone ' || i || ' reached [[Page ' || (1 + i / 5000) || ']]'
         ELSE 'entry ' || i || ' with a few more words of ordinary text' END,
    '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
  FROM n;
INSERT INTO supertags (id, name, created_at) VALUES ('task', 'Task', '2024-01-01T00:00:00+00:00');
INSERT INTO block_supertags (block_id, supertag_id) SELECT id, 'task' FROM blocks WHERE rowid % 100 = 5;
COMMIT;
UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording';
PRAGMA wal_checkpoint(TRUNCATE);
SQL
}
first_bin=${servers[0]#*=}
seed_workspace "$first_bin" "$work/seed" mixed_seed

writes=${WRITES:-20}
# WRITES in a hundred requests create a block; the reads are split evenly between
# a page's blocks, a search and a query (its offset varies, so that not
# every query is answered from the result cache).
cat > "$work/mix.lua" <<LUA
local writes = $writes
LUA
cat >> "$work/mix.lua" <<'LUA'
local n = 0
local function cmd(name, body)
  return wrk.format("POST", "/api/commands/" .. name, {["Content-Type"] = "application/json"}, body)
end
request = function()
  n = n + 1
  local page = math.random(1000)
  if math.random(100) <= writes then
    return cmd("create_block", '{"pageId":"page-' .. page .. '","content":"load ' .. n .. '","leftPos":' .. (1000 + n) .. '}')
  end
  local r = math.random(80)
  if r <= 27 then
    return cmd("get_page_blocks", '{"pageId":"page-' .. page .. '"}')
  elseif r <= 54 then
    return cmd("search_all", '{"query":"milestone ' .. (page * 50) .. '"}')
  else
    return cmd("execute_query", '{"dsl":"#Task","limit":20,"offset":' .. (page % 50) .. '}')
  end
end
response = function(status, headers, body)
  if status ~= 200 then io.stderr:write(status .. " " .. body .. "\n") end
end
LUA

# The durability floor: what the disk allows one writer, without a server
# (bench/write_floor_bench.cc, built beside the server).
floor=${FLOOR:-2000}
floor_bin=${FLOOR_BENCH:-$bin/write_floor_bench}
if (( floor > 0 )) && [[ -x "$floor_bin" ]]; then
  rm -rf "$work/floor" && cp -r "$work/seed" "$work/floor"
  # Opened by the server first, as every run below is: its start-up work
  # on the file (the full-text index among it) counts for the floor too.
  start_server "$first_bin" "$work/floor"
  stop_server
  # The planner's statistics, which a server takes soon after it starts but
  # may not have taken yet when it is stopped at once: without them the
  # insert's triggers read thousands of pages and the floor times a plan,
  # not the disk.
  sqlite3 "$work/floor/tavrin.db" ANALYZE
  printf "%-8s %-4s %10s   (inserts/s, one fsync per commit)\n" "floor" "1" \
    "$(pin "${SERVER_CPUS:-}" "$floor_bin" "$work/floor/tavrin.db" "$floor")"
fi

timed_value() { sed -E "s/(^|.* )$1=([^ ]+).*/\2/" <<<"$timed"; }  # name: from the timing client's line
# req/s and cores: the wrk run; p50, p99, p99.9, the creates' p99 (ms),
# creates/s and timed req/s: the timing run.
columns="%-8s %-4s %9s %9s %9s %9s %10s %10s %11s %6s %s\n"
printf "$columns" "server" "c" "req/s" "p50" "p99" "p99.9" "create p99" "creates/s" "timed req/s" "cores" "errors"
: > "$work/rows"
for c in ${CLIENTS:-1 8 64 256}; do
  for run in $(seq "${RUNS:-1}"); do
    for entry in "${servers[@]}"; do
      label=${entry%%=*}
      server=${entry#*=}
      rps=- errs=
      if [[ "${WRK:-1}" != 0 ]]; then
        rm -rf "$work/data" && cp -r "$work/seed" "$work/data"
        start_server "$server" "$work/data"
        t=$(( c < 4 ? c : 4 ))
        out=$(pin "${CLIENT_CPUS:-}" wrk -t"$t" -c"$c" -d"${secs}s" --latency -s "$work/mix.lua" \
          "http://127.0.0.1:$port" 2> "$work/wrk.err")
        # Cores the server used: its CPU time over the run's length.
        cores=$(server_cores "$secs")
        stop_server
        rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
        errs="$(awk '/Socket errors|Non-2xx/ {print}' <<<"$out" | tr '\n' ' ')$(sort -u "$work/wrk.err" | head -3 | tr '\n' ' ')"
      fi
      rm -rf "$work/data" && cp -r "$work/seed" "$work/data"
      start_server "$server" "$work/data"
      timed=$(pin "${CLIENT_CPUS:-}" "$client" "$port" "$c" "$secs" "$writes" 2> "$work/client.err")
      [[ "${WRK:-1}" != 0 ]] || cores=$(server_cores "$secs")
      stop_server
      timed_errs=$(timed_value errors)
      if [[ "$timed_errs" != 0 ]]; then errs+="timed: $timed_errs errors $(head -1 "$work/client.err")"; fi
      row=("$label" "$c" "$rps" "$(timed_value p50_ms)" "$(timed_value p99_ms)" "$(timed_value p999_ms)"
           "$(timed_value create_p99_ms)" "$(timed_value creates_per_s)" "$(timed_value rps)" "$cores")
      echo "${row[*]}" >> "$work/rows"
      printf "$columns" "${row[0]}" "${row[1]}" "${row[2]}" "${row[3]}ms" "${row[4]}ms" "${row[5]}ms" "${row[6]}ms" \
        "${row[7]}" "${row[8]}" "${row[9]}" "$errs"
    done
  done
done

# Each figure's min / median / max over the runs of one server at one count.
if (( ${RUNS:-1} > 1 )); then
  echo
  echo "min / median / max over ${RUNS} runs"
  printf "%-8s %-4s %-26s %-26s %-26s %-26s %-20s\n" "server" "c" "req/s" "p99 (ms)" "p99.9 (ms)" "create p99 (ms)" "creates/s"
  awk '
    { key = $1 " " $2; if (!(key in n)) order[++keys] = key; i = ++n[key]
      for (f = 3; f <= 8; ++f) v[key, f, i] = $f }
    function stat(key, f,   m, a, i, j, t) {
      m = n[key]; for (i = 1; i <= m; ++i) a[i] = v[key, f, i] + 0
      for (i = 2; i <= m; ++i) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; --j) a[j + 1] = a[j]; a[j + 1] = t }
      return sprintf("%s / %s / %s", a[1], (m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2), a[m])
    }
    END { for (k = 1; k <= keys; ++k) { split(order[k], lc, " ")
      printf "%-8s %-4s %-26s %-26s %-26s %-26s %-20s\n", lc[1], lc[2], stat(order[k], 3), stat(order[k], 5),
        stat(order[k], 6), stat(order[k], 7), stat(order[k], 8) } }' "$work/rows"
fi
