#!/usr/bin/env python3
"""Compares the kernel paths of libPixavon in whole processes of bench_Pixavon, interleaved
(reference, baseline, avx2, avx512, reference, ...), each process on one core (CPU, default 3): prints each
path's median Mpx/s per benchmark (the conversion itself, timed inside the process after it has
loaded), the median of the per-round ratios against the first path, each process's peak memory
(getrusage of the child) and the load average before and after.

usage: [CPU=n] bench/pixavon-paths.py build/release/bench/bench_Pixavon [rounds] [paths...]
"""
import csv
import io
import os
import statistics
import subprocess
import sys


def run(bench, path):
    env = dict(os.environ, PIXAVON_KERNELS=path)
    core = os.environ.get("CPU", "3")
    command = ["taskset", "-c", core, bench, "--benchmark_format=csv", "--benchmark_min_time=1"]
    child = subprocess.Popen(command, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"{bench} failed for {path}")
    text = out[out.index("name,"):]
    rates = {row["name"].split("/")[0]: float(row["Mpx/s"]) for row in csv.DictReader(io.StringIO(text))}
    return rates, usage.ru_maxrss / 1024.0


def main():
    bench = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    paths = sys.argv[3:] or ["reference", "baseline", "avx2", "avx512"]
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    rates = {p: [] for p in paths}
    peaks = {p: [] for p in paths}
    for _ in range(rounds):
        for p in paths:
            r, peak = run(bench, p)
            rates[p].append(r)
            peaks[p].append(peak)
    names = list(rates[paths[0]][0])
    print(f"{'benchmark':40} {'path':10} {'Mpx/s':>8} {'x ref':>7} {'peak MB':>8}")
    for name in names:
        for p in paths:
            median = statistics.median(r[name] for r in rates[p])
            ratio = statistics.median(rates[p][i][name] / rates[paths[0]][i][name] for i in range(rounds))
            print(f"{name:40} {p:10} {median:8.2f} {ratio:7.2f} {statistics.median(peaks[p]):8.1f}")
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
