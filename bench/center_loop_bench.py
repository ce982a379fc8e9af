#!/usr/bin/env python3
"""The command loop against the development center, beside minimal libcurl programs.

    bench/center_loop_bench.py [idle|ai|all] [--build DIR] [--duration S] [--rounds N]
    bench/center_loop_bench.py all --build build/release            (10 minutes idle, 500 rounds)
    bench/center_loop_bench.py idle --duration 60                   (a short try)

Starts tools/dev-center/start (center and client, signed in with the code the center sent) in a
folder of its own, then:

  idle  registers devices of its own at the center and runs bench/curl_poll with their tokens (the
        same poll body every 2 s on one kept-alive TLS connection; a second one also woken every
        250 ms between polls, as the client's loop is) beside the signed-in, idle client. After a
        10 s warm-up all are measured over the same --duration seconds: CPU time
        (utime + stime of /proc/PID/stat; the scheduler's exact run time of /proc/PID/schedstat
        beside it), per minute and as a share of one core, the client's threads one by one, VmRSS
        and VmHWM at the end, the polls each made (from the center's record) and the TCP
        connections each held to the center.
  ai    runs bench/ai_round_trip: the console's "/api/local/cloud/ai" against the same "ai" call
        made straight to the center with a token of its own, --rounds interleaved rounds on kept-
        alive connections; medians, the 90th percentile, the ratio of the medians and the client's
        CPU time per proxied call.

The machine's load (load average, and how busy all cores were over the window) is printed beside
the figures. The programs come from --build (default build/release, configured with
ZELT_BUILD_BENCH=ON):
    cmake --build build/release --target zelt-desktop zelt-dev-center curl_poll ai_round_trip
"""
import argparse
import http.cookiejar
import json
import os
import pathlib
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
PHONE = "13800000000"
POLL_BODY = '{"chat":true,"office":true,"busy":false,"active":""}'
TICK = os.sysconf("SC_CLK_TCK")
WARM_UP = 10.0


class Failure(Exception):
    pass


