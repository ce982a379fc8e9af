#!/usr/bin/env python3
"""Document generator speed, two builds side by side: CPU time and output size of the same
benchmarks from a build before a change and a build after it, in interleaved rounds.

    bench/office_speed.py BEFORE_BUILD AFTER_BUILD [rounds] [min_time]
    bench/office_speed.py /tmp/before/build build/release 9

Each build is a Release tree with the benchmarks (office_bench, office_ooxml_bench, pdf_bench).
A round runs every benchmark once from each build, the order of the two builds alternating from
round to round, so that a change of the machine's load during the run touches both sides alike.
Prints per benchmark the median CPU time (Google Benchmark's cpu_time: the benchmark thread's
own CPU time, which other load on the machine disturbs far less than wall time) of each build,
the median of the per-round ratios after / before with their range, and the output size of each.
BENCH_ONLY=REGEX keeps only the benchmarks whose name it matches.
"""
import json
import os
import re
import statistics
import subprocess
import sys

BENCHMARKS = [
    # (program, benchmark, counter holding the output size, unit of that counter)
    ("office_ooxml_bench", "BM_Generate/deck_30_slides_with_charts", "out_KiB", "KiB"),
    ("office_bench", "BM_Generate/png_bar", "out_KiB", "KiB"),
    ("office_bench", "BM_Generate/png_pie", "out_KiB", "KiB"),
    ("office_ooxml_bench", "BM_Generate/word_largest", "out_KiB", "KiB"),
    ("pdf_bench", "BM_Distinct/flate/3500", "MiB", "MiB"),
    ("pdf_bench", "BM_Generate/largest_prose", "MiB", "MiB"),
    ("pdf_bench", "BM_PdfDocument/hundred_pages_flate", "MiB", "MiB"),
]


def run(build, program, name, min_time):
    out = subprocess.run(
        [f"{build}/bench/{program}", f"--benchmark_filter=^{name}$", f"--benchmark_min_time={min_time}",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    found = [b for b in json.loads(out)["benchmarks"] if b["name"] == name]
    if not found:
        sys.exit(f"{build}: {program} has no benchmark {name}")
    b = found[0]
    if b.get("error_occurred"):
        sys.exit(f"{build}: {name}: {b.get('error_message')}")
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["cpu_time"] * scale, b


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    before, after = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    min_time = sys.argv[4] if len(sys.argv) > 4 else "0.5"
    only = os.environ.get("BENCH_ONLY")
    benchmarks = [b for b in BENCHMARKS if not only or re.search(only, b[1])]
    times = {(p, n): ([], []) for p, n, _, _ in benchmarks}
    sizes = {}
    for r in range(rounds):
        for program, name, counter, _ in benchmarks:
            order = [(0, before), (1, after)] if r % 2 == 0 else [(1, after), (0, before)]
            for side, build in order:
                ms, b = run(build, program, name, min_time)
                times[(program, name)][side].append(ms)
                sizes[(program, name, side)] = b.get(counter)
        print(f"round {r + 1} of {rounds} done", file=sys.stderr)
    print(f"| benchmark | before, CPU | after, CPU | after / before (range) | size before | size after |")
    print("|---|---|---|---|---|---|")
    for program, name, _, unit in benchmarks:
        b, a = times[(program, name)]
        ratios = sorted(x / y for x, y in zip(a, b))
        sb, sa = sizes[(program, name, 0)], sizes[(program, name, 1)]
        print(f"| {name} | {statistics.median(b):.1f} ms | {statistics.median(a):.1f} ms | "
              f"{statistics.median(ratios):.2f} ({ratios[0]:.2f}-{ratios[-1]:.2f}) | "
              f"{sb:.3f} {unit} | {sa:.3f} {unit} ({sa / sb:.3f}×) |")


main()
