"""The Python module against the programs: records() is the json output of
mrtsift, dataframe() the frame built from it by hand, peers() nbrdump's
table; errors, file objects, early ends and memory."""

import gc
import io
import itertools
import json
import os
import resource
import signal
import subprocess
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest

import kelvra

MRTSIFT = os.environ["MRTSIFT_BIN"]
NBRDUMP = os.environ["NBRDUMP_BIN"]
SHARED = os.environ.get("TEST_DATA_DIR", "")
DUMPS = sorted(
    f for f in (os.listdir(SHARED) if os.path.isdir(SHARED) else []) if f != "MANIFEST.md"
)
RIB = "routeviews.route-views.jinx.ribs.1401487200.bz2"
UPDATES = "ris.rrc06.updates.1401488100.gz"
# Without the test data a run skips, or fails where CI is set.
if not DUMPS and os.environ.get("CI"):
    raise RuntimeError(f"no test dumps in {SHARED!r} (TEST_DATA_DIR)")
needs_dumps = pytest.mark.skipif(not DUMPS, reason="no test dumps")


def shared(name):
    return os.path.join(SHARED, name)


def mrtsift(*args, env=None):
    r = subprocess.run([MRTSIFT, *args], capture_output=True, env=env)
    return r.stdout.decode(), r.stderr.decode(), r.returncode


def parsed(out):
    return [json.loads(line) for line in out.splitlines()]


def diag_texts(err):
    return [line[len("mrtsift: "):] for line in err.splitlines()]


def threads():
    return len(os.listdir("/proc/self/task"))


def collect(it):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = list(it)
    return got, [str(w.message) for w in caught if issubclass(w.category, kelvra.DamageWarning)]


# --- records ---------------------------------------------------------------


# Beyond this many rows the frame built by hand takes longer than the rest
# of the suite; the largest dumps check the records only.
FRAME_BY_HAND_MAX = 60000


@needs_dumps
@pytest.mark.parametrize("name", DUMPS)
def test_records_are_the_json_lines_and_the_frame_is_built_from_them(name):
    out, err, _ = mrtsift("--format", "json", shared(name))
    lines = out.splitlines()
    # Side by side, so that the largest dumps are never held twice.
    n = 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for got, line in zip(kelvra.records(shared(name)), lines):
            assert got == json.loads(line), n
            n += 1
    assert n == len(lines)
    assert [str(w.message) for w in caught] == diag_texts(err)
    if len(lines) > FRAME_BY_HAND_MAX:
        return
    want = [json.loads(line) for line in lines]
    if sum(len(r.get("prefixes", ())) for r in want) > FRAME_BY_HAND_MAX:
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        frame = kelvra.dataframe(shared(name))
    pd.testing.assert_frame_equal(frame, frame_by_hand(want, shared(name)))


FILTERS = [
    "-type UPDATE",
    ["-peer", "3356", "-or", "-origin-as", "15169"],
    "-not ( -subnet 0.0.0.0/1 )",
    "-communities 2914:410",
]


@needs_dumps
@pytest.mark.parametrize("filter", FILTERS, ids=str)
@pytest.mark.parametrize("name", [UPDATES, "updates.20160811.1600.gz", "bird-rib6.20261231.042424.mrt.gz"])
def test_filters_and_jobs_agree_with_the_command_line(name, filter):
    words = filter.split() if isinstance(filter, str) else filter
    want = parsed(mrtsift("--format", "json", shared(name), *words)[0])
    for jobs in (1, 8):
        got, _ = collect(kelvra.records(shared(name), filter, jobs=jobs))
        assert got == want, jobs


@needs_dumps
def test_several_inputs_and_file_objects():
    names = [shared(UPDATES), shared("updates.bz2")]
    want = parsed(mrtsift("--format", "json", *names)[0])
    assert list(kelvra.records(names)) == want
    one = parsed(mrtsift("--format", "json", names[1])[0])
    with open(names[1], "rb") as f:
        assert list(kelvra.records(f)) == one
    with open(names[1], "rb") as f:
        assert list(kelvra.records(io.BytesIO(f.read()))) == one


# --- errors ----------------------------------------------------------------


