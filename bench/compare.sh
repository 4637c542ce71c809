#!/usr/bin/env bash
# Comparison bench (not part of the pass/fail tests): the figures of the
# project's performance promises for two commits, side by side on the same
# pinned cores, each figure's runs of the two builds one right after the
# other. Prints each figure for both builds and their ratio (head / base),
# and marks WORSE a ratio past THRESHOLD in the bad direction. How large a
# ratio this machine gives by chance is measured by comparing a build with
# itself (bench/compare.sh X X): report that run beside any other.
#
# Usage: bash bench/compare.sh BASE [HEAD]   (HEAD defaults to HEAD; loopback only)
#   Each commit is exported and built once (Release, the server and the
#   benches that link the code) into build-compare/commits/<hash>/ and
#   taken from there next time; the clients, the floor bench and the
#   scripts are the working tree's own (built into build-compare/release),
#   the same for both sides. Seeded workspaces are kept in
#   build-compare/seeds (per schema), the raw output of each run in
#   build-compare/runs/<time>/.
#
# The figures (the existing benches, driven here):
#   writes alone   bench/mixed_load_bench.sh, WRITES=100: creates/s of 1 and
#                  8 clients, over the durability floor (write_floor_bench
#                  of the working tree, measured once, the same for both)
#   64 mixed       the same, 20 % writes, 64 clients: p99, creates' p99, req/s
#   growth         bench/growth_bench.sh at GROWTH_SIZES (10k and 1M):
#                  creates' p99.9 over p50 at the largest size, each
#                  read's p50 at the largest size over the smallest
#   bulk load      bulk_load_bench: BULK_BLOCKS nested blocks by
#                  restore_blocks in batches of 500 (pages of 1,000) beside
#                  4 readers: median of the last 10 batches over the first
#                  10, and the largest -wal
#   static         bench/http_bench.sh: 4 KiB and 256 KiB files, ours over
#                  nginx's rate and p99 at STATIC_CLIENTS
#   import         peer_sync_bench of each build (in process): an import of
#                  100,000 changes over the same rows in one statement
#   memory         memory_bench: peak resident memory of BODIES (count MiB)
#                  create_block bodies at once and of READERS (count MB)
#                  readers of a large reply that read nothing; the slowest
#                  /health beside each
#
# Environment:
#   CPUS=the measuring cores (default: the machine's last 4); the server
#     (and nginx) gets the first half, the clients the rest (or set
#     SERVER_CPUS and CLIENT_CPUS yourself)
#   BUILD_CPUS=the cores builds run on (default: all but CPUS)
#   FIGURES="writes mixed growth bulk static import memory" (default: all;
#     empty: only the builds)
#   RUNS=times the whole set runs (default 1); each figure is then the
#     median of its runs
#   THRESHOLD=the ratio marked (default 1.15)
#   QUICK=1: small sizes, to check that the script works (figures
#     meaningless)
#   Sizes (defaults for about 15 minutes on 4 cores; the table says which
#   were used): SECS=10 (each mixed run), FLOOR=2000 (inserts),
#   GROWTH_SIZES="10000 1000000", GROWTH_READS=300, GROWTH_WRITES=2000,
#   GROWTH_SETTLE=1 (writes timed on a settled full-text index; 0: as the
#   seed's bulk load left it),
#   BULK_BLOCKS=20000, IMPORT_SCALE=1 (divides the 100,000 changes),
#   STATIC_SECS=3, STATIC_CLIENTS="8 64", BODIES="80 15", READERS="150 10"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(( $# >= 1 && $# <= 2 )) || { grep -m1 '^# Usage' "$0" >&2; exit 2; }
started=$(date +%s)

base=$(git -C "$root" rev-parse --short=10 "$1^{commit}")
head=$(git -C "$root" rev-parse --short=10 "${2:-HEAD}^{commit}")
cache=$root/build-compare

# ---- Cores ----

