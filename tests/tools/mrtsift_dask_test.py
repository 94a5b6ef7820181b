"""End-to-end tests of mrtsift-dask on local Dask clusters over the real
dumps, and of the GNU parallel recipe of the README.

Environment: MRTSIFT_BIN (the built mrtsift), MRTSIFT_DASK (the script),
TEST_DATA_DIR (the real dumps; the tests skip when it is absent, and fail
where the environment variable CI is set).
"""

import bz2
import glob
import gzip
import json
import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

MRTSIFT = os.environ.get("MRTSIFT_BIN", "mrtsift")
MRTSIFT = os.path.abspath(MRTSIFT) if os.sep in MRTSIFT else MRTSIFT
DASK = os.path.abspath(os.environ.get("MRTSIFT_DASK", shutil.which("mrtsift-dask") or "mrtsift-dask"))
SHARED = os.path.abspath(os.environ["TEST_DATA_DIR"]) if os.environ.get("TEST_DATA_DIR") else ""
PYTHON = "/usr/bin/python3"
FILTER = ["-attr", "COMMUNITY", "-or", "-type", "OPEN"]
# Lines of the driver's own: its messages and the rows of its table of
# message kinds. Anything else on its standard error is noise.
OWN_LINE = re.compile(r"mrtsift-dask: |\s+\d+\s+\d+  \S")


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


def direct(files, words=FILTER, options=(), cwd=None):
    key = (tuple(files), tuple(words), tuple(options), cwd)
    if key not in _direct:
        _direct[key] = subprocess.run([MRTSIFT, *options, *files, *words], capture_output=True, cwd=cwd)
    return _direct[key]


def run_dask(args, env=None, **kw):
    return subprocess.run([PYTHON, DASK, *args], capture_output=True, env=env, **kw)


def default_signals():
    # As at a terminal: whatever ran the tests may have left some ignored.
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_DFL)


def write_script(path, body, interpreter="/bin/sh"):
    with open(path, "w") as f:
        f.write(f"#!{interpreter}\n" + body)
    os.chmod(path, 0o755)


def logging_shim(path, log, drop=None):
    """A mrtsift that notes each command line it is given, one a line, and
    runs the real one (without the word `drop`)."""
    strip = f'for a; do shift; [ "$a" = "{drop}" ] || set -- "$@" "$a"; done\n' if drop else ""
    write_script(path, f'echo "$*" >> "{log}"\n{strip}exec "{MRTSIFT}" "$@"\n')


def runs_logged(log):
    try:
        with open(log) as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def ran_on(log, paths):
    """Which of `paths` a logged mrtsift was run on."""
    return {p for p in paths if any(f" {p} " in f" {line} " for line in runs_logged(log))}


