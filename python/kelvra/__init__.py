"""MRT routing dumps in Python, decoded by the engine of mrtsift.

Three functions read dumps (plain or gzip, bzip2, xz, zstd compressed):

- records(inputs, filter=None, jobs=None, errors='warn'): a lazy iterator
  of dicts, one per line of ``mrtsift --format json``;
- dataframe(inputs, filter=None, jobs=None, columns=None, errors='warn'):
  a pandas DataFrame, one row per prefix;
- peers(input, only_refs=False, errors='warn'): the peer index table, as
  nbrdump prints it;
- archive_files(collector, start, end): the URLs of the collector
  archives' files of a time window.

Inputs are paths, binary file objects or http(s):// URLs; the keyword
options of records() choose archive files by collector and time window
and set the transfers (cache, CA file, timeouts).

``filter`` takes the filter words of mrtsift's command line, as one
string split like the shell would, or as a list of words. Damaged data
issues a DamageWarning with mrtsift's message and decoding goes on, as on
the command line; ``errors='raise'`` raises it instead, ``'ignore'``
drops it. See kelvra(3) for recipes.

>>> import kelvra
>>> df = kelvra.dataframe("rib.20240101.0000.bz2", "-type UPDATE")
"""

import datetime
import io
import numbers
import os
import re
import shlex
import warnings

from . import _kelvra

__all__ = ["records", "dataframe", "peers", "archive_files", "DamageWarning", "COLUMNS"]

#: The columns of dataframe(), in order.
COLUMNS = list(_kelvra.COLUMNS)

_NULLABLE = {"path_id", "origin_as", "med", "local_pref"}


class DamageWarning(UserWarning):
    """Damaged input data, with mrtsift's diagnostic as its message.

    Decoding goes on past it, as the command line does: the message, the
    record or the rest of the input is skipped.

    >>> import warnings, kelvra
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     rows = list(kelvra.records("truncated.mrt"))
    """


def _words(filter):
    if filter is None:
        return []
    if isinstance(filter, str):
        return shlex.split(filter)
    words = list(filter)
    for w in words:
        if not isinstance(w, str):
            raise TypeError("filter words must be str, not %s" % type(w).__name__)
    return words


class _Held:
    """Descriptors that file objects lend to a run, closed with it."""

    def __init__(self):
        self.fds = []
        self.objects = []

    def close(self):
        for fd in self.fds:
            try:
                os.close(fd)
            except OSError:
                pass
        self.fds = []
        self.objects = []


_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")


def _input(obj, held):
    if isinstance(obj, (str, os.PathLike)):
        path = os.fspath(obj)
        if isinstance(path, bytes):
            raise TypeError("inputs are paths or binary file objects, not bytes")
        if _URL.match(path):
            # Fetched by the engine; its faults are reported as the
            # command line reports them (see errors=).
            return _kelvra.Input(path)
        if path != "-":
            # Missing or unreadable: the caller's OSError, naming it.
            with open(path, "rb"):
                pass
        return _kelvra.Input(path)
    if isinstance(obj, (bytes, bytearray)):
        raise TypeError("inputs are paths or binary file objects, not bytes")
    if not hasattr(obj, "read"):
        raise TypeError("inputs are paths or binary file objects, not %s" % type(obj).__name__)
    if getattr(obj, "closed", False):
        raise ValueError("I/O operation on closed file")
    if isinstance(obj, io.TextIOBase):
        raise TypeError("file objects must be opened in binary mode")
    name = getattr(obj, "name", None)
    name = name if isinstance(name, str) else "<file>"
    try:
        fd = os.dup(obj.fileno())
        os.lseek(fd, 0, os.SEEK_CUR)  # a pipe is read as it is
        if hasattr(obj, "tell"):
            try:
                os.lseek(fd, obj.tell(), os.SEEK_SET)
            except (OSError, ValueError):
                pass
    except (AttributeError, io.UnsupportedOperation, OSError):
        # No descriptor (BytesIO): the rest of its bytes in memory.
        data = obj.read()
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("file objects must be opened in binary mode")
        fd = os.memfd_create("kelvra-input")
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.lseek(fd, 0, os.SEEK_SET)
    held.fds.append(fd)
    held.objects.append(obj)
    return _kelvra.Input(name, "/dev/fd/%d" % fd)


