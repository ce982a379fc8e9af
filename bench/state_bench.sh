#!/usr/bin/env bash
# "/api/local/state" of the console through the agent's handler and zelt::net::Server, side by
# side with the foundation's minimal reference server (bench/reference_server.cpp), in one run:
# `wrk -t2 -c64 --latency` on 127.0.0.1 against each, then the console's latency while 1000 TLS
# connections sit idle on the phone port.
#   bench/state_bench.sh [build-dir] [io-threads...]
# build-dir defaults to build/release (configured as Release and built here); each io-threads
# value (default: 1) runs state_bench once per round with that many I/O threads.
#
# Every round also runs the reference server padded to the state reply's size (its "pong" reply
# is about a tenth of it, and the bytes cost the kernel and wrk as much as the server).
#
# Environment: BENCH_DURATION (10s), BENCH_CONNECTIONS (64), BENCH_ROUNDS (1; rounds are
# interleaved and the medians printed at the end), BENCH_IDLE (1000 idle phone connections; 0
# skips that part), BENCH_OTHER=path (a second state_bench binary, e.g. an older build, run in
# every round beside the first), BENCH_PIN=1 (each server on core 0 and wrk with one thread on
# core 1, so that neither takes the other's core; compare the CPU per request then).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/release}"
shift || true
io_threads=("$@")
[ ${#io_threads[@]} -gt 0 ] || io_threads=(1)
duration="${BENCH_DURATION:-10s}"
connections="${BENCH_CONNECTIONS:-64}"
rounds="${BENCH_ROUNDS:-1}"
other="${BENCH_OTHER:-}"
pin_server=()
pin_load=()
wrk_threads=2
if [ -n "${BENCH_PIN:-}" ]; then
  command -v taskset >/dev/null || { echo "taskset is missing (util-linux)" >&2; exit 1; }
  pin_server=(taskset -c 0)
  pin_load=(taskset -c 1)
  wrk_threads=1
fi

# shellcheck source=bench/server_lib.sh
. "$(dirname "$0")/server_lib.sh"

command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup installs it)" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target state_bench reference_server >/dev/null

ticks="$(getconf CLK_TCK)"
results="$(mktemp)"
trap 'rm -f "$results"' EXIT

# CPU time (user + system) of a process in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Milliseconds from a wrk latency ("251.00us", "1.80ms", "1.02s").
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}

# run <label> <program> [args...]: starts the program, waits for its "port N" line (and an
# optional "cookie ..." line), runs wrk on /api/local/state, stops the program and prints the
# requests per second, the latency percentiles and the server's CPU time per request.
run() {
  local label="$1"
  shift
  local out
  out="$(mktemp)"
  start_server "$label" "$out" ${pin_server[@]+"${pin_server[@]}"} "$@" || return 1
  local pid=$server_pid port=$server_port
  local cookie
  cookie="$(sed -n 's/^cookie //p' "$out")"
  local url="http://127.0.0.1:$port/api/local/state"
  local header=()
  [ -n "$cookie" ] && header=(-H "Cookie: $cookie")
  curl -fsS "${header[@]}" "$url" >/dev/null  # warm-up and sanity check (fails on any non-2xx)
  local before after report
  before="$(cpu_ticks "$pid")"
  report="$(${pin_load[@]+"${pin_load[@]}"} wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency "${header[@]}" "$url")"
  after="$(cpu_ticks "$pid")"
  kill -TERM "$pid"
  wait "$pid" || true
  rm -f "$out"
  local rps p50 p99 errors total us
  rps="$(sed -n 's/^Requests\/sec: *//p' <<<"$report")"
  p50="$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$report")")"
  p99="$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$report")")"
  total="$(awk '/requests in/ {print $1}' <<<"$report")"
  errors="$(sed -n 's/^ *Non-2xx or 3xx responses: *//p' <<<"$report")"
  us="$(awk -v t=$((after - before)) -v hz="$ticks" -v n="$total" 'BEGIN { printf "%.2f", (n > 0 ? t * 1e6 / hz / n : 0) }')"
  printf '%-44s %10.0f req/s   p50 %7.3f ms   p99 %7.3f ms   cpu %5.2f us/req%s\n' "$label" "$rps" "$p50" "$p99" \
    "$us" "${errors:+   non-2xx: $errors}"
  printf '%s\t%s\t%s\t%s\t%s\n' "$label" "$rps" "$p50" "$p99" "$us" >>"$results"
}

# The size of the state reply (header and body), from one request.
reply_bytes() {
  local out pid port cookie size=""
  out="$(mktemp)"
  (exec "$build/bench/state_bench" serve 1 >"$out") &
  pid=$!
  for _ in $(seq 1 100); do
    port="$(sed -n 's/^port //p' "$out")"
    [ -n "$port" ] && break
    sleep 0.05
  done
  cookie="$(sed -n 's/^cookie //p' "$out")"
  [ -n "$port" ] && size="$(curl -fsS -o /dev/null -w '%{size_header} %{size_download}' -H "Cookie: $cookie" \
    "http://127.0.0.1:$port/api/local/state" | awk '{print $1 + $2}')"
  kill -TERM "$pid"
  wait "$pid" || true
  rm -f "$out"
  echo "$size"
}
size="$(reply_bytes)"

echo "wrk -t$wrk_threads -c$connections -d$duration --latency GET /api/local/state, $rounds round(s); state reply $size bytes"
for round in $(seq 1 "$rounds"); do
  [ "$rounds" -gt 1 ] && echo "-- round $round"
  run "reference_server (1 thread, inline)" "$build/bench/reference_server"
  run "reference_server, $size-byte reply" "$build/bench/reference_server" 0 "$size"
  for n in "${io_threads[@]}"; do
    run "state_bench (ioThreads=$n)" "$build/bench/state_bench" serve "$n"
    [ -n "$other" ] && run "$(basename "$other") other (ioThreads=$n)" "$other" serve "$n"
  done
done

if [ "$rounds" -gt 1 ]; then
  echo
  echo "medians of $rounds rounds (last columns: requests/s against the reference, and against it padded)"
  # Per label: the median of each column, then requests/s against the reference's and against the
  # padded reference's.
  awk -F'\t' '
    function median(list,   a, n, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { if (!($1 in rps)) order[++count] = $1; rps[$1] = rps[$1] " " $2; p50[$1] = p50[$1] " " $3; p99[$1] = p99[$1] " " $4; cpu[$1] = cpu[$1] " " $5 }
    END {
      ref = median(rps[order[1]])
      padded = median(rps[order[2]])
      for (i = 1; i <= count; i++) {
        l = order[i]
        printf "%-44s %10.0f req/s   p50 %7.3f ms   p99 %7.3f ms   cpu %5.2f us/req   %.2fx / %.2fx\n", l, median(rps[l]), median(p50[l]), median(p99[l]), median(cpu[l]), median(rps[l]) / ref, median(rps[l]) / padded
      }
    }' "$results"
fi

if [ "${BENCH_IDLE:-1000}" -gt 0 ]; then
  echo
  "$build/bench/state_bench" idle "${BENCH_IDLE:-1000}"
fi
