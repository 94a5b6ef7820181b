"""URL inputs and archive selections of the Python module, against a local
mirror (tests/support/httpmirror.py) and the command line on the same
files: records(), dataframe() and peers() read what mrtsift reads."""

import datetime
import os
import shutil
import subprocess
import sys
import warnings

import pandas as pd
import pytest

import kelvra
from kelvra_test import collect, diag_texts, mrtsift, needs_dumps, parsed, shared

NBRDUMP = os.environ["NBRDUMP_BIN"]
MIRROR = os.path.join(os.path.dirname(__file__), "..", "support", "httpmirror.py")

RIS_UPDATES = "ris/rrc01/2024.10/updates.20241001.0055.gz"
RIS_MISSING = "ris/rrc01/2024.10/updates.20241001.0050.gz"
RIS_BVIEW = "ris/rrc03/2002.07/bview.20020723.0000.gz"
RV_UPDATES = "rv/bgpdata/2016.11/UPDATES/updates.20161101.0000.bz2"
FILES = {
    RIS_UPDATES: "rrc01.updates.20241001.0055.gz",
    RIS_BVIEW: "bview.20020722.2337.gz",
    RV_UPDATES: "updates.20161101.0000.bz2",
}


@pytest.fixture(scope="module")
def mirror(tmp_path_factory):
    root = tmp_path_factory.mktemp("mirror")
    for rel, name in FILES.items():
        os.makedirs(root / os.path.dirname(rel), exist_ok=True)
        shutil.copy(shared(name), root / rel)
    log = root / "requests.log"
    srv = subprocess.Popen([sys.executable, MIRROR, str(root), "--log", str(log)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    port = int(srv.stdout.readline())

    class Mirror:
        def url(self, path):
            return "http://127.0.0.1:%d/%s" % (port, path)

        def requests(self):
            return log.read_text().splitlines() if log.exists() else []

        ris = "http://127.0.0.1:%d/ris" % port
        rv = "http://127.0.0.1:%d/rv" % port

    yield Mirror()
    srv.stdin.close()
    srv.wait(timeout=10)


pytestmark = needs_dumps


def test_a_url_reads_as_its_file(mirror):
    url = mirror.url(RIS_UPDATES)
    path = shared(FILES[RIS_UPDATES])
    got, warned = collect(kelvra.records(url, "-type UPDATE", jobs=2))
    assert warned == []
    assert got == list(kelvra.records(path, "-type UPDATE"))
    assert got and got == parsed(mrtsift("--format", "json", path, "-type", "UPDATE")[0])
    frame = kelvra.dataframe([url])
    pd.testing.assert_frame_equal(frame.drop(columns="source"),
                                  kelvra.dataframe(path).drop(columns="source"))
    assert set(frame["source"]) == {url}
    bview = mirror.url(RIS_BVIEW)
    pd.testing.assert_frame_equal(kelvra.peers(bview), kelvra.peers(shared(FILES[RIS_BVIEW])))


@pytest.mark.parametrize("path", ["status/404/" + RIS_UPDATES, "tofile/" + RIS_UPDATES])
def test_a_failed_transfer_warns_as_the_command_line_reports_it(mirror, path):
    url = mirror.url(path)
    out, err, status = mrtsift("--format", "json", url)
    assert status == 1 and err
    got, warned = collect(kelvra.records(url))
    assert got == parsed(out)
    assert warned == diag_texts(err)
    with pytest.raises(kelvra.DamageWarning, match="127.0.0.1"):
        list(kelvra.records(url, errors="raise"))


def test_a_transfer_broken_for_good_keeps_the_records_before_it(mirror):
    # The first answer breaks and the server cannot resume.
    url = mirror.url("norange/300000/" + RIS_UPDATES)
    got, warned = collect(kelvra.records(url, retries=1))
    full = list(kelvra.records(shared(FILES[RIS_UPDATES])))
    assert 0 < len(got) < len(full) and got == full[:len(got)]
    assert len(warned) == 1 and warned[0].startswith(url + ": ") and "300000" in warned[0]


def window_args(ris, rv):
    return ["--archive-url", "ris=" + ris, "--archive-url", "routeviews=" + rv]


# (keyword arguments, the command line's words of the same selection)
SELECTIONS = [
    (dict(collector="rrc01", start="2024-10-01T00:55", end="2024-10-01T00:57"),
     ["--collector", "rrc01", "--from", "2024-10-01T00:55", "--until", "2024-10-01T00:57"]),
    (dict(collector=["rrc01"], start=datetime.datetime(2024, 10, 1, 0, 56, 30),
          end=1727744400, updates=True),
     ["--collector", "rrc01", "--from", "2024-10-01T00:56:30", "--until", "1727744400",
      "--updates"]),
    (dict(collector="rrc03,route-views2", start="2002-07-22T23:00", end=datetime.date(2002, 7, 24),
          ribs=True),
     ["--collector", "rrc03,route-views2", "--from", "2002-07-22T23:00", "--until", "2002-07-24",
      "--ribs"]),
    (dict(collector="route-views2", start=1477958400.0, end="2016-11-01T00:05:30.5"),
     ["--collector", "route-views2", "--from", "1477958400", "--until", "2016-11-01T00:05:30.5"]),
]


@pytest.mark.parametrize("kwargs,words", SELECTIONS)
def test_a_selection_reads_and_lists_what_the_command_line_does(mirror, kwargs, words):
    args = window_args(mirror.ris, mirror.rv)
    listed = mrtsift(*words, *args, "--list")[0].splitlines()
    urls = {"ris": mirror.ris, "routeviews": mirror.rv}
    assert kelvra.archive_files(archive_url=urls, **kwargs) == listed
    out, err, _ = mrtsift("--format", "json", *words, *args)
    got, warned = collect(kelvra.records(archive_url=urls, **kwargs))
    assert got == parsed(out)
    assert warned == diag_texts(err)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        frame = kelvra.dataframe(archive_url=urls, **kwargs)
        each = [kelvra.dataframe(u, start=kwargs["start"], end=kwargs["end"])
                if "/updates." in u else kelvra.dataframe(u) for u in listed]
    pd.testing.assert_frame_equal(frame, pd.concat(each, ignore_index=True))


def test_a_file_missing_from_the_archive_is_reported_and_the_others_read(mirror):
    # rrc01's 00:50 file is not on the mirror.
    kwargs = dict(collector="rrc01", start="2024-10-01T00:50", end="2024-10-01T00:56")
    words = ["--collector", "rrc01", "--from", "2024-10-01T00:50", "--until", "2024-10-01T00:56",
             "--archive-url", "ris=" + mirror.ris]
    assert kelvra.archive_files(archive_url={"ris": mirror.ris}, **kwargs) == [
        mirror.url(RIS_MISSING), mirror.url(RIS_UPDATES)]
    out, err, status = mrtsift("--format", "json", *words)
    assert status == 1 and "404" in err
    got, warned = collect(kelvra.records(archive_url={"ris": mirror.ris}, **kwargs))
    assert got and got == parsed(out)
    assert warned == diag_texts(err)


def test_the_base_urls_come_from_the_environment(mirror, monkeypatch):
    monkeypatch.setenv("MRTSIFT_RIS_URL", mirror.ris)
    assert kelvra.archive_files("rrc01", "2024-10-01T00:55", "2024-10-01T01:00") == [
        mirror.url(RIS_UPDATES)]
    monkeypatch.delenv("MRTSIFT_RIS_URL")
    assert kelvra.archive_files("rrc01", "2024-10-01T00:55", "2024-10-01T01:00") == [
        "https://data.ris.ripe.net/rrc01/2024.10/updates.20241001.0055.gz"]


def test_a_window_without_collector_limits_the_inputs_of_that_call_only():
    path = shared(FILES[RIS_UPDATES])
    out = mrtsift("--format", "json", "--from", "2024-10-01T00:56", "--until",
                  "2024-10-01T00:57", path)[0]
    windowed = list(kelvra.records(path, start="2024-10-01T00:56", end="2024-10-01T00:57"))
    assert windowed and windowed == parsed(out)
    assert len(list(kelvra.records(path))) > len(windowed)


BAD = [
    (dict(collector="rrc01"), ValueError, "start and end"),
    (dict(collector="rrc01", start="2024-10-01"), ValueError, "start and end go together"),
    (dict(collector="nowhere", start="2024-10-01", end="2024-10-02"), ValueError,
     "Unknown collector: nowhere"),
    (dict(collector="rrc01", start="2024-10-02", end="2024-10-01"), ValueError,
     "The window is empty"),
    (dict(collector="rrc01", start="2023-02-29", end="2024-10-01"), ValueError,
     r"^start: 2023-02-29: Invalid timestamp\nhint: a time is seconds .*\(00:55, 00:55:30\)$"),
    (dict(collector="rrc01", start="2024-10-01", end="2024-10-02", ribs=True, updates=True),
     ValueError, "exclude each other"),
    (dict(collector=",", start="2024-10-01", end="2024-10-02"), ValueError, "no collector"),
    (dict(start="2024-10-01", end="2024-10-02", ribs=True), ValueError, "need collector"),
    (dict(collector="rrc01", start=[], end="2024-10-02"), TypeError, "start takes"),
    (dict(collector="rrc01", start="2024-10-01", end="2024-10-02",
          archive_url={"ftp": "x"}), ValueError, "archive_url"),
    (dict(cache="/nonexistent/kelvra"), NotADirectoryError, "not a folder"),
    (dict(cacert="/nonexistent/ca.pem"), FileNotFoundError, "ca.pem"),
    (dict(connect_timeout=0), ValueError, "connect_timeout"),
    (dict(retries=-1), ValueError, "retries"),
    (dict(collectors="rrc01"), TypeError, "unexpected keyword argument 'collectors'"),
]


@pytest.mark.parametrize("kwargs,error,match", BAD, ids=str)
def test_bad_selections_and_settings_raise_before_reading(kwargs, error, match):
    for fn in (kelvra.records, kelvra.dataframe, kelvra.peers):
        with pytest.raises(error, match=match):
            fn(shared(FILES[RIS_UPDATES]), **kwargs)


def test_the_cache_is_reused_by_a_later_call(mirror, tmp_path):
    url = mirror.url("redirect/" + RV_UPDATES)  # a path of its own in the log
    before = [r for r in mirror.requests() if RV_UPDATES in r]
    first = list(kelvra.records(url, cache=tmp_path))
    second = list(kelvra.records(url, cache=str(tmp_path)))
    assert first and first == second == list(kelvra.records(shared(FILES[RV_UPDATES])))
    asked = [r for r in mirror.requests() if RV_UPDATES in r]
    assert len(asked) - len(before) == 2  # the redirect and its target, once
    # Without cache= the next call downloads again.
    list(kelvra.records(url))
    assert len([r for r in mirror.requests() if RV_UPDATES in r]) - len(before) == 4


def test_a_selection_of_no_file_reads_nothing_not_standard_input(mirror):
    # No RIB snapshot lies in ten minutes after midnight's.
    kwargs = dict(collector="rrc01", start="2024-10-01T00:01", end="2024-10-01T00:11", ribs=True,
                  archive_url={"ris": mirror.ris})
    assert kelvra.archive_files(**kwargs) == []
    assert list(kelvra.records(**kwargs)) == []
    assert len(kelvra.dataframe(**kwargs)) == 0
    assert len(kelvra.peers(**kwargs)) == 0
    with pytest.raises(TypeError, match="no inputs"):
        kelvra.records()