# expand "6-9,12" -> "6 7 8 9 12"
expand_cpus() {
  local part out=()
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
ncpu=$(nproc)
cpus=(${CPUS:+$(expand_cpus "$CPUS")})
(( ${#cpus[@]} > 0 )) || cpus=($(seq $(( ncpu > 4 ? ncpu - 4 : 0 )) $(( ncpu - 1 ))))
half=$(( (${#cpus[@]} + 1) / 2 ))
join() { local IFS=,; echo "$*"; }
export SERVER_CPUS=${SERVER_CPUS:-$(join "${cpus[@]:0:half}")}
export CLIENT_CPUS=${CLIENT_CPUS:-$(join "${cpus[@]:half}")}
[[ -n "$CLIENT_CPUS" ]] || CLIENT_CPUS=$SERVER_CPUS
if [[ -z "${BUILD_CPUS:-}" ]]; then
  others=()
  for c in $(seq 0 $(( ncpu - 1 ))); do [[ " ${cpus[*]} " == *" $c "* ]] || others+=("$c"); done
  BUILD_CPUS=$(join "${others[@]:-${cpus[@]}}")
fi
build_jobs=$(expand_cpus "$BUILD_CPUS" | wc -w)

# ---- Sizes ----

if [[ "${QUICK:-0}" == 1 ]]; then
  : "${SECS:=2}" "${FLOOR:=200}" "${GROWTH_SIZES:=10000 20000}" "${GROWTH_READS:=50}" "${GROWTH_WRITES:=200}"
  : "${BULK_BLOCKS:=2000}" "${IMPORT_SCALE:=50}" "${STATIC_SECS:=1}" "${STATIC_CLIENTS:=8}"
  : "${BODIES:=4 2}" "${READERS:=20 2}"
fi
: "${SECS:=10}" "${FLOOR:=2000}" "${GROWTH_SIZES:=10000 1000000}" "${GROWTH_READS:=300}" "${GROWTH_WRITES:=2000}"
: "${GROWTH_SETTLE:=1}"
: "${BULK_BLOCKS:=20000}" "${IMPORT_SCALE:=1}" "${STATIC_SECS:=3}" "${STATIC_CLIENTS:=8 64}"
: "${BODIES:=80 15}" "${READERS:=150 10}"
known_figures="writes mixed growth bulk static import memory"
figures=${FIGURES-$known_figures}
for f in $figures; do
  [[ " $known_figures " == *" $f "* ]] || { echo "unknown figure $f (known: $known_figures)" >&2; exit 2; }
done
threshold=${THRESHOLD:-1.15}
runs=${RUNS:-1}
# The set repeats, each step in it runs once: the benches read RUNS too.
unset RUNS
read -r bodies bodies_mib <<<"$BODIES"
read -r readers readers_mb <<<"$READERS"
growth_small=$(awk '{print $1}' <<<"$GROWTH_SIZES")
growth_large=$(awk '{print $NF}' <<<"$GROWTH_SIZES")

# ---- Scratch, logs, and the steps' processes ----

work=$(mktemp -d)
# The steps' temporary folders go under this one, so that they go with it
# even when a step is killed; nginx's workers (another user) must reach
# the web folder of the static runs through it.
chmod 755 "$work"
mkdir -m 755 "$work/tmp"
logs=$cache/runs/$(date +%Y%m%d-%H%M%S)-$base-$head
mkdir -p "$logs"
step_pid=
cleanup() {
  # Each step runs in a process group of its own: its servers and clients
  # end with it, and its own exit trap removes its scratch folders.
  if [[ -n "$step_pid" ]]; then
    kill -TERM -- "-$step_pid" 2>/dev/null || true
    wait "$step_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# step LOG command...: runs the command in a group of its own, its output
# appended to LOG (under the run's logs) and kept; false when it failed.
step() {
  local log=$logs/$1
  shift
  echo "+ $*" >> "$log"
  TMPDIR=$work/tmp setsid "$@" >> "$log" 2>&1 < /dev/null &
  step_pid=$!
  local rc=0
  wait "$step_pid" || rc=$?
  step_pid=
  (( rc == 0 )) || echo "  (failed with $rc: see $log)" >&2
  return $rc
}

note() { echo "[$(date +%H:%M:%S)] $*" >&2; }
lines_of() { if [[ -f "$1" ]]; then wc -l < "$1"; else echo 0; fi; }  # where this run's output of a log begins

# ---- Builds ----

export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
[[ -f "$root/.deps/tiktoken-1.0.22.tgz" ]] || bash "$root/scripts/setup.sh"

# build SOURCE TARGETS...: a Release build at SOURCE/build-compare/release.
# Every build sits at the same place relative to its sources, so ccache
# (paths taken relative to the sources) serves one commit's objects to
# the next.
build() {
  local src=$1 dir=$1/build-compare/release
  shift
  local log=$logs/build-${src##*/}.log
  [[ -f "$dir/build.ninja" ]] ||
    cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=ON -DTAVRIN_BUILD_TESTS=OFF \
      > "$log" 2>&1
  CCACHE_BASEDIR=$src taskset -c "$BUILD_CPUS" ninja -C "$dir" -j"$build_jobs" "$@" >> "$log" 2>&1 ||
    { echo "build of $src failed: see $log" >&2; tail -20 "$log" >&2; exit 1; }
}

# A commit's sources (exported once) and its server and in-process benches.
build_commit() {  # hash
  local dir=$cache/commits/$1
  if [[ ! -f "$dir/built" ]]; then
    note "building $1 (cores $BUILD_CPUS)"
    if [[ ! -f "$dir/exported" ]]; then
      rm -rf "$dir" && mkdir -p "$dir"
      git -C "$root" archive "$1" | tar -x -C "$dir"
      ln -s "$root/.deps" "$dir/.deps"
      touch "$dir/exported"
    fi
    local targets=(tavrin-server)
    [[ -f "$dir/bench/peer_sync_bench.cc" ]] && targets+=(peer_sync_bench)
    build "$dir" "${targets[@]}"
    touch "$dir/built"
  fi
}

build_commit "$base"
[[ "$head" == "$base" ]] || build_commit "$head"
# The cache keeps the KEEP_BUILDS (default 8) commit builds used last and,
# of each seed, the 2 used last (a seed of 1M blocks is about half a GB).
touch "$cache/commits/$base" "$cache/commits/$head"
ls -1dt "$cache"/commits/*/ | tail -n +$(( ${KEEP_BUILDS:-8} + 1 )) | xargs -r rm -rf
for name in $(ls -1 "$cache/seeds" 2>/dev/null | grep -E -- '-[0-9]+$' | sed -E 's/-[0-9]+$//' | sort -u); do
  ls -1dt "$cache/seeds/$name"-*/ | grep -E -- '-[0-9]+/$' | tail -n +3 | xargs -r rm -rf || true
done
note "building the clients of the working tree"
build "$root" timed_load_client growth_client write_floor_bench bulk_load_bench memory_bench
tools=$root/build-compare/release
bin_of() { echo "$cache/commits/$1/build-compare/release"; }
labels=(base head)
declare -A commit=([base]=$base [head]=$head)
declare -A server
for l in "${labels[@]}"; do
  server[$l]=$(bin_of "${commit[$l]}")/tavrin-server
  # The server pinned, for the bench programs that start it themselves.
  printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$SERVER_CPUS" "${server[$l]}" > "$work/server-$l"
  chmod +x "$work/server-$l"
done

# ---- Results ----

# A figure's value for one build and run: figure|better|label|value, in
# the order the figures are first given. better: higher, lower or info.
put() { if [[ -n "$4" ]]; then echo "$1|$2|$3|$4" >> "$work/results"; fi; }
: > "$work/results"

# ---- The figures ----

fig_writes() {
  local out="$logs/writes.txt"
  step writes.txt env WRK=0 WRITES=100 CLIENTS="1 8" FLOOR="$FLOOR" FLOOR_BENCH="$tools/write_floor_bench" \
    BENCH_BUILD="$tools" SEED_CACHE="$cache/seeds" bash "$root/bench/mixed_load_bench.sh" "$SECS" \
    base="${server[base]}" head="${server[head]}" || return 0
  # The rows of this run: the last floor line and the rows after it.
  local floor
  floor=$(awk '$1 == "floor" {f = $3} END {print f}' "$out")
  for l in "${labels[@]}"; do
    for c in 1 8; do
      local rate
      rate=$(awk -v l="$l" -v c="$c" '$1 == "floor" {r = ""} $1 == l && $2 == c {r = $8} END {print r}' "$out")
      local who="$c client$( ((c > 1)) && echo s)"
      put "$who: creates/s" higher "$l" "$rate"
      if [[ -n "$floor" && -n "$rate" ]]; then
        put "$who: creates over the durability floor" higher "$l" \
          "$(awk -v r="$rate" -v f="$floor" 'BEGIN {printf "%.3f", r / f}')"
      fi
    done
    put "durability floor, inserts/s (one for both)" info "$l" "$floor"
  done
}

fig_mixed() {
  local out="$logs/mixed.txt"
  step mixed.txt env WRK=0 WRITES=20 CLIENTS=64 FLOOR=0 BENCH_BUILD="$tools" SEED_CACHE="$cache/seeds" \
    bash "$root/bench/mixed_load_bench.sh" "$SECS" base="${server[base]}" head="${server[head]}" || return 0
  for l in "${labels[@]}"; do
    # Only this run's row: the last of the label.
    read -r p99 cp99 rps < <(awk -v l="$l" '$1 == l && $2 == 64 {r = $5 " " $7 " " $9} END {print r}' "$out" | tr -d 'ms')
    put "64 mixed clients: p99 (ms)" lower "$l" "$p99"
    put "64 mixed clients: creates' p99 (ms)" lower "$l" "$cp99"
    put "64 mixed clients: req/s" higher "$l" "$rps"
  done
}

fig_growth() {
  local out="$logs/growth.txt" from
  from=$(lines_of "$out")
  step growth.txt env SIZES="$GROWTH_SIZES" READS="$GROWTH_READS" WRITES="$GROWTH_WRITES" SETTLE="$GROWTH_SETTLE" \
    BENCH_BUILD="$tools" \
    SEED_CACHE="$cache/seeds" bash "$root/bench/growth_bench.sh" base="${server[base]}" head="${server[head]}" ||
    return 0
  # label blocks request(26 wide) p50 p99 p99.9: this run's rows.
  tail -n +"$((from + 1))" "$out" | awk '$1 == "base" || $1 == "head" {
      kind = substr($0, 20, 26); sub(/ +$/, "", kind); split(substr($0, 47), v, " ")
      gsub(/ms/, "", v[1]); gsub(/ms/, "", v[3]); print $1 "|" $2 "|" kind "|" v[1] "|" v[3] }' > "$work/growth"
  for l in "${labels[@]}"; do
    awk -F'|' -v l="$l" -v s="$growth_small" -v b="$growth_large" '
      function size(n) { return n >= 1000000 ? n / 1000000 "M" : n / 1000 "k" }
      $1 == l && $2 == s { p[$3] = $4 }
      $1 == l && $2 == b { q[$3] = $4; t[$3] = $5; kinds[++n] = $3 }
      END { for (i = 1; i <= n; ++i) { k = kinds[i]
        if (k ~ /^(create|update)/) {
          if (q[k] > 0) printf "%s: p99.9 over p50 at %s|lower|%s|%.2f\n", k, size(b), l, t[k] / q[k]
          printf "%s: p99.9 at %s (ms)|lower|%s|%s\n", k, size(b), l, t[k]
        } else if (p[k] > 0) printf "read growth %s / %s: %s p50|lower|%s|%.2f\n", size(b), size(s), k, l, q[k] / p[k] } }' \
      "$work/growth" >> "$work/results"
  done
}

fig_bulk() {
  for l in "${order[@]}"; do
    local out=$logs/bulk-$l.txt
    step "bulk-$l.txt" taskset -c "$CLIENT_CPUS" env TAVRIN_SERVER_BINARY="$work/server-$l" \
      "$tools/bulk_load_bench" "$BULK_BLOCKS" 4 1000 beside || continue
    local line
    line=$(grep '^beside' "$out" | tail -1)
    put "bulk load beside 4 readers: last 10 batches over first 10" lower "$l" \
      "$(sed -E 's/.*\(([0-9.]+)x\).*/\1/' <<<"$line")"
    put "bulk load: median of the first 10 batches (ms)" lower "$l" \
      "$(sed -E 's/.*median first 10 ([0-9.]+) ms.*/\1/' <<<"$line")"
    put "bulk load: largest -wal (MiB)" lower "$l" "$(sed -E 's/.*largest -wal ([0-9.]+) MiB.*/\1/' <<<"$line")"
  done
}

fig_static() {
  for l in "${order[@]}"; do
    local out=$logs/static-$l.txt from
    from=$(lines_of "$out")
    step "static-$l.txt" env STATIC_ONLY=1 CLIENTS="$STATIC_CLIENTS" bash "$root/bench/http_bench.sh" "$STATIC_SECS" \
      "${server[$l]}" || continue
    tail -n +"$((from + 1))" "$out" | awk -v l="$l" '
      /^nginx static/ { size = $3 " " $4 }
      /ours \/ nginx/ { c = $4; sub(/c=/, "", c); r = $6; p = $9; sub(/x$/, "", r); sub(/x$/, "", p)
        printf "static %s, %s clients: rate over nginx|higher|%s|%s\n", size, c, l, r
        printf "static %s, %s clients: p99 over nginx|lower|%s|%s\n", size, c, l, p }' >> "$work/results"
  done
}

fig_import() {
  for l in "${order[@]}"; do
    local bench
    bench=$(bin_of "${commit[$l]}")/peer_sync_bench
    [[ -x "$bench" ]] || { note "no peer_sync_bench in ${commit[$l]}"; continue; }
    local out=$logs/import-$l.txt
    # Only the in-process runs, which come before the benchmarks; the
    # summary's other lines are then empty and its exit code means nothing.
    step "import-$l.txt" taskset -c "$SERVER_CPUS" env TAVRIN_BENCH_SCALE="$IMPORT_SCALE" "$bench" \
      --benchmark_filter='^$' || true
    local line
    line=$(grep '^import in process' "$out" | tail -1)
    [[ -n "$line" ]] || continue
    put "import of $(( 100000 / IMPORT_SCALE )) changes over one statement" lower "$l" \
      "$(sed -E 's/.*ratio +([0-9.]+).*/\1/' <<<"$line")"
    put "import of $(( 100000 / IMPORT_SCALE )) changes (ms)" lower "$l" \
      "$(sed -E 's/^import in process +([0-9.]+) ms.*/\1/' <<<"$line")"
  done
}

value_of() { sed -E "s/(^|.* )$1=([^ ]+).*/\2/" <<<"$2"; }

fig_memory() {
  local mode count size what
  for mode in bodies readers; do
    if [[ $mode == bodies ]]; then
      count=$bodies size=$bodies_mib what="$bodies create_block bodies of $bodies_mib MiB at once"
    else
      count=$readers size=$readers_mb what="$readers readers of $readers_mb MB reading nothing"
    fi
    for l in "${order[@]}"; do
      local out=$logs/memory-$mode-$l.txt
      step "memory-$mode-$l.txt" taskset -c "$CLIENT_CPUS" env TAVRIN_SERVER_BINARY="$work/server-$l" \
        "$tools/memory_bench" "$mode" "$count" "$size" || continue
      local line
      line=$(grep '^peak_mib=' "$out" | tail -1)
      put "$what: peak RSS (MiB)" lower "$l" "$(value_of peak_mib "$line")"
      put "$what: slowest /health (ms)" lower "$l" "$(value_of slowest_health_ms "$line")"
      put "$what: slowest small page read (ms)" lower "$l" "$(value_of slowest_read_ms "$line")"
      put "$what: answered 200 / refused" info "$l" "$(value_of ok "$line") / $(value_of refused "$line")"
    done
  done
}

# ---- Run ----

note "base $base, head $head; server cores $SERVER_CPUS, client cores $CLIENT_CPUS; logs in $logs"
[[ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ]] ||
  note "the working tree has changes: the builds are of the commits, the clients of the tree"
for run in $(seq "$runs"); do
  # Benches that take one server at a time run base first in odd runs,
  # head first in even ones; the scripts that take both alternate them
  # themselves (base first: the seeds take its schema).
  order=(base head)
  (( run % 2 == 1 )) || order=(head base)
  for f in $figures; do
    note "run $run/$runs: $f"
    "fig_$f"
  done
done

# ---- Table ----

{
  echo
  echo "bench/compare.sh: base $base $(git -C "$root" log -1 --format=%s "$base" | cut -c1-60)"
  echo "                  head $head $(git -C "$root" log -1 --format=%s "$head" | cut -c1-60)"
  echo "cores: server $SERVER_CPUS, clients $CLIENT_CPUS; runs: $runs$( ((runs > 1)) && echo " (medians)")"
  echo "sizes: mixed runs of ${SECS} s on 100k blocks; growth at $GROWTH_SIZES blocks, $GROWTH_READS reads" \
       "and $GROWTH_WRITES writes of each kind ($( ((GROWTH_SETTLE)) && echo "settled index" || echo "as loaded"));" \
       "bulk load of $BULK_BLOCKS blocks$( ((BULK_BLOCKS != 100000)) && echo " (the promise: 100,000)");" \
       "import of $(( 100000 / IMPORT_SCALE )) changes$( ((IMPORT_SCALE != 1)) && echo " (the promise: 100,000)");" \
       "static runs of $STATIC_SECS s" | fold -s -w 110
  [[ "${QUICK:-0}" == 1 ]] && echo "QUICK=1: sizes too small for the figures to mean anything"
  if [[ "$base" == "$head" ]]; then
    echo "both sides are the same build: every ratio below is this machine's noise"
  else
    echo "noise: compare a build with itself (bench/compare.sh $base $base) on the same cores to see it"
  fi
  echo
  awk -F'|' -v t="$threshold" '
    { key = $1; if (!(key in better)) { order[++n] = key; better[key] = $2 }
      i = ++count[key, $3]; v[key, $3, i] = $4 }
    function med(key, l,   m, a, i, j, x) {
      m = count[key, l]; if (m == 0) return ""
      for (i = 1; i <= m; ++i) a[i] = v[key, l, i]
      if (better[key] == "info") return a[m]
      for (i = 2; i <= m; ++i) { x = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > x + 0; --j) a[j + 1] = a[j]; a[j + 1] = x }
      return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    BEGIN { printf "%-70s %-5s %10s %10s %9s\n", "figure", "want", "base", "head", "head/base" }
    END {
      for (k = 1; k <= n; ++k) {
        key = order[k]; b = med(key, "base"); h = med(key, "head"); ratio = ""; mark = ""
        if (better[key] != "info" && b + 0 > 0 && h != "") {
          r = h / b; ratio = sprintf("%.2f", r)
          worse = better[key] == "higher" ? 1 / r : r
          if (worse > t + 0) mark = "WORSE"; else if (1 / worse > t + 0) mark = "better"
        }
        want = better[key] == "higher" ? "more" : better[key] == "lower" ? "less" : ""
        printf "%-70s %-5s %10s %10s %9s  %s\n", substr(key, 1, 70), want, (b == "" ? "-" : b), (h == "" ? "-" : h),
          ratio, mark
      }
    }' "$work/results"
  echo
  echo "marked: past $threshold in the bad direction (WORSE) or the good one (better); wall time" \
       "$(( ($(date +%s) - started) / 60 )) min $(( ($(date +%s) - started) % 60 )) s"
} | tee "$logs/table.txt"
