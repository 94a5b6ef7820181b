"""End-to-end tests of mrtsift-dask on local Dask clusters over the real
dumps, and of the GNU parallel recipe of the README.

Environment: MRTSIFT_BIN (the built mrtsift), MRTSIFT_DASK (the script),
TEST_DATA_DIR (the real dumps; the tests skip when it is absent, and fail
where the environment variable CI is set).
"""

import glob
import gzip
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

MRTSIFT = os.environ.get("MRTSIFT_BIN", "mrtsift")
DASK = os.environ.get("MRTSIFT_DASK", "mrtsift-dask")
SHARED = os.path.abspath(os.environ["TEST_DATA_DIR"]) if os.environ.get("TEST_DATA_DIR") else ""
PYTHON = "/usr/bin/python3"
FILTER = ["-attr", "COMMUNITY", "-or", "-type", "OPEN"]


def missing_data(why):
    # A CI run must test everything: there, missing data fails.
    if os.environ.get("CI"):
        raise AssertionError(f"test data missing (required where CI is set): {why}")
    raise unittest.SkipTest(f"test data missing: {why}")


def real_dumps():
    if not SHARED or not os.path.isdir(SHARED):
        missing_data(f"real dumps not found at '{SHARED}'")
    files = sorted(f for f in glob.glob(os.path.join(SHARED, "*")) if not f.endswith(".md"))
    if not files:
        missing_data(f"no real dumps in {SHARED}")
    return files


_direct = {}


def direct(files, words=FILTER):
    key = (tuple(files), tuple(words))
    if key not in _direct:
        _direct[key] = subprocess.run([MRTSIFT, *files, *words], capture_output=True)
    return _direct[key]


def run_dask(args, env=None, **kw):
    return subprocess.run([PYTHON, DASK, *args], capture_output=True, env=env, **kw)


def write_script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