def _inputs(inputs, held, selection=None):
    """The engine's inputs; an empty list when a selection chose no file
    (the engine would read standard input for none)."""
    if inputs is None:
        if not selection or not selection.get("collector"):
            raise TypeError("no inputs: give inputs or collector")
        inputs = []
    elif isinstance(inputs, (str, os.PathLike)) or hasattr(inputs, "read"):
        inputs = [inputs]
    specs = [_input(i, held) for i in inputs]
    if selection is not None:
        specs = _select(specs, **selection)
    return specs


def _time(value, name):
    """A time in any form of mrtsift's -timestamp, as its text."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=datetime.timezone.utc)
        delta = value - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        secs = delta.days * 86400 + delta.seconds
        return "%d.%06d" % (secs, delta.microseconds) if delta.microseconds else "%d" % secs
    if isinstance(value, datetime.date):
        return value.isoformat()
    if hasattr(value, "to_pydatetime"):  # pandas.Timestamp
        return _time(value.to_pydatetime(), name)
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return "%d" % value
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return "%.6f" % value
    raise TypeError(
        "%s takes a datetime, seconds since the epoch or a text, not %s" % (name, type(value).__name__)
    )


def _collectors(collector):
    if collector is None:
        return []
    if isinstance(collector, str):
        names = collector.split(",")
    else:
        names = list(collector)
    for c in names:
        if not isinstance(c, str):
            raise TypeError("collector names are str, not %s" % type(c).__name__)
    names = [c for c in names if c]
    if not names and collector is not None:
        raise ValueError("collector names no collector")
    return names


def _select(specs, collector=None, start=None, end=None, ribs=False, updates=False,
            archive_url=None):
    names = _collectors(collector)
    if ribs and updates:
        raise ValueError("ribs and updates exclude each other")
    bases = {"ris": "", "routeviews": ""}
    if archive_url is not None:
        if not isinstance(archive_url, dict):
            raise TypeError("archive_url takes a dict {'ris': URL, 'routeviews': URL}")
        for k, v in archive_url.items():
            if k not in bases or not isinstance(v, (str, os.PathLike)) or not os.fspath(v):
                raise ValueError("archive_url takes the keys 'ris' and 'routeviews', each a URL")
            bases[k] = os.fspath(v)
    if not names and (ribs or updates or archive_url):
        raise ValueError("ribs, updates and archive_url need collector")
    return _kelvra.select(specs, names, _time(start, "start"), _time(end, "end"),
                          not updates, not ribs, bases["ris"], bases["routeviews"])


def _transfer(cache=None, cacert=None, connect_timeout=30, stall_timeout=60, retries=5,
              max_download=1 << 36):
    """Settings of the URL transfers a call opens (process-wide)."""
    for name, v, lo, hi in (("connect_timeout", connect_timeout, 1, 86400),
                            ("stall_timeout", stall_timeout, 1, 86400),
                            ("retries", retries, 0, 100),
                            ("max_download", max_download, 1, (1 << 64) - 1)):
        if not isinstance(v, numbers.Integral) or isinstance(v, bool) or not lo <= v <= hi:
            raise ValueError("%s takes a whole number from %d to %d" % (name, lo, hi))
    cache = "" if cache is None else os.fspath(cache)
    if cache and not os.path.isdir(cache):
        raise NotADirectoryError(20, "Cache folder is not a folder", cache)
    cacert = "" if cacert is None else os.fspath(cacert)
    if cacert:
        with open(cacert, "rb"):  # missing or unreadable: the caller's OSError
            pass
    _kelvra.set_transfer(int(connect_timeout), int(stall_timeout), int(retries),
                         int(max_download), cacert, cache)


_SELECTION = ("collector", "start", "end", "ribs", "updates", "archive_url")
_TRANSFER = ("cache", "cacert", "connect_timeout", "stall_timeout", "retries", "max_download")


def _options(fn, kwargs):
    """The selection and the transfer settings of `kwargs`, the transfer applied."""
    selection, transfer = {}, {}
    for k, v in kwargs.items():
        if k in _SELECTION:
            selection[k] = v
        elif k in _TRANSFER:
            transfer[k] = v
        else:
            raise TypeError("%s() got an unexpected keyword argument %r" % (fn, k))
    _transfer(**transfer)
    return selection


def archive_files(collector, start, end, ribs=False, updates=False, archive_url=None):
    """The URLs of the archive files a selection reads, as ``mrtsift --list`` prints them.

    ``collector`` names RIPE RIS (``rrc00`` ...) and RouteViews
    (``route-views2`` ...) collectors, as a list or one comma-separated
    text; ``start`` and ``end`` bound the window [start, end) as datetimes
    (naive ones are UTC), seconds since the epoch, or texts in any form of
    ``-timestamp``; ``ribs=True`` keeps only the RIB snapshots,
    ``updates=True`` only the update files; ``archive_url`` sets the base
    URLs, ``{'ris': URL, 'routeviews': URL}`` (default: the environment's
    MRTSIFT_RIS_URL and MRTSIFT_ROUTEVIEWS_URL, else the public archives).

    >>> import kelvra
    >>> kelvra.archive_files("rrc00", "2024-01-01T00:00", "2024-01-01T00:10")
    ['https://data.ris.ripe.net/rrc00/2024.01/bview.20240101.0000.gz', ...]
    """
    if not _collectors(collector):
        raise ValueError("collector names no collector")
    specs = _select([], collector, start, end, ribs, updates, archive_url)
    return [s.name for s in specs]


def _jobs(jobs):
    if jobs is None:
        return 0
    if not isinstance(jobs, int) or isinstance(jobs, bool) or jobs < 1 or jobs > 256:
        raise ValueError("jobs must be an integer from 1 to 256")
    return jobs


def _ondiag(errors, stacklevel=3):
    """The callable the engine hands its diagnostics to; `stacklevel` names
    the caller's frame as warnings counts them from it."""
    if errors not in ("warn", "raise", "ignore"):
        raise ValueError("errors must be 'warn', 'raise' or 'ignore'")
    prefix = "mrtsift: "

    def ondiag(lines):
        if errors == "ignore":
            return
        for line in lines.splitlines():
            if line.startswith(prefix):
                line = line[len(prefix):]
            if not line:
                continue
            if errors == "raise":
                raise DamageWarning(line)
            warnings.warn(DamageWarning(line), stacklevel=stacklevel)

    return ondiag


