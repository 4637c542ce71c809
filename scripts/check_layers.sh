#!/usr/bin/env bash
# Fails when a file under src/ includes a folder above its own layer, or a
# file of a layer whose parts are ranked (the areas of src/db, the parts
# of src/services and src/agent) includes a part above its own. The orders
# are written once, in the README's layout section (the lines that start
# with "Layers, from the bottom:", "Areas of `db`, from the bottom:",
# "Parts of `services`, from the bottom:" and "Parts of `agent`, from the
# bottom:"); a folder missing from its order fails too, so a new folder
# gets its place before it is used. A ranked layer's own files
# (src/db/*.h, src/agent/*.cc, ...) sit below every part of it.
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
declare -A rank part_rank ranked
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
# The ranked layers and the README line of each; part_rank is keyed
# "layer/part".
for entry in 'db:Areas of `db`, from the bottom:' 'services:Parts of `services`, from the bottom:' \
             'agent:Parts of `agent`, from the bottom:'; do
  layer=${entry%%:*}
  read_order "${entry#*:}" parts
  ranked[$layer]=1
  for i in "${!parts[@]}"; do part_rank[$layer/${parts[$i]}]=$i; done
done

# part_of PATH: sets `part` to the part of a path below a ranked layer's
# folder ("blocks/blocks.h" -> blocks), or "" for the layer's own files.
part_of() {
  if [[ "$1" == */* ]]; then part=${1%%/*}; else part=""; fi
}

# A ranked layer's word for its parts, as the messages say it.
kind_of() {
  if [[ "$1" == db ]]; then kind=area; else kind=part; fi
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
  own_part=""
  if [[ -n "${ranked[$own]+x}" ]]; then
    kind_of "$own"
    part_of "${rel#"$own"/}"
    own_part=$part
    if [[ -n "$own_part" && -z "${part_rank[$own/$own_part]+x}" ]]; then
      echo "check_layers: src/$own/$own_part has no place in the README's $kind order of '$own'" >&2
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
    elif [[ "$dir" == "$own" && -n "${ranked[$own]+x}" ]]; then
      part_of "${inc#"$own"/}"
      inc_part=$part
      [[ -z "$inc_part" || "$inc_part" == "$own_part" ]] && continue
      if [[ -z "${part_rank[$own/$inc_part]+x}" ]]; then
        echo "src/$rel includes \"$inc\": src/$own/$inc_part has no place in the $kind order of '$own'" >&2
        status=1
      elif [[ -z "$own_part" ]]; then
        echo "src/$rel includes \"$inc\" from $kind '$inc_part', above $own's own files" >&2
        status=1
      elif ((part_rank[$own/$inc_part] > part_rank[$own/$own_part])); then
        echo "src/$rel includes \"$inc\" from $kind '$inc_part', above its own $kind '$own_part'" >&2
        status=1
      fi
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$file")
done < <(find "$root/src" -type f \( -name '*.h' -o -name '*.cc' \) -print0)
exit $status