class DaskRuns(unittest.TestCase):
    def setUp(self):
        self.dumps = real_dumps()
        self.tmp = tempfile.mkdtemp(prefix="mrtsift-dask-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # The real dumps, and copies of a few under the same names in
        # another folder.
        self.inputs = list(self.dumps)
        copies = os.path.join(self.tmp, "copies")
        os.mkdir(copies)
        for src in [d for d in self.dumps if os.path.getsize(d) < 400000][:3]:
            copy = os.path.join(copies, os.path.basename(src))
            shutil.copyfile(src, copy)
            self.inputs.append(copy)

    def out_dir(self, name="out"):
        return os.path.join(self.tmp, name)

    def check_outputs(self, out, inputs, compress=None):
        """Every output, diagnostics and status equal a direct run."""
        seen = {}
        for path in inputs:
            base = os.path.basename(path)
            name = base if base not in seen else f"{base}~{seen[base]}"
            seen[base] = seen.get(base, 0) + 1
            ref = direct([path])
            got_path = os.path.join(out, name + ".out" + (f".{compress}" if compress else ""))
            if compress == "gz":
                with gzip.open(got_path) as f:
                    got = f.read()
            elif compress == "zst":
                got = subprocess.run(["zstd", "-q", "-d", "-c", got_path], capture_output=True).stdout
            else:
                with open(got_path, "rb") as f:
                    got = f.read()
            self.assertEqual(got, ref.stdout, name)
            with open(os.path.join(out, name + ".err"), "rb") as f:
                self.assertEqual(f.read(), ref.stderr, name)
            with open(os.path.join(out, name + ".done")) as f:
                done = json.load(f)
            self.assertEqual(done["status"], ref.returncode, name)
            self.assertEqual(done["lines"], ref.stdout.count(b"\n"), name)
        self.assertEqual([e for e in os.listdir(out) if ".tmp-" in e], [])

    def test_outputs_and_merge_equal_direct_runs(self):
        for compress in (None, "zst", "gz"):
            with self.subTest(compress=compress):
                out = self.out_dir(f"out-{compress}")
                merged = os.path.join(self.tmp, f"merged-{compress}")
                extra = ["--compress", compress] if compress else []
                r = run_dask(["--workers", "3", "--out", out, "--merge", merged, *extra, "--mrtsift", MRTSIFT,
                              *self.inputs, "--", *FILTER])
                ref_all = direct(self.inputs)
                self.assertEqual(r.returncode, ref_all.returncode, r.stderr)
                self.check_outputs(out, self.inputs, compress)
                with open(merged, "rb") as f:
                    self.assertEqual(f.read(), ref_all.stdout)
                lines = ref_all.stdout.count(b"\n")
                self.assertGreater(lines, 1000)
                self.assertIn(f"{len(self.inputs)} files:".encode(), r.stderr)
                self.assertIn(f"{lines} lines written".encode(), r.stderr)

    def test_killed_worker_task_is_retried(self):
        # The first run on the chosen input kills the worker process that
        # runs it; the retry on a new worker must give the complete output.
        victim = max(self.dumps, key=os.path.getsize)
        flag = os.path.join(self.tmp, "killed")
        shim = os.path.join(self.tmp, "mrtsift")
        write_script(shim, f"""
for a; do
  if [ "$a" = "{victim}" ] && [ ! -e "{flag}" ]; then : > "{flag}"; kill -9 $PPID; sleep 30; fi
done
exec "{MRTSIFT}" "$@"
""")
        out = self.out_dir()
        inputs = [victim, *self.dumps[:4]]
        r = run_dask(["--workers", "2", "--out", out, "--mrtsift", shim, *inputs, "--", *FILTER])
        self.assertTrue(os.path.exists(flag))
        self.assertEqual(r.returncode, direct(inputs).returncode, r.stderr)
        self.check_outputs(out, inputs)

    def test_interrupted_run_resumes(self):
        stall = max(self.dumps, key=os.path.getsize)
        shim = os.path.join(self.tmp, "mrtsift")
        write_script(shim, f"""
for a; do [ "$a" = "{stall}" ] && [ -n "$STALL" ] && sleep 600; done
exec "{MRTSIFT}" "$@"
""")
        out = self.out_dir()
        args = ["--workers", "2", "--out", out, "--mrtsift", shim, *self.inputs, "--", *FILTER]
        env = dict(os.environ, STALL="1")
        p = subprocess.Popen([PYTHON, DASK, *args], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and len(glob.glob(os.path.join(out, "*.done"))) < len(self.inputs) - 1:
            time.sleep(0.2)
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        subprocess.run(["pkill", "-9", "-f", f"{shim} "], check=False)
        done_before = len(glob.glob(os.path.join(out, "*.done")))
        self.assertEqual(done_before, len(self.inputs) - 1)

        r = run_dask(args)
        self.assertEqual(r.returncode, direct(self.inputs).returncode, r.stderr)
        self.assertIn(f"{done_before} already complete".encode(), r.stderr)
        self.check_outputs(out, self.inputs)

    def test_failures_are_reported_per_file(self):
        out = self.out_dir()
        cut = os.path.join(self.tmp, "cut.mrt")
        with open(self.dumps[0], "rb") as src, open(cut, "wb") as dst:
            dst.write(src.read(1000))
        good = [d for d in self.dumps if d.endswith("updates.20161101.0000.bz2")] or self.dumps[:1]
        missing = os.path.join(self.tmp, "nothing-*.gz")
        r = run_dask(["--workers", "2", "--out", out, "--mrtsift", MRTSIFT, *good, cut, missing, "--", *FILTER])
        self.assertEqual(r.returncode, 1)
        err = r.stderr.decode()
        self.assertIn(f"mrtsift-dask: {missing}: no such input\n", err)
        ref = direct([cut])
        self.assertIn(f"mrtsift-dask: {cut}: mrtsift exited with status 1\n{ref.stderr.decode().rstrip()}", err)
        self.assertIn("2 files: 1 done, 1 failed, 0 already complete", err)

        # A worker without mrtsift: each file fails with the reason.
        env = dict(os.environ, PATH="/usr/bin:/bin")
        r = run_dask(["--workers", "1", "--out", self.out_dir("none"), "--mrtsift", "/nonexistent/mrtsift",
                      *good], env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"mrtsift not found on worker", r.stderr)
        self.assertIn(b"1 files: 0 done, 1 failed", r.stderr)

    def test_scheduler_and_workers_started_apart(self):
        # As on several hosts: a scheduler and workers started by hand.
        dask = shutil.which("dask", path="/usr/bin")
        if not dask:
            self.skipTest("the dask command is not installed")
        sched_file = os.path.join(self.tmp, "scheduler.json")
        procs = [subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                   "--scheduler-file", sched_file], stderr=subprocess.DEVNULL)]
        for _ in range(2):
            procs.append(subprocess.Popen([dask, "worker", "--scheduler-file", sched_file, "--nthreads", "1",
                                           "--no-dashboard"], stderr=subprocess.DEVNULL))
        for p in procs:
            self.addCleanup(p.wait)
            self.addCleanup(p.kill)
        deadline = time.monotonic() + 60
        while not (os.path.exists(sched_file) and os.path.getsize(sched_file)) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(sched_file) as f:
            address = json.load(f)["address"]
        out = self.out_dir()
        merged = os.path.join(self.tmp, "merged")
        inputs = self.dumps[:6]
        r = run_dask(["--scheduler", address, "--out", out, "--merge", merged, "--mrtsift", MRTSIFT, *inputs,
                      "--", *FILTER])
        self.assertEqual(r.returncode, direct(inputs).returncode, r.stderr)
        self.check_outputs(out, inputs)
        with open(merged, "rb") as f:
            self.assertEqual(f.read(), direct(inputs).stdout)

    def test_unreachable_scheduler(self):
        r = run_dask(["--scheduler", "tcp://127.0.0.1:9", "--out", self.out_dir(), self.dumps[0]], timeout=120)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"mrtsift-dask: cannot reach scheduler tcp://127.0.0.1:9: ", r.stderr)

    def test_full_output_disk(self):
        mnt = os.path.join(self.tmp, "small")
        os.mkdir(mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mnt], capture_output=True).returncode:
            self.skipTest("cannot mount a small tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", mnt])
        big = max(self.dumps, key=os.path.getsize)
        small = [d for d in self.dumps if d.endswith("quagga_rib")] or self.dumps[:1]
        r = run_dask(["--workers", "1", "--out", mnt, "--mrtsift", MRTSIFT, big, *small])
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"{big}: cannot write {mnt}/{os.path.basename(big)}.out: No space left on device".encode(),
                      r.stderr)
        self.assertIn(b"2 files: 1 done, 1 failed", r.stderr)


class ParallelRecipe(unittest.TestCase):
    def test_parallel_k_gives_one_run_output(self):
        dumps = real_dumps()
        if not shutil.which("parallel"):
            self.skipTest("GNU parallel is not installed")
        recipe = f"parallel --will-cite -k {MRTSIFT} -j 1 {{}} {' '.join(FILTER)} ::: " + " ".join(dumps)
        r = subprocess.run(["sh", "-c", recipe], capture_output=True)
        self.assertEqual(r.stdout, direct(dumps).stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
