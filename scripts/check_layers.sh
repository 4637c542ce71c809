#!/usr/bin/env bash
# Fails when a file under src/ includes a folder above its own layer, or a
# file under src/db includes an area above its own. Both orders are written
# once, in the README's layout section (the lines that start with "Layers,
# from the bottom:" and "Areas of `db`, from the bottom:"); a folder missing
# from its order fails too, so a new folder gets its place before it is
# used. db's own files (src/db/*.h, *.cc) sit below every area.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# read_order PREFIX ARRAY: the backquoted names of the README line that
# starts with PREFIX, bottom first.
read_order() {
  local line
  line=$(grep -m1 -F -- "$1" "$root/README.md" || true)
  if [[ -z "$line" || "$line" != "$1"* ]]; then
    echo "check_layers: README.md has no '$1' line" >&2
    exit 1
  fi
  mapfile -t "$2" < <(grep -o '`[a-z_]*`' <<<"${line#"$1"}" | tr -d '`')
}

read_order 'Layers, from the bottom:' layers
read_order 'Areas of `db`, from the bottom:' areas
declare -A rank area_rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
for i in "${!areas[@]}"; do area_rank[${areas[$i]}]=$i; done

# area_of PATH: sets `area` to the area of a path below db/
# ("blocks/blocks.h" -> blocks), or "" for db's own files.
area_of() {
  if [[ "$1" == */* ]]; then area=${1%%/*}; else area=""; fi
}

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
  own_area=""
  if [[ "$own" == db ]]; then
    area_of "${rel#db/}"
    own_area=$area
    if [[ -n "$own_area" && -z "${area_rank[$own_area]+x}" ]]; then
      echo "check_layers: src/db/$own_area has no place in the README's area order" >&2
      status=1
      continue
    fi
  fi
  while IFS= read -r inc; do
    dir=${inc%%/*}
    if [[ -z "${rank[$dir]+x}" ]]; then
      echo "src/$rel includes \"$inc\": src/$dir has no place in the layer order" >&2
      status=1
    elif ((rank[$dir] > rank[$own])); then
      echo "src/$rel includes \"$inc\" from layer '$dir', above its own layer '$own'" >&2
      status=1
    elif [[ "$own" == db && "$dir" == db ]]; then
      area_of "${inc#db/}"
      inc_area=$area
      [[ -z "$inc_area" || "$inc_area" == "$own_area" ]] && continue
      if [[ -z "${area_rank[$inc_area]+x}" ]]; then
        echo "src/$rel includes \"$inc\": src/db/$inc_area has no place in the area order" >&2
        status=1
      elif [[ -z "$own_area" ]]; then
        echo "src/$rel includes \"$inc\" from area '$inc_area', above db's own files" >&2
        status=1
      elif ((area_rank[$inc_area] > area_rank[$own_area])); then
        echo "src/$rel includes \"$inc\" from area '$inc_area', above its own area '$own_area'" >&2
        status=1
      fi
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$file")
done < <(find "$root/src" -type f \( -name '*.h' -o -name '*.cc' \) -print0)
exit $status
