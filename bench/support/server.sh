# What the HTTP bench scripts share, sourced once `work` names their scratch
# folder: the real server started on a data folder (pinned to the cores of
# SERVER_CPUS when set), its port read from its ready line, and stopped;
# `pin cores command...`, which runs a command on those cores (on any when
# the list is empty); the cores the server used; and a seeded workspace,
# kept in SEED_CACHE when set.
pin() {  # cores command...
  local cores=$1
  shift
  if [[ -n "$cores" ]]; then taskset -c "$cores" "$@"; else "$@"; fi
}

server_pid=
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}

start_server() {  # binary data-dir; sets port
  : > "$work/ready"
  # Started here, not through pin, so that $! is the server itself
  # (taskset runs it in its own place) and stop_server reaches it.
  if [[ -n "${SERVER_CPUS:-}" ]]; then
    taskset -c "$SERVER_CPUS" "$1" --port 0 --app-data-dir "$2" > "$work/ready" 2> "$work/server.log" &
  else
    "$1" --port 0 --app-data-dir "$2" > "$work/ready" 2> "$work/server.log" &
  fi
  server_pid=$!
  # A large workspace opened by a newer server for the first time may
  # build what it derives from the rows first.
  for _ in $(seq 6000); do [[ -s "$work/ready" ]] && break; sleep 0.1; done
  [[ -s "$work/ready" ]] || { echo "server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
  port=$(sed -E 's/.*"port":([0-9]+).*/\1/' "$work/ready")
}

server_cores() {  # seconds: the cores the running server used, its CPU time over that many seconds
  awk -v hz="$(getconf CLK_TCK)" -v s="$1" '{printf "%.2f", ($14 + $15) / hz / s}' "/proc/$server_pid/stat"
}

# seed_workspace SERVER DEST FUNCTION ARGS...: DEST holds a database SERVER
# created, filled by `FUNCTION ARGS... DEST`. With SEED_CACHE set the
# filled workspace is kept there and taken from there next time, under
# the function's name and arguments and a checksum of the seed (the
# function's text, its arguments and the schema SERVER creates): any
# build of the same schema takes the same seed.
seed_workspace() {
  local server=$1 dest=$2
  shift 2
  rm -rf "$dest" && mkdir -p "$dest"
  start_server "$server" "$dest"
  stop_server
  if [[ -z "${SEED_CACHE:-}" ]]; then
    "$@" "$dest"
    return
  fi
  local key kept
  key=$({ declare -f "$1"; echo "${*:2}"
          sqlite3 "$dest/tavrin.db" "PRAGMA user_version; SELECT sql FROM sqlite_schema ORDER BY name"; } |
        cksum | cut -d' ' -f1)
  kept=$SEED_CACHE/$(tr ' ' '-' <<<"$*")-$key
  if [[ ! -d "$kept" ]]; then
    "$@" "$dest"
    mkdir -p "$SEED_CACHE"
    cp -r "$dest" "$kept.part.$$"
    mv -T "$kept.part.$$" "$kept" 2>/dev/null || rm -rf "$kept.part.$$"  # another run kept it first
  else
    touch "$kept"  # used last: kept longest
    rm -rf "$dest" && cp -r "$kept" "$dest"
  fi
}