def output_files(out):
    return sorted(glob.glob(os.path.join(out, "*.done")))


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

    def assert_quiet(self, stderr):
        noise = [line for line in stderr.decode().splitlines() if not OWN_LINE.match(line)]
        self.assertEqual(noise, [])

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
        # Dask's usual dashboard port taken, by us or by someone else: the
        # driver, which opens no dashboard, must not speak of it.
        port = socket.socket()
        self.addCleanup(port.close)
        try:
            port.bind(("", 8787))
            port.listen()
        except OSError:
            pass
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
                self.assert_quiet(r.stderr)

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
        self.assert_quiet(r.stderr)

    def test_stop_signal_is_passed_on_and_finished_files_kept(self):
        # The largest input, which runs first, waits for a signal; the
        # driver is stopped once every other input is done.
        stall = max(self.dumps, key=os.path.getsize)
        shim = os.path.join(self.tmp, "mrtsift")
        write_script(shim, f"""
import os, signal, sys, time
note = os.environ.get("STALL_NOTE")
if note and {stall!r} in sys.argv:
    def stop(signum, frame):
        with open(note, "a") as f:
            f.write(signal.Signals(signum).name + "\\n")
        os._exit(128 + signum)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)
    open(note + ".ready", "w").close()
    time.sleep(600)
os.execv({MRTSIFT!r}, [{MRTSIFT!r}] + sys.argv[1:])
""", interpreter=PYTHON)
        inputs = [stall, *sorted(self.dumps, key=os.path.getsize)[:8]]
        n = len(inputs)
        # SIGTERM to the driver alone; SIGINT to its process group, as the
        # terminal sends Ctrl-C.
        for signum, group in ((signal.SIGTERM, False), (signal.SIGINT, True)):
            name = signal.Signals(signum).name
            with self.subTest(signal=name):
                out = self.out_dir(name)
                note = os.path.join(self.tmp, f"note-{name}")
                args = ["--workers", "2", "--out", out, "--mrtsift", shim, *inputs, "--", *FILTER]
                p = subprocess.Popen([PYTHON, DASK, *args], env=dict(os.environ, STALL_NOTE=note),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=default_signals, start_new_session=True)
                self.addCleanup(p.kill)
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline and not (
                        len(output_files(out)) == n - 1 and os.path.exists(note + ".ready")):
                    time.sleep(0.05)
                (os.killpg if group else os.kill)(p.pid, signum)
                err = p.communicate(timeout=60)[1]
                self.assertEqual(p.returncode, -signum, err)
                done = 0
                for record in output_files(out):
                    with open(record) as f:
                        done += json.load(f)["outcome"] != "failed"
                self.assertEqual(err.decode(), f"mrtsift-dask: stopped by {name}: {done} of {n} files done, "
                                               f"kept in {out} for a rerun\n")
                with open(note) as f:
                    self.assertEqual(f.read(), f"{name}\n")
                self.assertEqual(len(output_files(out)), n - 1)
                self.assertEqual([e for e in os.listdir(out) if ".tmp-" in e], [])

        r = run_dask(args)
        self.assertEqual(r.returncode, direct(inputs).returncode, r.stderr)
        self.assertIn(f"{done} from an earlier run".encode(), r.stderr)
        self.check_outputs(out, inputs)

    def damaged_inputs(self):
        """Inputs of each outcome, under self.tmp: one read without fault,
        two read whole with a damaged message (under one name), two that
        end inside a record and a directory."""
        with open(os.path.join(SHARED, "updates.bz2"), "rb") as f:
            plain = bz2.decompress(f.read())
        # The first record is a BGP4MP_ET MESSAGE_AS4 over IPv4: its BGP
        # message, marker first, starts at byte 36.
        self.assertEqual(plain[36:52], b"\xff" * 16)
        damaged = bytearray(plain)
        damaged[36] = 0x00
        files = {"good": os.path.join(self.tmp, "good.bz2")}
        shutil.copyfile(os.path.join(SHARED, "updates.bz2"), files["good"])
        for key, sub in (("damaged1", "a"), ("damaged2", "b")):
            os.mkdir(os.path.join(self.tmp, sub))
            files[key] = os.path.join(self.tmp, sub, "damaged.mrt")
            with open(files[key], "wb") as f:
                f.write(damaged)
        for key, size in (("cut1", 5000), ("cut2", 9000)):
            files[key] = os.path.join(self.tmp, f"{key}.mrt")
            with open(files[key], "wb") as f:
                f.write(plain[:size])
        files["dir"] = os.path.join(self.tmp, "a-directory")
        os.mkdir(files["dir"])
        return files, plain

    def test_summary_counts_damaged_files_apart_from_failed_ones(self):
        files, plain = self.damaged_inputs()
        missing = os.path.join(self.tmp, "nothing-*.gz")
        out = self.out_dir()
        order = ["good", "damaged1", "damaged2", "cut1", "cut2", "dir"]
        inputs = [files[k] for k in order]
        # No filter: the damage of a message that a filter rejects is not
        # reported.
        r = run_dask(["--workers", "2", "--out", out, "--mrtsift", MRTSIFT, *inputs, missing])
        self.assertEqual(r.returncode, 1)
        lines = sum(direct([p], words=[]).stdout.count(b"\n") for p in inputs)
        read_whole = os.path.getsize(files["good"]) + 2 * len(plain)
        self.assertEqual(r.stderr.decode(), f"""\
mrtsift-dask: {missing}: no such input
mrtsift-dask: 6 files: 1 done, 2 done with warnings, 3 failed, 0 from an earlier run; \
{read_whole / 1024:.1f} KiB read, {lines} lines written
mrtsift-dask: messages by kind (count, files), each input's in full in {out}/NAME.err:
         2       2  I/O error while reading MRT dump: Unexpected end of data
         1       1  Can't open file: Is a directory
         2       2  WARNING: CORRUPT BGP MESSAGE: BGP message marker mismatch
mrtsift-dask: failed: {files["cut1"]}: I/O error while reading MRT dump at byte 5000: Unexpected end of data
mrtsift-dask: failed: {files["cut2"]}: I/O error while reading MRT dump at byte 9000: Unexpected end of data
mrtsift-dask: failed: {files["dir"]}: Can't open file: Is a directory
""")
        with open(os.path.join(out, "failed.txt")) as f:
            self.assertEqual(f.read(), "".join(f"{files[k]}\n" for k in ("cut1", "cut2", "dir")))
        # Each input's diagnostics in full, under its own name.
        for key, name in (("damaged2", "damaged.mrt~1"), ("cut1", "cut1.mrt")):
            with open(os.path.join(out, f"{name}.err"), "rb") as f:
                self.assertEqual(f.read(), direct([files[key]], words=[]).stderr)

        # No mrtsift here nor on the workers, which were asked to check
        # the filter.
        env = dict(os.environ, PATH="/usr/bin:/bin")
        r = run_dask(["--workers", "1", "--out", self.out_dir("none"), "--mrtsift", "/nonexistent/mrtsift",
                      files["good"]], env=env)
        self.assertEqual((r.returncode, r.stderr), (1, b"mrtsift-dask: mrtsift not found here nor on the workers "
                                                       b"(looked for /nonexistent/mrtsift and on PATH)\n"))

    def test_rerun_redoes_failed_and_changed_files(self):
        files, plain = self.damaged_inputs()
        log = os.path.join(self.tmp, "runs")
        shim = os.path.join(self.tmp, "mrtsift")
        logging_shim(shim, log)
        out = self.out_dir()
        inputs = list(files.values())
        args = ["--workers", "2", "--out", out, "--mrtsift", shim, *inputs]
        r = run_dask(args)
        self.assertIn(b"6 files: 1 done, 2 done with warnings, 3 failed, 0 from an earlier run", r.stderr)
        self.assertEqual(ran_on(log, inputs), set(inputs))

        # One cut input replaced by the whole file, the good one touched.
        with open(files["cut1"], "wb") as f:
            f.write(plain)
        st = os.stat(files["good"])
        os.utime(files["good"], ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
        os.unlink(log)
        r = run_dask(args)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"6 files: 2 done, 2 done with warnings, 2 failed, 2 from an earlier run", r.stderr)
        self.assertEqual(ran_on(log, inputs), {files[k] for k in ("good", "cut1", "cut2", "dir")})
        with open(os.path.join(out, "cut1.mrt.out"), "rb") as f:
            self.assertEqual(f.read(), direct([files["cut1"]], words=[]).stdout)

        # Failures kept: nothing runs but the check of the filter.
        os.unlink(log)
        r = run_dask([*args[:4], "--no-retry-failed", *args[4:]])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"6 files: 2 done, 2 done with warnings, 2 failed, 6 from an earlier run", r.stderr)
        self.assertIn(f"mrtsift-dask: failed: {files['cut2']}: I/O error".encode(), r.stderr)
        self.assertEqual(ran_on(log, inputs), set())
        self.assertEqual(len(runs_logged(log)), 1)

    def test_filter_refused_before_anything_runs(self):
        log = os.path.join(self.tmp, "runs")
        shim = os.path.join(self.tmp, "mrtsift")
        logging_shim(shim, log)
        cases = [
            ([], ["-typ", "UPDATE"]),
            ([], ["-aspath", "2914 |"]),
            ([], ["-type", "UPDATE", "-or"]),
            (["--format", "jsn"], ["-type", "UPDATE"]),
        ]
        for options, words in cases:
            with self.subTest(words=options + words):
                out = self.out_dir("never")
                r = run_dask(["--workers", "1", "--out", out, "--mrtsift", shim, self.dumps[0], "--",
                              *options, *words])
                ref = subprocess.run([MRTSIFT, *options, os.devnull, *words], capture_output=True)
                self.assertEqual(ref.returncode, 1)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", ref.stderr))
                self.assertFalse(os.path.exists(out))
                self.assertEqual(ran_on(log, self.dumps), set())

    def test_progress_on_a_terminal(self):
        # The smallest input ends last, well after the others.
        slow = sorted(self.dumps, key=os.path.getsize)[0]
        out = self.out_dir()
        shim = os.path.join(self.tmp, "mrtsift")
        write_script(shim, f"""case " $* " in *" {slow} "*)
  n=0; while [ $(ls {out}/*.done 2>/dev/null | wc -l) -lt 3 ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done
  sleep 1.2;;
esac
exec "{MRTSIFT}" "$@"
""")
        inputs = [slow, *sorted(self.dumps, key=os.path.getsize)[-3:]]
        total = sum(os.path.getsize(p) for p in inputs)
        master, slave = pty.openpty()
        p = subprocess.Popen([PYTHON, DASK, "--workers", "2", "--out", out, "--mrtsift", shim,
                              *inputs, "--", *FILTER], stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        screen = b""
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # the terminal is gone with the last process
                break
            if not data:
                break
            screen += data
        os.close(master)
        self.assertEqual(p.wait(), direct(inputs).returncode)
        text = screen.decode()
        # While the slow file runs: files and bytes done, and the time left.
        meter = re.findall(r"\r\[#+-*\] 3/4 files, ([\d.]+) MiB of ([\d.]+) MiB, \d+s left\x1b\[K", text)
        self.assertTrue(meter, text)
        self.assertEqual(meter[-1][1], f"{total / 2**20:.1f}")
        # The meter is wiped before the summary.
        self.assertRegex(text, r"\r\x1b\[Kmrtsift-dask: 4 files: ")

    def test_source_is_passed_with_merge(self):
        # Relative names: the tasks run where the driver does, and the
        # names mrtsift prints are those given.
        names = [os.path.relpath(p, self.tmp) for p in self.inputs if p.startswith(self.tmp)]
        log = os.path.join(self.tmp, "runs")
        shim = os.path.join(self.tmp, "mrtsift")
        logging_shim(shim, log, drop="--source")
        merged = os.path.join(self.tmp, "merged")
        r = run_dask(["--workers", "2", "--out", "out", "--merge", merged, "--source", "--mrtsift", shim, *names,
                      "--", *FILTER], cwd=self.tmp)
        self.assertEqual(r.returncode, direct(names, cwd=self.tmp).returncode, r.stderr)
        runs = runs_logged(log)
        self.assertEqual(len(runs), len(names) + 1)
        self.assertTrue(all(line.startswith("--source ") for line in runs), runs)
        self.assertEqual(ran_on(log, names), set(names))
        with open(merged, "rb") as f:
            self.assertEqual(f.read(), direct(names, cwd=self.tmp).stdout)

        # The real mrtsift: the merged lines carry their inputs' names, as
        # one mrtsift over all the inputs prints them; a mrtsift without
        # the option refuses it before anything runs.
        merged = os.path.join(self.tmp, "merged-source")
        r = run_dask(["--workers", "2", "--out", "out-source", "--merge", merged, "--source", "--mrtsift", MRTSIFT,
                      *names, "--", *FILTER], cwd=self.tmp)
        probe = subprocess.run([MRTSIFT, "--source", "-j", "1", os.devnull, *FILTER], capture_output=True)
        if probe.returncode == 0:
            ref = direct(names, options=["--source"], cwd=self.tmp)
            self.assertEqual(r.returncode, ref.returncode, r.stderr)
            with open(merged, "rb") as f:
                self.assertEqual(f.read(), ref.stdout)
            self.assertNotEqual(ref.stdout, direct(names, cwd=self.tmp).stdout)
        else:
            self.assertEqual((r.returncode, r.stderr), (1, probe.stderr))
            self.assertFalse(os.path.exists(merged))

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
        self.assert_quiet(r.stderr)

    def test_unreachable_scheduler(self):
        r = run_dask(["--scheduler", "tcp://127.0.0.1:9", "--connect-timeout", "1", "--out", self.out_dir(),
                      self.dumps[0]], timeout=120)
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
        self.assertIn(b"2 files: 1 done, 0 done with warnings, 1 failed", r.stderr)


HTTPMIRROR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "httpmirror.py")
RIS = "/ris/rrc01/2024.10/"
UPDATES = RIS + "updates.20241001.0055.gz"
BVIEW = RIS + "bview.20241001.0000.gz"


