# Sourced by the load scripts: starting a benchmark server that prints "port N" once listening.

# start_server LABEL OUT PROGRAM [ARGS...]: starts PROGRAM with its standard output in OUT and
# waits up to 5 s for its "port N" line. Sets server_pid (the program itself, for /proc) and
# server_port. When no port was printed it stops the program, says so, removes OUT and returns 1.
start_server() {
  local label="$1" out="$2"
  shift 2
  (exec "$@" >"$out") &
  server_pid=$!
  server_port=""
  for _ in $(seq 1 100); do
    server_port="$(sed -n 's/^port //p' "$out")"
    [ -n "$server_port" ] && return 0
    sleep 0.05
  done
  kill "$server_pid" 2>/dev/null || true
  echo "$label: did not start" >&2
  rm -f "$out"
  return 1
}
