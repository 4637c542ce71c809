#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for the given number of seconds (default 30).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
out="$root/build/fuzz"
mkdir -p "$out"
# The JSON header comes first, as the main build's precompiled header gives it.
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src"
       -include nlohmann/json.hpp)
common=("$root/src/http/request.cc" "$root/src/common/strings.cc" "$root/src/common/json_reader.cc"
        "$root/src/common/json_text.cc" "$root/src/commands/args.cc")
clang++ "${flags[@]}" "$root/fuzz/request_fuzz.cc" "${common[@]}" -lfmt -o "$out/request_fuzz"
targets=(request_fuzz)
if [[ -f "$root/fuzz/json_reader_fuzz.cc" ]]; then
  clang++ "${flags[@]}" "$root/fuzz/json_reader_fuzz.cc" "$root/src/common/json_reader.cc" \
    "$root/src/common/json_text.cc" "$root/src/common/strings.cc" -lfmt -o "$out/json_reader_fuzz"
  targets+=(json_reader_fuzz)
fi
if [[ -f "$root/fuzz/query_fuzz.cc" ]]; then
  clang++ "${flags[@]}" "$root/fuzz/query_fuzz.cc" "$root"/src/query/{tree,tree_json,lexer,parser,printer}.cc \
    "$root/src/common/json_reader.cc" "$root/src/common/json_text.cc" "$root/src/common/strings.cc" \
    -lfmt -licuuc -o "$out/query_fuzz"
  targets+=(query_fuzz)
fi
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
