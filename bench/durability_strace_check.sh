#!/usr/bin/env bash
# Durability check from outside (not part of the pass/fail tests): runs the
# server under strace while wrk sends a mixed load of writes (create_block,
# set_field_value, update_block) and reads, then checks every reply that
# followed frames written to the -wal file by the same thread: some sync of
# the -wal must have begun after the thread's last frame and ended before
# the reply went out. Prints the replies checked and the violations.
# Usage: bash bench/durability_strace_check.sh [seconds] [clients] [server-binary]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
clients=${2:-8}
bin=${3:-$root/build/tavrin-server}
command -v strace >/dev/null || { echo "needs strace" >&2; exit 1; }
command -v wrk >/dev/null || { echo "needs wrk" >&2; exit 1; }
work=$(mktemp -d)
trace_pid=
cleanup() {
  [[ -n "$trace_pid" ]] && kill "$trace_pid" 2>/dev/null && wait "$trace_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

strace -f --seccomp-bpf -ttt -T -y -s 16 -e trace=pwrite64,fdatasync,fsync,sendmsg -o "$work/trace" \
  "$bin" --port 0 --app-data-dir "$work/data" > "$work/ready" 2> "$work/server.log" &
trace_pid=$!
for _ in $(seq 300); do [[ -s "$work/ready" ]] && break; sleep 0.1; done
port=$(sed -E 's/.*"port":([0-9]+).*/\1/' "$work/ready")
call() {  # name json -> data json
  curl -s -X POST -H 'Content-Type: application/json' --data "$2" "http://127.0.0.1:$port/api/commands/$1" |
    python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["data"]))'
}
field_of() { python3 -c "import json,sys; d=json.loads(sys.argv[1]); print($2)" "$1"; }
page=$(field_of "$(call create_page '{"title":"Load"}')" 'd["id"]')
tag=$(field_of "$(call create_supertag '{"name":"Load"}')" 'd["id"]')
field=$(field_of "$(call define_field "{\"supertagId\":\"$tag\",\"name\":\"Hours\",\"fieldType\":\"text\"}")" 'd["id"]')
blocks=()
for i in $(seq 50); do
  blocks+=("$(field_of "$(call create_block_with_meta "{\"pageId\":\"$page\",\"content\":\"seed $i\",\"supertagId\":\"$tag\"}")" 'd["block"]["id"]')")
done
{
  echo "local page = '$page'"
  echo "local field = '$field'"
  printf "local blocks = {"
  printf "'%s'," "${blocks[@]}"
  echo "}"
  cat <<'LUA'
local n = 0
local function cmd(name, body)
  return wrk.format("POST", "/api/commands/" .. name, {["Content-Type"] = "application/json"}, body)
end
request = function()
  n = n + 1
  local r = math.random(100)
  local b = blocks[math.random(#blocks)]
  if r <= 30 then
    return cmd("create_block", '{"pageId":"' .. page .. '","content":"load ' .. n .. '"}')
  elseif r <= 55 then
    return cmd("set_field_value", '{"blockId":"' .. b .. '","fieldDefId":"' .. field .. '","value":"v' .. n .. '"}')
  elseif r <= 70 then
    return cmd("update_block", '{"id":"' .. b .. '","content":"edited ' .. n .. '"}')
  elseif r <= 85 then
    return cmd("get_block", '{"id":"' .. b .. '"}')
  else
    return cmd("search_all", '{"query":"load"}')
  end
end
LUA
} > "$work/mix.lua"
wrk -t"$(( clients < 4 ? clients : 4 ))" -c"$clients" -d"${secs}s" -s "$work/mix.lua" "http://127.0.0.1:$port" |
  grep -E "requests in|Requests/sec|Non-2xx|Socket errors" || true
# The server stops cleanly on SIGTERM; strace ends with it.
kill -TERM "$(sed -E 's/.*"pid":([0-9]+).*/\1/' "$work/ready")" 2>/dev/null || true
wait "$trace_pid" 2>/dev/null || true
trace_pid=

python3 - "$work/trace" <<'PY'
import re, sys
line_re = re.compile(r'^(\d+)\s+(\d+\.\d+)\s+(.*)$')
dur_re = re.compile(r'<(\d+\.\d+)>\s*$')
pending = {}      # pid -> (syscall, start, text) of an unfinished call
events = []       # (kind, pid, start, end, text)
for raw in open(sys.argv[1], errors='replace'):
    m = line_re.match(raw.rstrip('\n'))
    if not m:
        continue
    pid, t, rest = int(m.group(1)), float(m.group(2)), m.group(3)
    if rest.endswith('<unfinished ...>'):
        pending[pid] = (rest.split('(', 1)[0], t, rest)
        continue
    if rest.startswith('<...'):
        call, start, text = pending.pop(pid, (rest.split()[1], t, rest))
        text = text + rest
    else:
        call, start, text = rest.split('(', 1)[0], t, rest
    d = dur_re.search(rest)
    end = start + float(d.group(1)) if d else t
    if '-wal>' not in text and call != 'sendmsg':
        continue
    if call == 'pwrite64' and '-wal>' in text:
        events.append(('frame', pid, start, end))
    elif call in ('fdatasync', 'fsync') and '-wal>' in text and ' = 0' in text:
        events.append(('sync', pid, start, end))
    elif call == 'sendmsg' and 'HTTP/1.1' in text:
        events.append(('reply', pid, start, end))
syncs = sorted((s, e) for k, _, s, e in events if k == 'sync')
last_frame = {}
checked = violations = 0
import bisect
starts = [s for s, _ in syncs]
for kind, pid, start, end in sorted(events, key=lambda e: e[2]):
    if kind == 'frame':
        last_frame[pid] = max(last_frame.get(pid, 0.0), end)
    elif kind == 'reply' and pid in last_frame:
        f = last_frame.pop(pid)
        checked += 1
        i = bisect.bisect_left(starts, f)
        ok = any(e <= start for s, e in syncs[i:i + 64] if s >= f)
        if not ok:
            violations += 1
print(f"replies after -wal frames checked: {checked}; -wal syncs: {len(syncs)}; violations: {violations}")
PY
