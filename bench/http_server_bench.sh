#!/usr/bin/env bash
# Throughput of zelt::net::Server against a minimal one-thread Asio server answering the same
# bytes inline. Both are driven by `wrk -t2 -c100 -d10s` on 127.0.0.1 for GET /ping.
#   bench/http_server_bench.sh [build-dir] [io-threads...]
# build-dir defaults to build/release (configured as Release and built here); each io-threads
# value (default: 1) runs http_trivial_server twice with that many I/O threads: every request
# through a handler thread, and every request answered by the fast handler on the I/O thread.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/release}"
shift || true
io_threads=("$@")
[ ${#io_threads[@]} -gt 0 ] || io_threads=(1)
duration="${BENCH_DURATION:-10s}"

# shellcheck source=bench/server_lib.sh
. "$(dirname "$0")/server_lib.sh"

command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup installs it)" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target http_trivial_server reference_server >/dev/null

# run <label> <program> [args...]: starts the program, waits for its "port N" line, runs wrk,
# stops the program and prints the requests per second.
run() {
  local label="$1"
  shift
  local out
  out="$(mktemp)"
  start_server "$label" "$out" "$@" || return 1
  local pid=$server_pid port=$server_port
  curl -fsS "http://127.0.0.1:$port/ping" >/dev/null  # warm-up and sanity check
  local rps
  rps="$(wrk -t2 -c100 -d"$duration" "http://127.0.0.1:$port/ping" | sed -n 's/^Requests\/sec: *//p')"
  kill -TERM "$pid"
  wait "$pid" || true
  rm -f "$out"
  printf '%-40s %12s requests/s\n' "$label" "$rps"
}

run "reference_server (1 thread, inline)" "$build/bench/reference_server"
for n in "${io_threads[@]}"; do
  run "http_trivial_server (ioThreads=$n)" "$build/bench/http_trivial_server" 0 "$n"
  run "http_trivial_server (ioThreads=$n, fast)" "$build/bench/http_trivial_server" 0 "$n" 1
done