def test_a_bad_filter_is_a_value_error_with_the_programs_message(tmp_path):
    dump = tmp_path / "empty.mrt"
    dump.write_bytes(b"")
    bad = tmp_path / "peers.txt"
    bad.write_text("AS1\n")
    for words in (
        ["-type", "FOO"],
        ["-origin-as"],
        ["(", "-type", "UPDATE"],
        ["-peer", str(bad)],
        ["-aspath", "(("],
    ):
        _, err, status = mrtsift(str(dump), *words)
        assert status == 1
        with pytest.raises(ValueError) as e:
            kelvra.records(str(dump), words)
        assert str(e.value) + "\n" in err.replace("mrtsift: ERROR: ", "")
        with pytest.raises(ValueError):
            kelvra.dataframe(str(dump), words)


def test_inputs_that_cannot_be_read(tmp_path):
    with pytest.raises(FileNotFoundError, match="missing.mrt"):
        kelvra.records(str(tmp_path / "missing.mrt"))
    with pytest.raises(IsADirectoryError):
        kelvra.dataframe(str(tmp_path))
    f = open(os.devnull, "rb")
    f.close()
    with pytest.raises(ValueError, match="closed file"):
        kelvra.records(f)
    with open(os.devnull) as text:
        with pytest.raises(TypeError, match="binary"):
            kelvra.records(text)
    with pytest.raises(ValueError, match="errors"):
        kelvra.records(os.devnull, errors="loud")