class ArchiveRuns(unittest.TestCase):
    """URL inputs and archive selections, against a local mirror of the RIS
    layout on 127.0.0.1 that holds two of the files of the window."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="mrtsift-dask-urls-")
        real_dumps()
        root = os.path.join(cls.tmp, "mirror")
        os.makedirs(root + RIS)
        shutil.copyfile(os.path.join(SHARED, "rrc01.updates.20241001.0055.gz"), root + UPDATES)
        shutil.copyfile(os.path.join(SHARED, "bview.20020722.2337.gz"), root + BVIEW)
        cls.log = os.path.join(cls.tmp, "requests")
        cls.server = subprocess.Popen([PYTHON, HTTPMIRROR, root, "--log", cls.log], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE)
        cls.base = f"http://127.0.0.1:{int(cls.server.stdout.readline())}"

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "server", None):
            cls.server.stdin.close()
            cls.server.wait()
        shutil.rmtree(cls.tmp, True)

    def requests(self, path):
        with open(self.log) as f:
            return sum(line.split(" ")[0] == path for line in f)

    def test_selection_equals_one_mrtsift_run(self):
        # From 00:00 to 00:57: the RIB of 00:00 read whole, the update file
        # of 00:55 cut at 00:57, eleven update files missing.
        selection = ["--archive-url", f"ris={self.base}/ris", "--collector", "rrc01",
                     "--from", "2024-10-01T00:00", "--until", "2024-10-01T00:57"]
        ref = subprocess.run([MRTSIFT, *selection, "--", *FILTER], capture_output=True)
        self.assertEqual(ref.returncode, 1)
        self.assertNotEqual(ref.stdout, direct([self.base + BVIEW, self.base + UPDATES]).stdout)
        missing = [f"{self.base}{RIS}updates.20241001.{h:02d}{m:02d}.gz" for h, m in
                   [(0, m) for m in range(0, 55, 5)]]
        self.assertEqual(ref.stderr.decode(), "".join(f"mrtsift: {u}: HTTP 404 Not Found\n" for u in missing))

        cache = os.path.join(self.tmp, "cache")
        os.mkdir(cache)
        paths = (BVIEW, UPDATES, missing[0][len(self.base):])
        before = [self.requests(p) for p in paths]
        got = {}
        for run, out in enumerate(("out", "out", "other")):
            merged = os.path.join(self.tmp, f"merged-{run}")
            # The cache named relative to where the driver runs.
            r = run_dask(["--workers", "2", "--out", out, "--merge", merged, "--mrtsift", MRTSIFT, *selection,
                          "--", "--cache", "cache", *FILTER], cwd=self.tmp)
            with open(merged, "rb") as f:
                got[run] = (r.returncode, f.read(), r.stderr.decode())
        size = sum(os.path.getsize(os.path.join(self.tmp, "mirror") + p) for p in (BVIEW, UPDATES))
        for run, (status, merged, err) in got.items():
            with self.subTest(run=run):
                self.assertEqual((status, merged), (ref.returncode, ref.stdout))
                earlier = 2 if run == 1 else 0
                self.assertIn(f"13 files: 2 done, 0 done with warnings, 11 failed, {earlier} from an earlier "
                              f"run; {size / 2**20:.1f} MiB read", err)
                self.assertIn(f"mrtsift-dask: failed: {missing[0]}: HTTP 404 Not Found\n", err)
        # The meter counts the bytes downloaded, as the cache holds them.
        master, slave = pty.openpty()
        p = subprocess.Popen([PYTHON, DASK, "--workers", "2", "--out", "meter", "--mrtsift", MRTSIFT, *selection,
                              "--", "--cache", "cache", *FILTER], cwd=self.tmp, stdout=subprocess.DEVNULL,
                             stderr=slave)
        os.close(slave)
        screen = b""
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            screen += data
        os.close(master)
        self.assertEqual(p.wait(), 1)
        self.assertIn(f"] 13/13 files (11 failed), {size / 2**20:.1f} MiB downloaded\x1b[K", screen.decode())
        # Each file fetched once, by a worker, and reused from its cache.
        self.assertEqual([self.requests(p) - n for p, n in zip(paths, before)], [1, 1, 4])
        self.assertEqual(sorted(os.listdir(os.path.join(cache, self.base[7:].replace(":", "_") + RIS))),
                         ["bview.20241001.0000.gz", "updates.20241001.0055.gz"])

    def test_urls_named_with_a_window(self):
        window = ["--from", "2024-10-01T00:56", "--until", "2024-10-01T00:58"]
        url = self.base + UPDATES
        ref = subprocess.run([MRTSIFT, *window, url, *FILTER], capture_output=True)
        self.assertEqual(ref.returncode, 0)
        self.assertNotEqual(ref.stdout, direct([url]).stdout)
        merged = os.path.join(self.tmp, "merged-named")
        for other in ("ftp://127.0.0.1/x.gz", "file:///etc/passwd"):
            with self.subTest(other=other):
                r = run_dask(["--workers", "1", "--out", os.path.join(self.tmp, "named"), "--merge", merged,
                              "--mrtsift", MRTSIFT, *window, url, other, "--", *FILTER])
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.decode().startswith(
                    f"mrtsift-dask: {other}: unsupported URL scheme (only http and https are read)\n"
                    "mrtsift-dask: 1 files: 1 done,"), r.stderr)
                with open(merged, "rb") as f:
                    self.assertEqual(f.read(), ref.stdout)

        # The selection listed as mrtsift lists it, without an output folder.
        selection = ["--collector", "rrc01,route-views2", *window, "--ribs", "--archive-url", "ris=" + self.base]
        r = run_dask(["--mrtsift", MRTSIFT, "--list", *selection])
        ref = subprocess.run([MRTSIFT, *selection, "--list"], capture_output=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, ref.stdout, b""))
        # mrtsift's own verdict on a bad selection.
        r = run_dask(["--mrtsift", MRTSIFT, "--out", os.path.join(self.tmp, "never"), "--collector", "rv",
                      *window])
        self.assertEqual((r.returncode, r.stderr), (1, b"mrtsift: Unknown collector: rv (RIPE RIS rrcNN or "
                                                       b"RouteViews route-views...)\n"))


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