def until(predicate, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not within {timeout:.0f} s")
        time.sleep(0.1)


# ---- /proc ----

def cpu_seconds(path):
    """utime + stime of a /proc/PID or /proc/PID/task/TID folder, in seconds."""
    fields = (path / "stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def run_seconds(path):
    """The scheduler's run time (ns precise) of the threads alive now, or None where the kernel
    does not keep it. Threads that ended are missing, unlike in utime + stime."""
    try:
        return sum(int((task / "schedstat").read_text().split()[0]) for task in (path / "task").iterdir()) / 1e9
    except (OSError, ValueError, IndexError):
        return None


def memory_kib(pid):
    values = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, rest = line.partition(":")
        if name in ("VmRSS", "VmHWM"):
            values[name] = int(rest.split()[0])
    return values


def threads(pid):
    """tid → (name, cpu seconds) of every thread now alive."""
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            out[task.name] = ((task / "comm").read_text().strip(), cpu_seconds(task))
        except OSError:
            pass  # ended meanwhile
    return out


def connections_to(pid, port):
    """Local ports of the process's TCP connections to 127.0.0.1:port."""
    inodes = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for line in pathlib.Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local, remote, inode = fields[1], fields[2], fields[9]
        if inode in inodes and int(remote.split(":")[1], 16) == port:
            ports.add(int(local.split(":")[1], 16))
    return ports


def machine_busy():
    """(busy, total) jiffies of all cores so far."""
    values = [int(v) for v in pathlib.Path("/proc/stat").read_text().splitlines()[0].split()[1:]]
    idle = values[3] + values[4]
    return sum(values) - idle, sum(values)


def load_average():
    return pathlib.Path("/proc/loadavg").read_text().split()[0]


# ---- The center and the client ----

class Console:
    """The console page's requests: the owner cookie from the console address, then JSON."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.url = url
        self.origin = f"{parts.scheme}://{parts.netloc}"
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        self.opener.open(url, timeout=10).read()

    def cloud(self):
        with self.opener.open(self.origin + "/api/local/state", timeout=10) as reply:
            return json.load(reply)["cloud"]


class Run:
    def __init__(self, build, folder):
        self.folder = folder
        self.output = []
        env = dict(os.environ, HOME=str(folder / "home"))
        for name in ("ZELT_DEV_CENTER_CA", "ZELT_UPDATE_URL", "ZELT_CENTER_DIAL_ADDR"):
            env.pop(name, None)
        self.start = subprocess.Popen(
            [str(ROOT / "tools/dev-center/start"), "--build", str(build), "--dir", str(folder),
             "--sign-in", PHONE, "--no-browser", "--no-build"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, start_new_session=True, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def ready(self):
        """Waits for the client signed in and online; finds both processes."""
        folder = self.folder
        line = until(lambda: (folder / "client.json").exists() and (folder / "client.json").read_text().strip(),
                     "the client's line")
        self.console = Console(json.loads(line.splitlines()[0])["local_url"])
        self.cloud = until(lambda: (lambda c: c if c["enabled"] and c["online"] else None)(self.console.cloud()),
                           "the client online at the center")
        center = json.loads((folder / "center" / "center.json").read_text())
        self.base, self.ca = center["base"], center["ca"]
        self.port = urllib.parse.urlsplit(self.base).port
        self.client = self._child("zelt-desktop")
        self.center = self._child("zelt-dev-center")

    def _read(self):
        for line in self.start.stdout:
            self.output.append(line)

    def _child(self, name):
        found = subprocess.run(["pgrep", "-P", str(self.start.pid), "-x", name], capture_output=True, text=True)
        pids = found.stdout.split()
        if len(pids) != 1:
            raise Failure(f"{name}: {len(pids)} processes under the start script")
        return int(pids[0])

    def register(self, name):
        """A device of the bench's own: (token, device id)."""
        request = urllib.request.Request(
            self.base + "/api/ai/desktop/native/register",
            data=json.dumps({"platform": "windows", "name": name}).encode(),
            headers={"Content-Type": "application/json", "Origin": self.base})
        context = ssl.create_default_context(cafile=self.ca)
        with urllib.request.urlopen(request, context=context, timeout=10) as reply:
            device = json.load(reply)
        return device["token"], device["device_id"]

    def record_lines(self):
        path = self.folder / "center" / "record.jsonl"
        return path.read_text(encoding="utf-8").splitlines() if path.exists() else []

    def stop(self):
        if self.start.poll() is None:
            os.killpg(self.start.pid, signal.SIGINT)
            try:
                self.start.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.start.pid, signal.SIGKILL)
                self.start.wait()


# ---- The two measurements ----

def polls_in(lines, device):
    return sum(1 for line in lines
               if (e := json.loads(line))["kind"] == "call" and e["name"] == "poll" and e["device_id"] == device)


# The yardsticks beside the client: the poller alone, and the same poller woken every 250 ms between
# its polls as the client's loop is (the cost of the wake-ups by themselves).
POLLERS = (("curl_poll", ()), ("curl_poll+250ms", ("2000", "250")))


def idle(run, build, duration, sample):
    pollers = {}
    devices = {"client": run.cloud["device_id"]}
    try:
        for name, extra in POLLERS:
            token, devices[name] = run.register(name)
            poller = subprocess.Popen([str(build / "bench" / "curl_poll"), run.base, run.ca, *extra],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            pollers[name] = poller
            poller.stdin.write(token + "\n")
            poller.stdin.close()
            poller.stdin = None  # communicate() below must not flush it
        time.sleep(WARM_UP)
        pids = {"client": run.client, **{name: p.pid for name, p in pollers.items()}}
        names = list(pids)
        ports = {name: set() for name in names}

        def look():
            for name, pid in pids.items():
                ports[name] |= connections_to(pid, run.port)
            return {name: (cpu_seconds(pathlib.Path(f"/proc/{pid}")), run_seconds(pathlib.Path(f"/proc/{pid}")))
                    for name, pid in pids.items()}

        first_line = len(run.record_lines())
        load_start = load_average()
        busy_start = machine_busy()
        threads_start = threads(run.client)
        started = time.monotonic()
        marks = [(0.0, look())]
        print(f"idle: measuring {duration:.0f} s (load average {load_start}) ...", flush=True)
        while (elapsed := time.monotonic() - started) < duration:
            time.sleep(min(sample, duration - elapsed, 10.0))
            now = time.monotonic() - started
            if now - marks[-1][0] >= sample - 0.5 or now >= duration:
                marks.append((now, look()))
            else:
                look()  # connections only
        start, end = marks[0][1], marks[-1][1]
        elapsed = marks[-1][0]
        busy_end = machine_busy()
        load_end = load_average()
        threads_end = threads(run.client)
        memory = {name: memory_kib(pid) for name, pid in pids.items()}
        lines = run.record_lines()[first_line:]
        polls = {name: polls_in(lines, devices[name]) for name in names}
    finally:
        said = {}
        for name, poller in pollers.items():
            poller.send_signal(signal.SIGINT)
            said[name] = poller.communicate(timeout=30)

    print(f"idle: {elapsed:.0f} s, load average {load_start} at the start and {load_end} at the end, all cores "
          f"{100 * (busy_end[0] - busy_start[0]) / max(1, busy_end[1] - busy_start[1]):.0f} % busy")
    for name, (out, err) in said.items():
        print(f"{name}: {out.strip()}" + (f" ({err.strip()})" if err.strip() else ""))
    print("| program | CPU (stat) ms/min | % of a core | CPU (schedstat) ms/min | polls | connections | VmRSS | VmHWM |")
    print("|---|---|---|---|---|---|---|---|")
    per_minute = {}
    for name in names:
        stat = end[name][0] - start[name][0]
        exact = None if end[name][1] is None else end[name][1] - start[name][1]
        per_minute[name] = stat * 60 / elapsed
        exact_text = "-" if exact is None else f"{exact * 60000 / elapsed:.1f}"
        print(f"| {name} | {stat * 60000 / elapsed:.1f} | {100 * stat / elapsed:.3f} | {exact_text} | {polls[name]} "
              f"| {len(ports[name])} | {memory[name]['VmRSS'] / 1024:.1f} MB | {memory[name]['VmHWM'] / 1024:.1f} MB |")
    print("per interval, CPU ms (stat) " + " / ".join(names) + ":")
    for (t0, a), (t1, b) in zip(marks, marks[1:]):
        print(f"  {t0:5.0f}-{t1:5.0f} s  " + " / ".join(f"{(b[n][0] - a[n][0]) * 1000:4.0f}" for n in names))
    print("client threads over the window (CPU ms, stat):")
    for tid, (name, seconds) in sorted(threads_end.items(), key=lambda item: -item[1][1]):
        before = threads_start.get(tid, (name, 0.0))[1]
        print(f"  {tid:>8} {name:<16} {(seconds - before) * 1000:7.0f}")
    base = per_minute["curl_poll"]
    ratio = per_minute["client"] / base if base > 0 else float("inf")
    core = 100 * per_minute["client"] / 60
    rss = memory["client"]["VmRSS"] / 1024
    print(f"goals: client/curl_poll CPU {ratio:.2f} (≤ 1.5: {'met' if ratio <= 1.5 else 'NOT met'}), "
          f"{core:.3f} % of a core (< 0.5: {'met' if core < 0.5 else 'NOT met'}), "
          f"VmRSS {rss:.1f} MB (< 30: {'met' if rss < 30 else 'NOT met'})")
    ticked = per_minute["curl_poll+250ms"]
    if ticked > 0:
        print(f"client/curl_poll+250ms CPU {per_minute['client'] / ticked:.2f}")


def ai(run, build, rounds):
    token, _ = run.register("bench-ai")
    path = pathlib.Path(f"/proc/{run.client}")
    before = cpu_seconds(path), run_seconds(path)
    load_start = load_average()
    busy_start = machine_busy()
    done = subprocess.run([str(build / "bench" / "ai_round_trip"), run.console.url, run.base, run.ca, str(rounds)],
                          input=token + "\n", capture_output=True, text=True, timeout=600)
    after = cpu_seconds(path), run_seconds(path)
    busy_end = machine_busy()
    if done.returncode != 0:
        raise Failure(f"ai_round_trip: {done.stderr.strip()}")
    print(f"ai: {rounds} rounds, load average {load_start} at the start and {load_average()} at the end, all cores "
          f"{100 * (busy_end[0] - busy_start[0]) / max(1, busy_end[1] - busy_start[1]):.0f} % busy")
    print(done.stdout.strip())
    calls = rounds + 20  # the warm-up rounds too
    exact = "" if after[1] is None else f", {(after[1] - before[1]) * 1e6 / calls:.0f} µs (schedstat)"
    print(f"client CPU per proxied call: {(after[0] - before[0]) * 1e6 / calls:.0f} µs (stat){exact}")
    ratio = float(done.stdout.split("ratio ")[1].split()[0])
    print(f"goal: proxied/direct median {ratio:.2f} (≤ 1.5: {'met' if ratio <= 1.5 else 'NOT met'})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", nargs="?", choices=("idle", "ai", "all"), default="all")
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build/release")
    parser.add_argument("--duration", type=float, default=600.0, help="idle window in seconds (default 600)")
    parser.add_argument("--sample", type=float, default=60.0, help="seconds between CPU readings (default 60)")
    parser.add_argument("--rounds", type=int, default=500, help="AI rounds (default 500)")
    args = parser.parse_args()
    build = args.build.resolve()
    for program in ("src/zelt-desktop", "tools/zelt-dev-center", "bench/curl_poll", "bench/ai_round_trip"):
        if not (build / program).exists():
            sys.exit(f"{build / program} is missing; cmake --build {build} --target zelt-desktop zelt-dev-center "
                     "curl_poll ai_round_trip")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zelt-center-bench-"))
    run = None
    try:
        run = Run(build, folder)
        run.ready()
        if args.what in ("idle", "all"):
            idle(run, build, args.duration, args.sample)
        if args.what in ("ai", "all"):
            ai(run, build, args.rounds)
    except Failure as e:
        print(f"FAILED: {e}")
        if run:
            print("---- start's output ----\n" + "".join(run.output))
        return 1
    finally:
        if run:
            run.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