@needs_dumps
def test_damaged_data_warns_raises_or_is_ignored(tmp_path):
    data = open(shared(UPDATES), "rb").read()
    import gzip

    raw = gzip.decompress(data)
    cut = tmp_path / "cut.mrt"
    cut.write_bytes(raw[: len(raw) // 2])
    out, err, status = mrtsift("--format", "json", str(cut))
    assert status == 1 and err
    got, warned = collect(kelvra.records(str(cut)))
    assert got == parsed(out)
    assert warned == diag_texts(err)
    with pytest.raises(kelvra.DamageWarning) as e:
        list(kelvra.records(str(cut), errors="raise"))
    assert str(e.value) == diag_texts(err)[0]
    got, warned = collect(kelvra.records(str(cut), errors="ignore"))
    assert got == parsed(out) and warned == []


def test_a_filter_out_of_vm_heap_is_an_exception(tmp_path, monkeypatch):
    # A KEEPALIVE passes at the first test; an UPDATE fails every test and
    # runs the small heap out.
    def bgp4mp(msgtype, body=b""):
        msg = b"\xff" * 16 + (19 + len(body)).to_bytes(2, "big") + bytes([msgtype]) + body
        payload = (64500).to_bytes(4, "big") + (64501).to_bytes(4, "big") + b"\0\0\0\x01"
        payload += bytes([192, 0, 2, 1, 192, 0, 2, 2]) + msg
        return (1).to_bytes(4, "big") + (16).to_bytes(2, "big") + (4).to_bytes(2, "big") + \
            len(payload).to_bytes(4, "big") + payload

    update = bgp4mp(2, b"\0\0" + b"\0\x04" + b"\x40\x01\x01\x00" + bytes([24, 192, 0, 2]))
    path = tmp_path / "fault.mrt"
    path.write_bytes(bgp4mp(4) * 40 + update + bgp4mp(4) * 400)
    words = ["-type", "KEEPALIVE"] + ["-or", "-type", "OPEN"] * 400
    monkeypatch.setenv("MRTSIFT_VM_HEAP", "8192")
    out, err, status = mrtsift("--format", "json", str(path), *words, env=dict(os.environ))
    assert status == 1 and "heap" in err
    for jobs in (1, 4):
        it = kelvra.records(str(path), words, jobs=jobs)
        got = []
        with pytest.raises(RuntimeError, match="BGP VM heap memory exhausted"):
            for r in it:
                got.append(r)
        assert got == parsed(out)


# --- early ends and memory ------------------------------------------------


@needs_dumps
def test_an_abandoned_iterator_ends_its_threads():
    before = threads()
    for jobs in (1, 8):
        it = kelvra.records(shared(RIB), jobs=jobs)
        assert next(it)["kind"] == "rib"
        assert threads() > before
        del it
        gc.collect()
        assert threads() == before


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def read_one_and_close(it):
    next(it)
    it.close()


def read_one_in_a_with(it):
    with it:
        next(it)


def read_to_the_end(it):
    list(it)


def read_one_and_drop(it):
    next(it)
    del it
    gc.collect()


# Each way a read ends releases the run's threads and the descriptor lent
# by a file object, and a closed iterator ends.
@needs_dumps
@pytest.mark.parametrize(
    "end", [read_one_and_close, read_one_in_a_with, read_to_the_end, read_one_and_drop]
)
def test_each_end_of_a_read_releases_threads_and_descriptors(end):
    before = threads(), descriptors()
    with open(shared(UPDATES), "rb") as f:
        it = kelvra.records(f, jobs=4)
        assert threads() > before[0]
        end(it)
        if end is not read_one_and_drop:
            assert list(it) == []
        del it
        assert (threads(), descriptors()) == (before[0], before[1] + 1)


# Another thread may not read along while one waits in next; closing from
# it ends the read.
@needs_dumps
def test_a_read_waiting_in_another_thread():
    before = threads()
    it = kelvra.records([shared(RIB)] * 64, "-origin-as 4294967295")
    got = []
    reader = threading.Thread(target=lambda: got.append(list(it)))
    reader.start()
    time.sleep(0.2)
    with pytest.raises(ValueError, match="already executing"):
        next(it)
    it.close()
    reader.join(10)
    assert not reader.is_alive() and got == [[]]
    del it
    assert threads() == before


# Texts and integers repeat as one object; the lists and dicts of records
# held at once are all distinct.
@needs_dumps
@pytest.mark.parametrize("name", [RIB, UPDATES])
def test_records_share_no_mutable_objects(name):
    recs = list(itertools.islice(kelvra.records(shared(name), jobs=1), 3000))
    seen = set()

    def walk(o):
        if isinstance(o, (list, dict)):
            assert id(o) not in seen
            seen.add(id(o))
            for v in o.values() if isinstance(o, dict) else o:
                walk(v)

    for r in recs:
        walk(r)
    assert any(a.get("as_path") and a.get("as_path") == b.get("as_path") for a, b in zip(recs, recs[1:]))


def records_of(path):
    return list(kelvra.records(path))


def frame_of(path):
    return kelvra.dataframe(path)


@needs_dumps
@pytest.mark.parametrize("read", [records_of, frame_of])
def test_damage_warnings_name_the_callers_line(tmp_path, read):
    import gzip

    cut = tmp_path / "cut.mrt"
    cut.write_bytes(gzip.decompress(open(shared(UPDATES), "rb").read())[:5000])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        read(str(cut))
    assert caught
    assert {(w.filename, w.lineno) for w in caught} == {
        (__file__, read.__code__.co_firstlineno + 1)
    }


# Between records (Python code runs), or while the iterator waits for a
# filter that passes nothing (the engine runs).
@needs_dumps
@pytest.mark.parametrize("filter", [None, "-origin-as 4294967295"])
def test_keyboard_interrupt_stops_a_long_read(filter):
    before = threads()

    def interrupt(*_):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, interrupt)
    try:
        n = 0
        # Enough copies that no machine reads them all before the alarm.
        it = kelvra.records([shared(RIB)] * 64, filter)
        if filter:
            signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            for _ in it:
                if n == 0:
                    signal.setitimer(signal.ITIMER_REAL, 0.1)
                n += 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    del it
    gc.collect()
    assert n < 64 * 503590
    assert (n > 0) == (filter is None)
    assert threads() == before


@needs_dumps
def test_memory_stays_flat_over_a_rib_read_ten_times():
    it = kelvra.records([shared(RIB)] * 10)
    for i, _ in enumerate(it):
        if i == 600000:
            start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    end = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert i + 1 == 10 * 503590
    assert end - start < 64 * 1024  # KiB


# --- frames and peers ------------------------------------------------------


def as_path_text(segments):
    parts = []
    for s in segments:
        if not s["asns"]:
            continue
        if s["type"] == "set":
            parts.append("{" + ",".join(map(str, s["asns"])) + "}")
        else:
            parts.append(" ".join(map(str, s["asns"])))
    return " ".join(parts)


def origin_as(segments):
    segments = [s for s in segments if s["asns"]]
    if not segments or segments[-1]["type"] == "set":
        return None
    return segments[-1]["asns"][-1]


def frame_by_hand(recs, source):
    rows = []
    for r in recs:
        prefixes = [r["prefix"]] if "prefix" in r else r.get("prefixes") or [None]
        path = r.get("as_path")
        agg = r.get("aggregator")
        joined = lambda key: " ".join(r[key]) if key in r else None  # noqa: E731
        for p in prefixes:
            rows.append({
                "kind": r["kind"],
                "time": r["time"] * 10**9 + r["microseconds"] * 1000,
                "peer": r["peer"],
                "peer_as": r["peer_as"],
                "prefix": p,
                "path_id": r.get("path_id"),
                "as_path": as_path_text(path) if path is not None else None,
                "origin_as": origin_as(path) if path is not None else None,
                "next_hop": r["next_hops"][0] if r.get("next_hops") else None,
                "origin": r.get("origin"),
                "med": r.get("med"),
                "local_pref": r.get("local_pref"),
                "communities": joined("communities"),
                "large_communities": joined("large_communities"),
                "extended_communities": joined("extended_communities"),
                "aggregator": "%d %s" % (agg["as"], agg["address"]) if agg else None,
                "atomic_aggregate": bool(r.get("atomic_aggregate", False)),
                "corrupted": bool(r.get("corrupted", False)),
                "source": source,
            })
    cols = {c: [row[c] for row in rows] for c in kelvra.COLUMNS}
    data = {}
    for c in kelvra.COLUMNS:
        v = cols[c]
        if c == "time":
            v = pd.array(pd.to_datetime(np.array(v, dtype=np.int64), unit="ns", utc=True))
        elif c in ("path_id", "origin_as", "med", "local_pref"):
            v = pd.array(v, dtype="Int64")
        elif c == "peer_as":
            v = np.array(v, dtype=np.int64)
        elif c in ("atomic_aggregate", "corrupted"):
            v = np.array(v, dtype=bool)
        else:
            v = np.array(v, dtype=object)
        data[c] = v
    return pd.DataFrame(data, columns=kelvra.COLUMNS)


@needs_dumps
def test_columns_pick_a_subset_of_the_frame():
    full = kelvra.dataframe(shared(UPDATES), "-type UPDATE")
    for cols in (["prefix", "origin_as"], ["time"], ["source", "kind", "med"]):
        pd.testing.assert_frame_equal(
            kelvra.dataframe(shared(UPDATES), "-type UPDATE", columns=cols), full[cols])
    with pytest.raises(ValueError, match="unknown column"):
        kelvra.dataframe(shared(UPDATES), columns=["nope"])


# Frames filled at the same time with different columns each get theirs
# in full, though the engine's threads read what all of them want.
@needs_dumps
def test_frames_filled_at_once_with_different_columns():
    full = kelvra.dataframe(shared(UPDATES))
    picks = [["prefix", "origin_as"], ["as_path", "communities"], ["kind", "peer", "next_hop"]] * 2
    got = [None] * len(picks)

    def fill(i):
        got[i] = kelvra.dataframe(shared(UPDATES), columns=picks[i], jobs=2)

    ts = [threading.Thread(target=fill, args=(i,)) for i in range(len(picks))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    for cols, df in zip(picks, got):
        pd.testing.assert_frame_equal(df, full[cols])


@needs_dumps
@pytest.mark.parametrize("only_refs", [False, True])
def test_peers_are_nbrdumps_table(only_refs):
    args = ["-r"] if only_refs else []
    out = subprocess.run([NBRDUMP, *args, shared(RIB)], capture_output=True).stdout.decode()
    want = []
    for line in out.splitlines():
        addr, rest = line.split(" ")
        asn, as4 = rest.split("|")
        want.append((addr, int(asn), as4 == "1"))
    got = kelvra.peers(shared(RIB), only_refs=only_refs)
    assert list(got.columns) == ["peer", "peer_as", "as4"]
    assert list(got.itertuples(index=False, name=None)) == want
