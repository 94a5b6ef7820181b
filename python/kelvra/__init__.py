"""MRT routing dumps in Python, decoded by the engine of mrtsift.

Three functions read dumps (plain or gzip, bzip2, xz, zstd compressed):

- records(inputs, filter=None, jobs=None, errors='warn'): a lazy iterator
  of dicts, one per line of ``mrtsift --format json``;
- dataframe(inputs, filter=None, jobs=None, columns=None, errors='warn'):
  a pandas DataFrame, one row per prefix;
- peers(input, only_refs=False, errors='warn'): the peer index table, as
  nbrdump prints it.

``filter`` takes the filter words of mrtsift's command line, as one
string split like the shell would, or as a list of words. Damaged data
issues a DamageWarning with mrtsift's message and decoding goes on, as on
the command line; ``errors='raise'`` raises it instead, ``'ignore'``
drops it. See kelvra(3) for recipes.

>>> import kelvra
>>> df = kelvra.dataframe("rib.20240101.0000.bz2", "-type UPDATE")
"""

import io
import os
import shlex
import warnings

from . import _kelvra

__all__ = ["records", "dataframe", "peers", "DamageWarning", "COLUMNS"]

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


def _input(obj, held):
    if isinstance(obj, (str, os.PathLike)):
        path = os.fspath(obj)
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


def _inputs(inputs, held):
    if isinstance(inputs, (str, os.PathLike)) or hasattr(inputs, "read"):
        inputs = [inputs]
    return [_input(i, held) for i in inputs]


def _jobs(jobs):
    if jobs is None:
        return 0
    if not isinstance(jobs, int) or isinstance(jobs, bool) or jobs < 1 or jobs > 256:
        raise ValueError("jobs must be an integer from 1 to 256")
    return jobs


def _ondiag(errors):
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
            warnings.warn(DamageWarning(line), stacklevel=3)

    return ondiag


class _RecordIterator:
    __slots__ = ("_it", "_held")

    def __init__(self, it, held):
        self._it = it
        self._held = held

    def __iter__(self):
        return self

    def __next__(self):
        try:
            return next(self._it)
        except BaseException:
            self.close()
            raise

    def close(self):
        """Stops decoding and releases the threads (also done when the
        iterator is dropped)."""
        self._it.close()
        self._held.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def records(inputs, filter=None, jobs=None, errors="warn"):
    """Decoded BGP messages and RIB entries as dicts, lazily, in input order.

    Each dict is one line of ``mrtsift --format json``, with exactly its
    keys and values. ``inputs`` is a path, a list of paths or a file
    object opened in binary mode; ``filter`` the filter words of mrtsift
    (a string split like the shell would, or a list); ``jobs`` the decoding
    threads (default: as ``mrtsift -j``). Decoding runs with the GIL
    released. A bad filter raises ValueError with mrtsift's message, a
    missing input FileNotFoundError; damaged data warns (see ``errors``).

    >>> import kelvra
    >>> for r in kelvra.records("updates.20160811.1600.gz", "-peer-as 3356"):
    ...     print(r["kind"], r.get("prefixes"))
    """
    ondiag = _ondiag(errors)
    words = _words(filter)
    n = _jobs(jobs)
    held = _Held()
    try:
        it = _kelvra.Records(_inputs(inputs, held), words, n, ondiag)
    except BaseException:
        held.close()
        raise
    return _RecordIterator(it, held)


def dataframe(inputs, filter=None, jobs=None, columns=None, errors="warn"):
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
    prefix. The other arguments are those of records().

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
    held = _Held()
    try:
        cols = _kelvra.frame(_inputs(inputs, held), words, n, mask, ondiag)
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


def peers(input, only_refs=False, errors="warn"):
    """The peer index table of a dump as a DataFrame, as nbrdump prints it.

    Columns: peer (address), peer_as, as4 (four-octet AS numbers). With
    ``only_refs``, only the peers that RIB entries refer to.

    >>> import kelvra
    >>> kelvra.peers("bview.20020722.2337.gz").head()
    """
    import pandas as pd

    ondiag = _ondiag(errors)
    held = _Held()
    try:
        (spec,) = _inputs(input, held) if not isinstance(input, list) else _inputs(input[:1], held)
        cols = _kelvra.peers(spec, bool(only_refs), ondiag)
    finally:
        held.close()
    return pd.DataFrame({"peer": cols["peer"], "peer_as": cols["peer_as"], "as4": cols["as4"]})
