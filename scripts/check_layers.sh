#!/usr/bin/env bash
# Fails when a file under src/ includes a folder above its own layer. The
# order is written once, in the README's layout section (the line that
# starts with "Layers, from the bottom:"); a folder missing from it fails
# too, so a new folder gets its place before it is used.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

line=$(grep -m1 '^Layers, from the bottom:' "$root/README.md" || true)
if [[ -z "$line" ]]; then
  echo "check_layers: README.md has no 'Layers, from the bottom:' line" >&2
  exit 1
fi
mapfile -t order < <(grep -o '`[a-z_]*`' <<<"$line" | tr -d '`')
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

status=0
while IFS= read -r -d '' file; do
  rel=${file#"$root/src/"}
  if [[ "$rel" != */* ]]; then continue; fi  # main.cc sits above every layer
  own=${rel%%/*}
  if [[ -z "${rank[$own]+x}" ]]; then
    echo "check_layers: src/$own has no place in the README's layer order" >&2
    status=1
    continue
  fi
  while IFS= read -r inc; do
    dir=${inc%%/*}
    if [[ -z "${rank[$dir]+x}" ]]; then
      echo "src/$rel includes \"$inc\": src/$dir has no place in the layer order" >&2
      status=1
    elif ((rank[$dir] > rank[$own])); then
      echo "src/$rel includes \"$inc\" from layer '$dir', above its own layer '$own'" >&2
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$file")
done < <(find "$root/src" -type f \( -name '*.h' -o -name '*.cc' \) -print0)
exit $status
