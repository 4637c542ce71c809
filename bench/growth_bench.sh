#!/usr/bin/env bash
# Growth benchmark (not part of the pass/fail tests): how the requests a
# client makes all day cost as the workspace grows. At each size (10,000,
# 100,000 and 1,000,000 blocks by default) one client times, one request
# after the other over HTTP against the real server (build/growth_client):
# execute_query and run_query of a tag, execute_query of a field ordering
# (points > 5), search_all of a word nearly every block holds,
# get_backlinks of a page linked 200 times, get_page_blocks of a page of
# 100 blocks, then creates and updates (of tagged blocks). It prints p50
# p99 and p99.9 per request and size, for each server binary given, side by
# side on fresh copies of the same workspace.
#
# The workspace, laid out as years of writing leave it: pages of 100 blocks
# whose rows lie far apart in the file (block i on page i mod pages), block
# ids in no order of the rows; one block in 45 tagged Task, one in 10 tagged
# Item with a points value from 0 to 10; one in 50 links a hub page (200
# links to each); block times spread out of row order, two blocks to each
# time. The schema comes from the first server given (name the oldest
# first), the rows from the sqlite3 shell.
#
# Usage: bash bench/growth_bench.sh [label=server-binary ...]
#   (default: the build/ server alone; loopback only)
#   SIZES="block counts" (default "10000 100000 1000000")
#   READS=timed requests of each read (default 300), WRITES=of each write (1000)
#   SERVER_CPUS, CLIENT_CPUS: taskset core lists for the server and the
#     client (default: unpinned), e.g. SERVER_CPUS=2,3 CLIENT_CPUS=4
#   SEED_CACHE=folder: keep each seeded workspace there and take it from
#     there next time (seeding 1,000,000 blocks takes minutes); a workspace
#     is kept under its size and a checksum of the seed and of the schema
#     the first server creates (bench/support/server.sh)
#   BENCH_BUILD=the build folder of the client (default build/)
#   SETTLE=1: before timing, leave each server running on its copy until
#     its full-text index has stopped changing for two seconds (the merges
#     a bulk load leaves behind, done while nothing writes), so the writes
#     are timed on a settled index; default 0: timed as the load left it
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
servers=("$@")
[[ ${#servers[@]} -eq 0 ]] && servers=("after=$root/build/tavrin-server")
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 shell" >&2; exit 1; }
bin=${BENCH_BUILD:-$root/build}
client=$bin/growth_client
[[ -x "$client" ]] || ninja -C "$bin" growth_client >/dev/null
work=$(mktemp -d)
source "$root/bench/support/server.sh"
trap 'stop_server; rm -rf "$work"' EXIT

growth_seed() {  # blocks data-dir
  local n=$1 dir=$2
  sqlite3 "$dir/tavrin.db" > /dev/null <<SQL
PRAGMA journal_mode=WAL;
PRAGMA cache_size=-262144;
UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording';
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $n / 100)
INSERT INTO pages (id, title, sort_order, created_at, updated_at)
  SELECT 'page-' || i, 'Page ' || i, i, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $n / 10000 - 1)
INSERT INTO pages (id, title, sort_order, created_at, updated_at)
  SELECT 'hub-' || i, 'Hub ' || i, 0, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
INSERT INTO supertags (id, name, created_at) VALUES ('task', 'Task', '2024-01-01T00:00:00+00:00'),
  ('item', 'Item', '2024-01-01T00:00:00+00:00');
INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('fd-points', 'item', 'points', 'number');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $n - 1)
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at)
  SELECT printf('b-%08x', i * 2654435761 % 4294967296), 'page-' || (1 + i % ($n / 100)),
    CASE WHEN i / ($n / 100) % 3 = 2 THEN printf('b-%08x', (i - $n / 100) * 2654435761 % 4294967296) END,
    1 + i / ($n / 100),
    CASE WHEN i % 50 = 0 THEN 'milestone ' || i || ' reached [[Hub ' || (i / 50 % ($n / 10000)) || ']]'
         ELSE 'entry ' || i || ' with a few more words of ordinary text' END,
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + (i * 7919 % $n) / 2, 'unixepoch'),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + (i * 7919 % $n) / 2, 'unixepoch')
  FROM n;
INSERT INTO links (id, source_block_id, target_page_id, link_type)
  SELECT 'l-' || (rowid - 1), id, 'hub-' || ((rowid - 1) / 50 % ($n / 10000)), 'wiki' FROM blocks WHERE (rowid - 1) % 50 = 0;
INSERT INTO block_supertags (block_id, supertag_id) SELECT id, 'task' FROM blocks WHERE (rowid - 1) % 45 = 7;
INSERT INTO block_supertags (block_id, supertag_id) SELECT id, 'item' FROM blocks WHERE (rowid - 1) % 10 = 3;
INSERT INTO field_values (id, block_id, field_def_id, value)
  SELECT 'fv-' || (rowid - 1), id, 'fd-points', CAST((rowid - 1) / 10 % 11 AS TEXT) FROM blocks WHERE (rowid - 1) % 10 = 3;
COMMIT;
UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording';
PRAGMA wal_checkpoint(TRUNCATE);
SQL
}

reads=${READS:-300}
writes=${WRITES:-1000}
printf "%-8s %-9s %-26s %10s %10s %10s %s\n" "server" "blocks" "request" "p50" "p99" "p99.9" "errors"
for n in ${SIZES:-10000 100000 1000000}; do
  seed_workspace "${servers[0]#*=}" "$work/seed" growth_seed "$n"
  for entry in "${servers[@]}"; do
    label=${entry%%=*}
    server=${entry#*=}
    rm -rf "$work/data" && cp -r "$work/seed" "$work/data"
    # Opened once and closed first: what a newer server derives from the
    # rows is built and checkpointed before anything is timed.
    start_server "$server" "$work/data"
    if [[ "${SETTLE:-0}" == 1 ]]; then
      last= still=0
      for _ in $(seq 600); do
        now=$(sqlite3 "file:$work/data/tavrin.db?mode=ro" "SELECT hex(block) FROM blocks_fts_data WHERE id = 10" 2>/dev/null || true)
        [[ -n "$now" && "$now" == "$last" ]] && still=$((still + 1)) || still=0
        (( still >= 4 )) && break
        last=$now
        sleep 0.5
      done
    fi
    stop_server
    start_server "$server" "$work/data"
    pin "${CLIENT_CPUS:-}" "$client" "$port" "$n" "$reads" "$writes" 2> "$work/client.err" > "$work/client.out"
    stop_server
    while read -r line; do
      kind=${line%% p50=*}
      p50=$(sed -E 's/.* p50=([^ ]+).*/\1/' <<<"$line")
      p99=$(sed -E 's/.* p99=([^ ]+).*/\1/' <<<"$line")
      p999=$(sed -E 's/.* p999=([^ ]+).*/\1/' <<<"$line")
      errs=$(sed -E 's/.* errors=([^ ]+).*/\1/' <<<"$line")
      [[ "$errs" == 0 ]] && errs= || errs="$errs $(grep -F -m1 "$kind: " "$work/client.err" || true)"
      printf "%-8s %-9s %-26s %8sms %8sms %8sms %s\n" "$label" "$n" "$kind" "$p50" "$p99" "$p999" "$errs"
    done < "$work/client.out"
  done
done
