#!/usr/bin/env bash
# Sets up the machine, builds, and starts the server with its defaults.
# Arguments are passed to tavrin-server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=OFF >/dev/null
ninja -C "$root/build" tavrin-server >&2
exec "$root/build/tavrin-server" "$@"