def records(inputs=None, filter=None, jobs=None, errors="warn", **options):
    """Decoded BGP messages and RIB entries as dicts, lazily, in input order.

    Each dict is one line of ``mrtsift --format json``, with exactly its
    keys and values. ``inputs`` is a path, a list of paths or a file
    object opened in binary mode; ``filter`` the filter words of mrtsift
    (a string split like the shell would, or a list); ``jobs`` the decoding
    threads (default: as ``mrtsift -j``). Decoding runs with the GIL
    released. A bad filter raises ValueError with mrtsift's message, a
    missing input FileNotFoundError; damaged data warns (see ``errors``).

    An input may be an ``http://`` or ``https://`` URL, read while it
    downloads; an HTTP error or a broken transfer warns as damaged data
    does, naming the URL, and the next input is read. Keyword options:

    - the archive selection of archive_files(): ``collector``, ``start``,
      ``end``, ``ribs``, ``updates``, ``archive_url``; the chosen files
      are read after ``inputs``, and only the records of [start, end) of
      the update files (and of every input, when ``start`` and ``end``
      come without ``collector``);
    - the transfer settings: ``cache`` (a folder keeping complete
      downloads, reused by later calls), ``cacert`` (a CA file trusted
      besides the system's), ``connect_timeout`` and ``stall_timeout``
      (seconds, default 30 and 60), ``retries`` (resumptions of a broken
      transfer, default 5), ``max_download`` (bytes). They are
      process-wide: each call sets them all, for the URLs opened after it.

    >>> import kelvra
    >>> for r in kelvra.records("updates.20160811.1600.gz", "-peer-as 3356"):
    ...     print(r["kind"], r.get("prefixes"))
    >>> rows = kelvra.records(collector="rrc00", start="2024-01-01T00:00",
    ...                       end="2024-01-01T01:00", updates=True, cache="/tmp/mrt")
    """
    # Called from the iterator's next, right under the caller's loop.
    ondiag = _ondiag(errors, stacklevel=2)
    words = _words(filter)
    n = _jobs(jobs)
    selection = _options("records", options)
    held = _Held()
    try:
        specs = _inputs(inputs, held, selection)
        # The iterator closes the held descriptors with its run: at the
        # end, on a failure, on close() and when it is dropped.
        return _kelvra.records(specs, words, n, ondiag, held)
    except BaseException:
        held.close()
        raise


