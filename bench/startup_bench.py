#!/usr/bin/env python3
"""Start-up time of the client: from exec to the headless JSON line, then Ctrl+C to exit.

    bench/startup_bench.py [zelt-desktop] [runs]
    bench/startup_bench.py build/release/src/zelt-desktop 30

Each run uses a fresh state directory and workspace, except that the phone certificate is made
once beforehand (a first start makes a new key pair; later starts reuse it), so the figures are
those of an ordinary start. Prints the median, the 90th percentile and the slowest run of both
the start (to the line) and the teardown (SIGINT to exit).
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

program = sys.argv[1] if len(sys.argv) > 1 else "build/release/src/zelt-desktop"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30

root = tempfile.mkdtemp(prefix="zelt-startup-")
state = os.path.join(root, "state")


def one(first=False):
    workspace = tempfile.mkdtemp(dir=root)
    started = time.perf_counter()
    child = subprocess.Popen([program, "-headless", "-state-dir", state, "-workspace", workspace],
                             stdout=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    ready = time.perf_counter()
    json.loads(line)
    child.send_signal(signal.SIGINT)
    status = child.wait(timeout=10)
    ended = time.perf_counter()
    if status != 0:
        sys.exit(f"exit status {status}")
    return (ready - started) * 1000, (ended - ready) * 1000


try:
    one(first=True)  # makes the certificate
    start, stop = zip(*(one() for _ in range(runs)))
    for name, values in (("start to headless line", start), ("SIGINT to exit", stop)):
        ordered = sorted(values)
        p90 = ordered[int(0.9 * (len(ordered) - 1))]
        print(f"{name}: median {statistics.median(values):.1f} ms, p90 {p90:.1f} ms, "
              f"max {max(values):.1f} ms ({runs} runs)")
finally:
    shutil.rmtree(root, ignore_errors=True)
