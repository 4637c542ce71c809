#!/usr/bin/env bash
# Sets up the machine, builds everything, fuzzes the request and JSON
# readers and the query language for 30 seconds, then runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$root/scripts/setup.sh"

export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=OFF >/dev/null
ninja -C "$root/build"
bash "$root/fuzz/run.sh" 30
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure --timeout 600
