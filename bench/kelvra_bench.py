"""The Python module's figures, side by side in one run, on the RouteViews
RIB and the RIS update file of the shared dumps:

- kelvra.dataframe(dump) against mrtsift --format json dump > /dev/null
  (target: at most 3 times) and against pd.read_json(..., lines=True) of
  that output (target: at least 10 times faster);
- records per second iterating kelvra.records(dump), the whole process on
  one core (target: at least 1 million) and unpinned, and on one core from
  the dump decompressed beforehand (the Python side without the
  decompression);
- columns=['prefix', 'origin_as'] against all columns (target: at most
  half the time);
- peak RSS of dataframe() in a fresh process, over the frame's own
  memory_usage(deep=True) (target: at most 2).

Each time is the median of REPEATS runs, the rows of a ratio measured in
turn within each repetition.

    PYTHONPATH=BUILD/python /usr/bin/python3 bench/kelvra_bench.py BUILD [REPEATS]
"""

import bz2
import gzip
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import pandas as pd

import kelvra

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
here = os.path.dirname(os.path.abspath(__file__))
mrt = os.environ.get("KELVRA_TEST_DATA_DIR", os.path.join(here, "..", "tests", "data"))
mrtsift = os.path.join(build, "mrtsift")
DUMPS = [
    ("RouteViews RIB", os.path.join(mrt, "routeviews.route-views.jinx.ribs.1401487200.bz2")),
    ("RIS updates", os.path.join(mrt, "rrc01.updates.20241001.0055.gz")),
]
missed = 0


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def medians(fns, n=repeats):
    runs = {k: [] for k in fns}
    for _ in range(n):
        for k, fn in fns.items():
            runs[k].append(timed(fn))
    return {k: statistics.median(v) for k, v in runs.items()}


def row(what, value, target=None, ok=None):
    global missed
    mark = ""
    if ok is not None:
        mark = "ok" if ok else "MISSED"
        missed += not ok
    print("  %-58s %12s  %-14s %s" % (what, value, target or "", mark))


def json_to_devnull(dump):
    with open(os.devnull, "wb") as null:
        subprocess.run([mrtsift, "--format", "json", dump], stdout=null, check=False)


def count_records(dump, jobs=None):
    n = 0
    for _ in kelvra.records(dump, jobs=jobs):
        n += 1
    return n


def on_one_core(fn):
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(saved)})
    try:
        return fn()
    finally:
        os.sched_setaffinity(0, saved)


# VmHWM, not ru_maxrss, which a child started from a large process
# inherits.
PEAK = r"""
import sys
import pandas, kelvra
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
base = hwm()
df = kelvra.dataframe(sys.argv[1])
print(hwm() - base, df.memory_usage(deep=True).sum() // 1024, len(df))
"""

for label, dump in DUMPS:
    if not os.path.exists(dump):
        print("%s: %s missing, skipped" % (label, dump))
        continue
    print("%s (%s)" % (label, os.path.basename(dump)))
    with tempfile.NamedTemporaryFile(suffix=".json") as js:
        subprocess.run([mrtsift, "--format", "json", dump], stdout=js, check=True)
        m = medians({
            "json": lambda: json_to_devnull(dump),
            "df": lambda: kelvra.dataframe(dump),
            "two": lambda: kelvra.dataframe(dump, columns=["prefix", "origin_as"]),
        })
        row("mrtsift --format json > /dev/null", "%.3f s" % m["json"])
        row("kelvra.dataframe(dump), all columns", "%.3f s" % m["df"])
        row("  over mrtsift --format json", "%.2f x" % (m["df"] / m["json"]), "<= 3",
            m["df"] <= 3 * m["json"])
        row("kelvra.dataframe(dump, columns=['prefix','origin_as'])", "%.3f s" % m["two"])
        row("  over all columns", "%.2f" % (m["two"] / m["df"]), "<= 0.5", m["two"] <= 0.5 * m["df"])
        # pandas is slow enough that fewer runs say as much.
        p = medians({"read_json": lambda: pd.read_json(js.name, lines=True),
                     "df": lambda: kelvra.dataframe(dump)}, n=max(1, min(repeats, 3)))
        row("pd.read_json(json output, lines=True)", "%.3f s" % p["read_json"])
        row("  over kelvra.dataframe", "%.1f x" % (p["read_json"] / p["df"]), ">= 10",
            p["read_json"] >= 10 * p["df"])
    n = count_records(dump)
    one = medians({"one": lambda: on_one_core(lambda: count_records(dump, jobs=1))})["one"]
    row("kelvra.records(dump), jobs=1, process on one core", "%.2f M/s" % (n / one / 1e6),
        ">= 1 M/s", n / one >= 1e6)
    with tempfile.NamedTemporaryFile(suffix=".mrt") as plain:
        opener = {".bz2": bz2.open, ".gz": gzip.open}.get(os.path.splitext(dump)[1], open)
        with opener(dump, "rb") as src:
            shutil.copyfileobj(src, plain)
        plain.flush()
        raw = medians({"raw": lambda: on_one_core(lambda: count_records(plain.name, jobs=1))})
        row("  the same from the decompressed dump", "%.2f M/s" % (n / raw["raw"] / 1e6))
    free = medians({"free": lambda: count_records(dump)})["free"]
    row("kelvra.records(dump), default jobs", "%.2f M/s" % (n / free / 1e6))
    r = subprocess.run([sys.executable, "-c", PEAK, dump], capture_output=True, text=True,
                       check=True)
    grown, deep, rows = map(int, r.stdout.split())
    row("dataframe peak RSS growth / memory_usage(deep=True)",
        "%.2f" % (grown / deep), "<= 2", grown <= 2 * deep)
    row("  (peak growth, frame, rows)", "%d / %d MiB, %d" % (grown // 1024, deep // 1024, rows))

print("targets missed: %d" % missed)
