#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for the given number of seconds (default 30).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
out="$root/build/fuzz"
mkdir -p "$out"
# The JSON header comes first, as the main build's precompiled header gives it.
# Line tables are enough for the sanitizers' stack traces.
san=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
flags=(-std=c++20 -O1 -gline-tables-only "${san[@]}" -I"$root/src" -I"$root/tests" -include nlohmann/json.hpp)
lib=(http/request http/parsed_size_bound common/strings
     common/json_reader common/json_reader_number common/json_reader_record common/json_reader_skip
     common/json_messages common/record_shape common/json_text
     commands/args query/tree query/tree_json query/tree_json_writer query/lexer query/parser query/printer
     db/query/planner db/query/planner_dates db/query/planner_statement db/regexp)
declare -A needs=(
  [request_fuzz]="http/request http/parsed_size_bound common/strings common/json_reader common/json_reader_number common/json_reader_record common/json_reader_skip common/json_messages common/record_shape common/json_text commands/args"
  [json_reader_fuzz]="common/json_reader common/json_reader_number common/json_reader_record common/json_reader_skip common/json_messages common/record_shape common/json_text common/strings"
  [query_fuzz]="db/query/planner db/query/planner_dates db/query/planner_statement db/regexp query/tree query/tree_json query/tree_json_writer query/lexer query/parser query/printer common/json_reader common/json_reader_number common/json_reader_record common/json_reader_skip common/json_messages common/record_shape common/json_text common/strings"
)
targets=()
for t in request_fuzz json_reader_fuzz query_fuzz; do
  if [[ -f "$root/fuzz/$t.cc" ]]; then targets+=("$t"); fi
done
# Each source is compiled once, all of them side by side, then each target
# links the objects it needs.
mkdir -p "$out/obj"
jobs_list=()
for src in "${lib[@]}"; do
  jobs_list+=("$root/src/$src.cc" "$out/obj/${src//\//_}.o")
done
for t in "${targets[@]}"; do
  jobs_list+=("$root/fuzz/$t.cc" "$out/obj/$t.o")
done
printf '%s\0' "${jobs_list[@]}" |
  FLAGS="${flags[*]} -fsanitize=fuzzer-no-link" xargs -0 -n 2 -P "$(nproc)" bash -c 'clang++ $FLAGS -c "$1" -o "$2"' _
for t in "${targets[@]}"; do
  objs=("$out/obj/$t.o")
  for src in ${needs[$t]}; do objs+=("$out/obj/${src//\//_}.o"); done
  clang++ -fsanitize=fuzzer "${san[@]}" "${objs[@]}" -lfmt -licuuc -lre2 -lsqlite3 -o "$out/$t"
done
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus-$t"
  echo "fuzzing $t for ${seconds}s" >&2
  dict=()
  if [[ -f "$root/fuzz/$t.dict" ]]; then dict=(-dict="$root/fuzz/$t.dict"); fi
  "$out/$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 "${dict[@]}" "$out/corpus-$t" >"$out/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz target ${targets[$i]} found a fault:" >&2
    tail -n 60 "$out/${targets[$i]}.log" >&2
    failed=1
  fi
done
exit $failed
