#!/usr/bin/env python3
"""Compares the kernel paths of libPixavon in whole processes of bench_Pixavon, interleaved
(reference, baseline, avx2, avx512, reference, ...), each process on one core (CPU, default 3): prints each
path's median Mpx/s per benchmark (the conversion itself, timed inside the process after it has
loaded), the median of the per-round ratios against the first path, each process's peak memory
(getrusage of the child) and the load average before and after.

With AGAINST set to a second bench_Pixavon (another build, say of main), every path runs in both, one
after the other in each round, and the ratios are this build's rate over that one's for the same path.

usage: [CPU=n] [AGAINST=other/bench_Pixavon] bench/pixavon-paths.py build/release/bench/bench_Pixavon [rounds] [paths...]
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
    against = os.environ.get("AGAINST")
    # A run is (binary, path); the ratios divide each run by its reference run of the same round.
    runs = [(bench, p) for p in paths]
    if against:
        runs = [r for p in paths for r in ((against, p), (bench, p))]
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    rates = {r: [] for r in runs}
    peaks = {r: [] for r in runs}
    for _ in range(rounds):
        for r in runs:
            rate, peak = run(*r)
            rates[r].append(rate)
            peaks[r].append(peak)

    def reference(r):
        return (against, r[1]) if against else runs[0]

    names = list(rates[runs[0]][0])
    label = "x other" if against else "x ref"
    print(f"{'benchmark':40} {'build':6} {'path':10} {'Mpx/s':>8} {label:>7} {'peak MB':>8}")
    for name in names:
        for r in runs:
            median = statistics.median(x[name] for x in rates[r])
            base = rates[reference(r)]
            ratio = statistics.median(rates[r][i][name] / base[i][name] for i in range(rounds))
            build = "other" if against and r[0] == against else "this"
            print(f"{name:40} {build:6} {r[1]:10} {median:8.2f} {ratio:7.2f} {statistics.median(peaks[r]):8.1f}")
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