def dataframe(inputs=None, filter=None, jobs=None, columns=None, errors="warn", **options):
    """A pandas DataFrame of the passing messages, one row per prefix.

    Columns (see COLUMNS): kind, time (datetime64[ns, UTC]), peer, peer_as,
    prefix, path_id, as_path (as the default format writes it), origin_as
    (last AS of a path that ends in a sequence), next_hop (the first),
    origin, med, local_pref, communities, large_communities,
    extended_communities (space-separated texts), aggregator ("AS
    address"), atomic_aggregate, corrupted, source (the input's name).
    Integers that may be absent are nullable (Int64). ``columns`` picks a
    subset, in its order, and skips the work for the others. Messages
    without prefixes (state changes, OPEN, ...) are one row each, with no
    prefix. The other arguments (URLs, the archive selection, the
    transfer settings) are those of records().

    >>> import kelvra
    >>> df = kelvra.dataframe("rib.bz2", columns=["prefix", "origin_as"])
    >>> df.groupby("origin_as").size().nlargest(10)
    """
    import numpy as np
    import pandas as pd

    if columns is None:
        wanted = list(COLUMNS)
    else:
        wanted = [columns] if isinstance(columns, str) else list(columns)
        for c in wanted:
            if c not in COLUMNS:
                raise ValueError("unknown column %r (columns: %s)" % (c, ", ".join(COLUMNS)))
    mask = 0
    for c in wanted:
        mask |= 1 << COLUMNS.index(c)
    ondiag = _ondiag(errors)
    words = _words(filter)
    n = _jobs(jobs)
    selection = _options("dataframe", options)
    held = _Held()
    try:
        cols = _kelvra.frame(_inputs(inputs, held, selection), words, n, mask, ondiag)
    finally:
        held.close()
    data = {}
    for c in wanted:
        v = cols.pop(c)
        if c == "time":
            v = pd.Series(v.view("datetime64[ns]"), copy=False).dt.tz_localize("UTC")
        elif c in _NULLABLE:
            v = pd.arrays.IntegerArray(v[0], v[1])
        elif c == "peer_as":
            v = v.astype(np.int64, copy=False)
        data[c] = v
    # Columns by dict, in order: pandas then takes each as it is, where
    # columns= would make it convert the times to objects first.
    return pd.DataFrame(data, copy=False)


def peers(input=None, only_refs=False, errors="warn", **options):
    """The peer index table of a dump as a DataFrame, as nbrdump prints it.

    Columns: peer (address), peer_as, as4 (four-octet AS numbers). With
    ``only_refs``, only the peers that RIB entries refer to. ``input`` may
    be a URL; with the selection of records() (``collector``, ``start``,
    ``end``, ...) the tables of the chosen files follow its own, and the
    transfer settings are those of records().

    >>> import kelvra
    >>> kelvra.peers("bview.20020722.2337.gz").head()
    """
    import pandas as pd

    ondiag = _ondiag(errors)
    selection = _options("peers", options)
    held = _Held()
    try:
        if isinstance(input, list):
            input = input[:1]
        specs = _inputs(input, held, selection)
        cols = (_kelvra.peers(specs, bool(only_refs), ondiag) if specs
                else {"peer": [], "peer_as": [], "as4": []})
    finally:
        held.close()
    return pd.DataFrame({"peer": cols["peer"], "peer_as": cols["peer_as"], "as4": cols["as4"]})
