#!/usr/bin/env bash
# "/api/local/state" of the console through the agent's handler and zelt::net::Server, side by
# side with the foundation's minimal reference server (bench/reference_server.cpp), in one run:
# `wrk -t2 -c64 --latency` on 127.0.0.1 against each, then the console's latency while 1000 TLS
# connections sit idle on the phone port.
#   bench/state_bench.sh [build-dir] [io-threads]
# build-dir defaults to build/release (configured as Release and built here).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/release}"
io_threads="${2:-1}"
duration="${BENCH_DURATION:-10s}"
connections="${BENCH_CONNECTIONS:-64}"

command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup installs it)" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target state_bench reference_server >/dev/null

# run <label> <program> [args...]: starts the program, waits for its "port N" line (and an
# optional "cookie ..." line), runs wrk on /api/local/state, stops the program and prints the
# requests per second and the latency percentiles.
run() {
  local label="$1"
  shift
  local out
  out="$(mktemp)"
  "$@" >"$out" &
  local pid=$!
  local port=""
  for _ in $(seq 1 100); do
    port="$(sed -n 's/^port //p' "$out")"
    [ -n "$port" ] && break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "$label: did not start" >&2
    kill "$pid" 2>/dev/null || true
    rm -f "$out"
    return 1
  fi
  local cookie
  cookie="$(sed -n 's/^cookie //p' "$out")"
  local url="http://127.0.0.1:$port/api/local/state"
  local header=()
  [ -n "$cookie" ] && header=(-H "Cookie: $cookie")
  curl -fsS "${header[@]}" "$url" >/dev/null  # warm-up and sanity check (fails on any non-2xx)
  local report
  report="$(wrk -t2 -c"$connections" -d"$duration" --latency "${header[@]}" "$url")"
  kill -TERM "$pid"
  wait "$pid" || true
  rm -f "$out"
  local rps p50 p99 errors
  rps="$(sed -n 's/^Requests\/sec: *//p' <<<"$report")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$report")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$report")"
  errors="$(sed -n 's/^ *Non-2xx or 3xx responses: *//p' <<<"$report")"
  printf '%-44s %12s requests/s   p50 %-9s p99 %-9s%s\n' "$label" "$rps" "$p50" "$p99" \
    "${errors:+   non-2xx: $errors}"
}

echo "wrk -t2 -c$connections -d$duration --latency GET /api/local/state"
run "reference_server (1 thread, inline)" "$build/bench/reference_server"
run "state_bench (agent handler, ioThreads=$io_threads)" "$build/bench/state_bench" serve "$io_threads"
echo
"$build/bench/state_bench" idle "${BENCH_IDLE:-1000}"
