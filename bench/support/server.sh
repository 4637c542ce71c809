# What the HTTP bench scripts share, sourced once `work` names their scratch
# folder: the real server started on a data folder (pinned to the cores of
# SERVER_CPUS when set), its port read from its ready line, and stopped; and
# `pin cores command...`, which runs a command on those cores (on any when
# the list is empty).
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
