# SPDX-License-Identifier: Apache-2.0
"""Checking archives on a Dask cluster, with the archive engine on the workers.

``check_archive(paths, config)`` checks every recording under ``paths`` on the workers of a Dask
cluster and answers a pandas DataFrame in ``sonara.to_dataframe``'s columns, one row per file in
sorted path order; ``iter_archive`` gives the same as ``(path, Result)`` pairs while the run
goes on, and ``python3 -m sonara.distributed`` writes the engine's JSON Lines records as the
batches complete, byte for byte as ``sonara check --format jsonl`` writes them.

Storage: the workers open the files themselves (only path names travel to them, as bytes), so
every worker must see the archive under the same paths as the caller: a shared or network file
system mounted at the same place on every machine. A relative path is made absolute against the
caller's current folder before it travels, and the records name it so (paths inside a list
file are read on a worker: give them absolute). The configuration is read where the run starts
and its text travels with the tasks, so the workers need no copy of it.

The walk: one task per given path, in which the engine walks the folder (no depth limit) or
reads the list file and answers the sorted items, each with its error when it can't be checked
(a FIFO, a dangling link, an unreadable folder). The checks: the items in sorted order, cut
into batches (``batch`` files per task); each task runs the engine on its batch with one worker
thread and answers the records' text. At most a window of batches is in flight, and their
records are written in path order as they come, so the caller holds a window, not the archive.

Failures: every task has a timeout (``task_timeout``, default 10 minutes). A task that raises is
retried ``retries`` times by Dask, and a worker that dies has its tasks handed to another
(``distributed.scheduler.allowed-failures``). A batch that still fails or times out is split
into one task per file; a file whose own task fails or times out is tried once more alone, and
a file that fails then too gets a record with the error, written by the engine, so every path
appears exactly once and the caller never waits on a lost task.

The results store (``store=``, the command's ``--store FILE``): this process keeps every record
in the engine's store as its batch arrives, under the key the engine gives the configuration
and options, with each file's identity as ``os.stat`` gives it here before its batch is sent
(the workers see the files under the same paths, and never open the store). Every file is
checked: stored records are not reused on a cluster, but a later ``sonara check --store`` reuses
these. A store that can't be written is said once and makes the exit status 3.

Exit status (the command): as ``sonara check``'s, from the engine's run over each batch: 0 every
file passed, 1 some file failed, 2 usage or configuration error, 3 some file could not be
checked or nothing was found.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import concurrent.futures
import contextlib
import heapq
import itertools
import math
import os
import sys
import tempfile
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import (IO, TYPE_CHECKING, Any, Callable, Iterable, Iterator, Optional, Sequence,
                    Union)

from . import _vocabulary as vocabulary
from ._archive import merge_exit_statuses
from ._arguments import option as _table_option

if TYPE_CHECKING:
    import distributed
    import pandas

    from ._archive import PolicyArgument
    from ._result import Result

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Item = tuple[bytes, Optional[str]]  # a path's bytes and its error (None: to be checked)


# Items travel packed in one bytes object, "path NUL error NUL" each (an empty error: to be
# checked; neither holds a NUL): Dask serialises a list element by element, which for a walk of
# 50,000 files costs over 100 MiB on the worker, the scheduler and the client alike.
def pack(items: Iterable[Item]) -> bytes:
    out = bytearray()
    for path, error in items:
        out += path + b"\0" + (error or "").encode("utf-8", "surrogateescape") + b"\0"
    return bytes(out)


def unpack(packed: bytes) -> Iterator[Item]:
    start = 0
    while start < len(packed):
        middle = packed.index(b"\0", start)
        end = packed.index(b"\0", middle + 1)
        error = packed[middle + 1:end]
        yield packed[start:middle], error.decode("utf-8", "surrogateescape") if error else None
        start = end + 1


def packed_count(packed: bytes) -> int:
    return packed.count(b"\0") // 2

DEFAULT_RETRIES = 2
# Seconds a task may run before its files are tried again: the option table's default.
DEFAULT_TASK_TIMEOUT = float(_table_option("task_timeout")["default"])
MAX_BATCH = 64
_POLL = 0.5  # seconds between looks at a run that was asked to stop

# --- worker side -------------------------------------------------------------------------------

_counts_lock = threading.Lock()
_counts = {"archives": 0, "batches": 0, "files": 0}


def worker_counts() -> dict[str, int]:
    """This process's engine runs (one session each), batches and files checked, e.g. for
    ``client.run(sonara.distributed.worker_counts)``."""
    with _counts_lock:
        return dict(_counts)


def _count(**increments: int) -> None:
    with _counts_lock:
        for name, step in increments.items():
            _counts[name] += step


def _archive(config_text: str, **settings: Any) -> Any:
    from ._archive import Archive

    archive = Archive(configuration_text=config_text, **settings)
    _count(archives=1)
    return archive


def _walk_paths(entry: bytes, config_text: str, recursive: bool, decode: bool,
                nul_list: bool = False) -> tuple[bytes, Optional[str]]:
    """The sorted items one given path resolves to, walked or read by the engine, packed; or
    the engine's reason for refusing it (a list file with a NUL inside a line), answered rather
    than raised so that Dask doesn't try it again."""
    from ._archive import UsageError

    with _archive(config_text, recurse=recursive, decode=decode) as archive:
        try:
            if nul_list:
                archive.add_list(entry, nul_separated=True)
            else:
                archive.add_path(entry)
            return pack(archive.iter_items()), None
        except UsageError as error:
            return b"", str(error)


def _walk(entry: bytes, config_text: str, recursive: bool, decode: bool,
          nul_list: bool = False) -> tuple[bytes, Optional[str]]:
    # The task body; it looks _walk_paths up at call time so a test can stand in for it.
    return _walk_paths(entry, config_text, recursive, decode, nul_list)


# What a check task answers: each file's Result (built from the engine's typed record, its JSON
# Lines line kept for writing out), in path order, and the engine's exit status over them.
Answer = tuple[list["Result"], int]


def _engine_records(items: Sequence[Item], config_text: str, settings: dict[str, Any]) -> Answer:
    """The engine's records of exactly these items on this thread, in path order, and its exit
    status over them."""
    with _archive(config_text, jobs=1, **settings) as archive:
        for path, error in items:
            archive.add_item(path, error)
        results = [record.result for record in archive.records()]
        return results, archive.exit_status()


def _check_items(items: Sequence[Item], config_text: str, settings: dict[str, Any]) -> Answer:
    """Checks a batch with the engine on this worker thread."""
    answer = _engine_records(items, config_text, settings)
    _count(batches=1, files=len(items))
    return answer


def _check_batch(packed: bytes, config_text: str, settings: dict[str, Any]) -> Answer:
    # The task body; it looks _check_items up at call time so a test can stand in for it.
    return _check_items(list(unpack(packed)), config_text, settings)


# --- caller side -------------------------------------------------------------------------------


def read_configuration_text(config: PathArg) -> str:
    """The text of a configuration file, or of cv_configuration.json in a folder."""
    location = Path(os.fsdecode(config))
    if location.is_dir():
        location = location / "cv_configuration.json"
    return location.read_bytes().decode("utf-8")


def _local_worker_count() -> int:
    return os.cpu_count() or 1


def _checking_environment() -> "contextlib.AbstractContextManager[Any]":
    """Dask's environment for the worker processes a nanny spawns, less MALLOC_TRIM_THRESHOLD_."""
    import dask
    import distributed  # noqa: F401 - loads its defaults into dask.config

    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}) or {})
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    return dask.config.set({"distributed.nanny.pre-spawn-environ": environ})


class SchedulerUnreachableError(ConnectionError):
    """The scheduler address given could not be connected to (nothing was checked)."""


@contextlib.contextmanager
def _connected(client: Union["distributed.Client", str, None]) -> Iterator["distributed.Client"]:
    """The client to run on: the one given, one for a scheduler address, or a LocalCluster."""
    from ._extras import require

    distributed = require("distributed", "sonara.distributed")

    if isinstance(client, distributed.Client):
        yield client
        return
    if isinstance(client, str):
        try:
            connected = distributed.Client(client)
        except OSError as error:
            raise SchedulerUnreachableError(f"cannot reach the scheduler at {client}: {error}") from None
        with connected:
            yield connected
        return
    with local_client() as connected:
        yield connected


@contextlib.contextmanager
def local_client(workers: Optional[int] = None) -> Iterator["distributed.Client"]:
    """A client of a ``distributed.LocalCluster`` set up for checking, closed at the end:
    ``workers`` single-threaded worker processes (default: one per core), no dashboard, and
    worker processes without the malloc trim threshold Dask's nannies set by default (with it
    glibc maps every large buffer of a check anew, and each check runs about 2.5 times slower).
    ``check_archive`` with no client runs on one; reuse one across calls to start it once."""
    import distributed

    count = workers if workers is not None else _local_worker_count()
    # The scheduler's HTTP endpoints go on a free port rather than 8787.
    with _checking_environment(), \
            distributed.LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                                     dashboard_address=None,
                                     scheduler_kwargs={"dashboard_address": ":0"}) as cluster, \
            distributed.Client(cluster) as client:
        yield client


def _batch_size(count: int, threads: int, batch: Optional[int]) -> int:
    if batch is not None:
        return batch
    # About four batches per thread keep every thread busy to the end without a task per file.
    return max(1, min(MAX_BATCH, math.ceil(count / max(1, 4 * threads))))


def _describe(error: BaseException) -> str:
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


# What a task's future may raise when its task is lost: a cancelled future raises
# CancelledError, which is no Exception.
_FAILURES = (Exception, asyncio.CancelledError, concurrent.futures.CancelledError)


class _Stopped(Exception):
    """The run was closed while this waited."""


class _Run:
    """One run on a cluster: its settings, the tasks it submits and how it waits for them."""

    def __init__(self, client: "distributed.Client", config_text: str, settings: dict[str, Any],
                 retries: int, task_timeout: float) -> None:
        self.client = client
        self.config_text = config_text
        self.settings = settings
        self.retries = retries
        self.task_timeout = task_timeout
        self.key = uuid.uuid4().hex[:12]
        self.stop = threading.Event()
        self._numbers = iter(range(1 << 62))
        self._lock = threading.Lock()

    def _name(self, kind: str) -> str:
        with self._lock:
            return f"sonara-{kind}-{self.key}-{next(self._numbers)}"

    def call(self, function: Callable[..., Any], *args: Any, kind: str) -> Any:
        """Runs one task (with Dask's retries) and waits at most the task timeout for it; a
        timed-out task is cancelled and raises TimeoutError."""
        import distributed

        future = self.client.submit(function, *args, key=self._name(kind), retries=self.retries,
                                    pure=False)
        deadline = time.monotonic() + self.task_timeout
        try:
            while True:
                if self.stop.is_set():
                    raise _Stopped()
                if future.done():
                    answer = future.result()  # the answer, or the task's own error
                    if answer is None:  # every task answers a pair: this one's was lost
                        raise RuntimeError(f"the answer of {future.key} was lost")
                    return answer
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no answer in {self.task_timeout:g} s")
                # Waits for the task to finish without fetching its answer: a fetch cut short
                # by a timeout could leave the future without it.
                try:
                    distributed.wait([future], timeout=min(left, _POLL))
                except TimeoutError:
                    pass
        finally:
            if not future.done():
                future.cancel()
            future.release()

    def error_records(self, items: Sequence[Item]) -> Answer:
        """The engine's records of files that could not be checked, written here."""
        return _engine_records(items, self.config_text, self.settings)

    def walk(self, entry: bytes, recursive: bool, decode: bool, nul_list: bool) -> bytes:
        """The packed items of one given path; a refused list raises UsageError."""
        from ._archive import UsageError

        try:
            packed, refused = self.call(_walk, entry, self.config_text, recursive, decode,
                                        nul_list, kind="walk")
        except _Stopped:
            raise
        except _FAILURES as error:  # reported as the entry's error
            return pack([(entry, f"could not be walked: {_describe(error)}")])
        if refused is not None:
            raise UsageError(refused)
        return packed

    def check(self, items: list[Item]) -> Answer:
        """The records of a batch, whatever happens to its tasks: the batch, then each of its
        files, then each failed file once more, then an error record for what still fails."""
        try:
            return self.call(_check_batch, pack(items), self.config_text, self.settings, kind="check")
        except _Stopped:
            raise
        except _FAILURES as error:  # a lost worker, a task that kept raising or timed out
            if len(items) == 1:
                return self._alone(items[0], error)
        results: list["Result"] = []
        statuses = []
        for item in items:
            try:
                answer, status = self.call(_check_batch, pack([item]), self.config_text,
                                           self.settings, kind="file")
            except _Stopped:
                raise
            except _FAILURES as error:
                answer, status = self._alone(item, error)
            results += answer
            statuses.append(status)
        return results, merge_exit_statuses(statuses)

    def _alone(self, item: Item, first: BaseException) -> Answer:
        # A worker that dies takes the tasks queued on it down with the one it was running, so
        # a file whose own task failed is checked once more: what fails then failed of itself.
        try:
            return self.call(_check_batch, pack([item]), self.config_text, self.settings, kind="alone")
        except _Stopped:
            raise
        except _FAILURES as error:  # reported as the file's error
            return self.error_records([(item[0], f"failed on every try: {_describe(error)}")])


def _absolute(path: PathArg) -> bytes:
    data = os.fsencode(path)
    return data if os.path.isabs(data) else os.path.join(os.fsencode(os.getcwd()), data)


class ArchiveRun:
    """The records of a run in path order, one batch's text at a time (``texts()``), and its
    exit status once they are all out (``exit_status``). ``close()`` stops the run early."""

    def __init__(self, paths: Union[PathArg, Sequence[PathArg]], config: PathArg,
                 client: Union["distributed.Client", str, None] = None, all: bool = False,
                 batch: Optional[int] = None, recursive: bool = True,
                 retries: int = DEFAULT_RETRIES, progress: bool = False, decode: bool = False,
                 strict: bool = False, max_size: Optional[int] = None,
                 task_timeout: float = DEFAULT_TASK_TIMEOUT,
                 files0: Optional[PathArg] = None, window: Optional[int] = None,
                 segments: bool = False, max_clipped: Optional[float] = None,
                 evidence: bool = False, store: Optional[PathArg] = None,
                 policy: Optional["PolicyArgument"] = None,
                 duplicates: bool = False) -> None:
        from ._archive import DEFAULT_MAX_CLIPPED, DEFAULT_MAX_SIZE, check_options, policy_text

        max_size = DEFAULT_MAX_SIZE if max_size is None else max_size
        max_clipped = DEFAULT_MAX_CLIPPED if max_clipped is None else max_clipped
        check_options(None, max_size, max_clipped)
        if batch is not None and (isinstance(batch, bool) or batch < 1):
            raise ValueError("batch must be at least 1")
        if window is not None and window < 1:
            raise ValueError("window must be at least 1")
        if not task_timeout > 0:
            raise ValueError("task_timeout must be a positive number of seconds")
        if retries < 0:
            raise ValueError("retries must be at least 0")
        self.entries = [_absolute(entry) for entry in
                        ([paths] if isinstance(paths, (str, bytes, os.PathLike)) else list(paths))]
        self.files0 = None if files0 is None else (files0 if os.fsencode(files0) == b"-"
                                                    else _absolute(files0))
        self.config_text = read_configuration_text(config)
        self.settings = dict(all=all, strict=strict, decode=decode, max_size=max_size,
                             segments=segments, max_clipped=max_clipped, evidence=evidence,
                             duplicates=duplicates)
        if policy is not None:
            # The workers get the policy's text: its file need not be where they run.
            self.settings["policy"] = policy_text(policy)
        # Refused here, once, rather than on every worker: a configuration the engine won't take.
        _archive(self.config_text, jobs=1, **self.settings).close()
        self.client, self.batch, self.recursive = client, batch, recursive
        self.retries, self.progress, self.task_timeout = retries, progress, task_timeout
        self.window = window
        self.store = None if store is None else _absolute(store)
        self.store_error: Optional[str] = None  # why the store could not be written
        self.exit_status: Optional[int] = None
        self.count: Optional[int] = None
        # With duplicates: the groups and the files in them, once the records are out.
        self.duplicate_groups: Optional[int] = None
        self.duplicate_files: Optional[int] = None
        self._done = 0
        self._run: Optional[_Run] = None

    def _walks(self, run: _Run) -> list[bytes]:
        """The packed items of every source, each sorted by the engine."""
        walked: list[tuple[bytes, bool]] = [(entry, False) for entry in self.entries]
        lists: list[bytes] = []
        if self.files0 == b"-":
            # Standard input is the caller's: the engine reads (and walks) it here.
            with _archive(self.config_text, recurse=self.recursive,
                          decode=self.settings["decode"]) as archive:
                archive.add_list(b"-", nul_separated=True)
                lists.append(pack(archive.iter_items()))
        elif self.files0 is not None:
            walked.append((self.files0, True))
        with ThreadPoolExecutor(max(1, min(8, len(walked)))) as pool:
            walks = [pool.submit(run.walk, entry, self.recursive, self.settings["decode"], nul)
                     for entry, nul in walked]
            lists += [walk.result() for walk in walks]
        return lists

    @staticmethod
    def _merged(lists: list[bytes]) -> Iterator[Item]:
        """The items of every source in path order, each path once (a path some source can
        check is checked, even when another reported it with an error)."""
        held: Optional[Item] = None
        for item in heapq.merge(*(unpack(packed) for packed in lists), key=lambda item: item[0]):
            if held is not None and held[0] == item[0]:
                if held[1] is not None and item[1] is None:
                    held = item
                continue
            if held is not None:
                yield held
            held = item
        if held is not None:
            yield held

    def texts(self) -> Iterator[str]:
        """Each batch's records, in path order, as the engine wrote them. With duplicates the
        groups need every record: they wait on a temporary file until the last batch is in,
        then the engine groups them (with the store's files) and they come out in one go."""
        if not self.settings["duplicates"]:
            for results in self.batches():
                yield "".join(result.record_text or "" for result in results)
            return
        from ._archive import group_records

        with tempfile.NamedTemporaryFile("w+b", prefix="sonara-records-", suffix=".jsonl") as spool:
            for results in self.batches():
                spool.write("".join(result.record_text or "" for result in results).encode(
                    "utf-8", "surrogateescape"))
            spool.flush()
            grouped: list[str] = []
            self.duplicate_groups, self.duplicate_files = group_records(
                spool.name, self.store, grouped.append)
            yield "".join(grouped)

    def batches(self) -> Iterator[list["Result"]]:
        """Each batch's results, in path order, built from the engine's typed records; with a
        store, each kept there as it arrives (from this process: the workers never open it)."""
        keeper = _Keeper(self.config_text, self.settings, self.store) if self.store is not None else None
        try:
            yield from self._batches(keeper)
        except BaseException:
            if keeper is not None:
                keeper.close(None)  # what arrived stays stored; the run row stays unfinished
            raise
        if keeper is not None:
            keeper.close(self.exit_status)
            self.store_error = keeper.error

    def _batches(self, keeper: Optional["_Keeper"]) -> Iterator[list["Result"]]:
        with _connected(self.client) as connected:
            run = _Run(connected, self.config_text, self.settings, self.retries, self.task_timeout)
            self._run = run
            try:
                lists = self._walks(run)
                self.count = 0
                threads = sum(connected.nthreads().values()) or 1
                size = _batch_size(sum(map(packed_count, lists)), threads, self.batch)
                window = self.window or max(2, 2 * threads)
                statuses: list[int] = []
                items = self._merged(lists)
                with ThreadPoolExecutor(window) as pool:
                    try:
                        pending: collections.deque[Any] = collections.deque()
                        while batch := list(itertools.islice(items, size)):
                            self.count += len(batch)
                            # The identities are taken before the batch leaves, so before any
                            # worker reads its files: a file changed meanwhile is found changed.
                            identities = keeper.identities(batch) if keeper is not None else {}
                            pending.append((pool.submit(run.check, batch), identities))
                            if len(pending) >= window:
                                yield self._take(pending, statuses, keeper)
                        while pending:
                            yield self._take(pending, statuses, keeper)
                    finally:
                        run.stop.set()  # threads still waiting give up before the pool is joined
                self.exit_status = merge_exit_statuses(statuses)
                if self.progress:
                    print(file=sys.stderr)
            finally:
                run.stop.set()

    def _take(self, pending: "collections.deque[Any]", statuses: list[int],
              keeper: Optional["_Keeper"]) -> list["Result"]:
        future, identities = pending.popleft()
        results, status = future.result()
        statuses.append(status)
        if keeper is not None:
            keeper.keep(results, identities)
        self._done += len(results)
        if self.progress:
            print(f"\rsonara.distributed: {self._done} files checked", end="", file=sys.stderr,
                  flush=True)
        return results

    def close(self) -> None:
        if self._run is not None:
            self._run.stop.set()


class _Keeper:
    """The results store of a run, written here as the records arrive: the engine's store,
    under the key the engine gives this configuration and these options. A store that fails
    to be written is said once (``error``) and left alone; the run goes on."""

    def __init__(self, config_text: str, settings: dict[str, Any], store: bytes) -> None:
        from ._archive import StoreWriter

        with _archive(config_text, jobs=1, **settings) as archive:
            self.writer = StoreWriter(archive, store)
        self.error: Optional[str] = None
        self.files = self.checked = self.failed = self.not_checked = 0

    @staticmethod
    def identities(batch: Sequence[Item]) -> dict[bytes, Optional[os.stat_result]]:
        found: dict[bytes, Optional[os.stat_result]] = {}
        for path, _error in batch:
            try:
                found[path] = os.stat(path)
            except (OSError, ValueError):
                found[path] = None
        return found

    def keep(self, results: Sequence["Result"], identities: dict[bytes, Optional[os.stat_result]]) -> None:
        from ._archive import UsageError

        for result in results:
            self.files += 1
            if result.state is None:
                self.not_checked += 1
            else:
                self.checked += 1
                self.failed += not result.passed or bool(result.fields.get("strict_failed"))
            if self.error is not None:
                continue
            path = os.fsencode(result.path or "")
            try:
                self.writer.add(path, result.record_text or "", identities.get(path))
            except (UsageError, MemoryError) as error:
                self._failed(error)

    def _failed(self, error: BaseException) -> None:
        self.error = str(error)
        print(f"sonara.distributed: {self.error}", file=sys.stderr)

    def close(self, exit_status: Optional[int]) -> None:
        from ._archive import UsageError

        figures = (None if exit_status is None or self.error is not None else
                   (self.files, self.checked, self.failed, self.not_checked, exit_status))
        try:
            self.writer.close(figures)
        except (UsageError, MemoryError) as error:
            if self.error is None:
                self._failed(error)


def iter_records(paths: Union[PathArg, Sequence[PathArg]], config: PathArg,
                 client: Union["distributed.Client", str, None] = None,
                 **options: Any) -> Iterator[str]:
    """The JSON Lines records of :func:`check_archive`'s run, one line at a time as the batches
    complete, byte for byte as the engine wrote them (each ends with a newline)."""
    run = ArchiveRun(paths, config, client, **options)
    for text in run.texts():
        yield from text.splitlines(keepends=True)


def check_records(paths: Union[PathArg, Sequence[PathArg]], config: PathArg,
                  client: Union["distributed.Client", str, None] = None,
                  **options: Any) -> list[dict[str, Any]]:
    """Every record of :func:`check_archive`'s run as a JSON object, in path order. This holds
    the whole archive's records at once: :func:`iter_records` streams them."""
    run = ArchiveRun(paths, config, client, **options)
    return [result.to_dict() for results in run.batches() for result in results]


def iter_archive(paths: Union[PathArg, Sequence[PathArg]], config: PathArg,
                 client: Union["distributed.Client", str, None] = None,
                 **options: Any) -> Iterator[tuple[str, "Result"]]:
    """:func:`check_archive`'s results as ``(path, Result)`` pairs in sorted path order, given
    while the run goes on (a window of batches is held, not the archive); closing the
    iterator stops the run. Takes :func:`check_archive`'s options."""
    run = ArchiveRun(paths, config, client, **options)
    if run.settings["duplicates"]:
        # The groups need the whole run: the results come once the engine has grouped them.
        from ._result import Result

        for text in run.texts():
            for line in text.splitlines():
                result = Result.from_json(line)
                yield result.path or "", result
        return
    for results in run.batches():
        for result in results:
            yield result.path or "", result


def check_archive(paths: Union[PathArg, Sequence[PathArg]], config: PathArg,
                  client: Union["distributed.Client", str, None] = None, all: bool = False,
                  batch: Optional[int] = None, recursive: bool = True,
                  retries: int = DEFAULT_RETRIES, progress: bool = False,
                  decode: bool = False, strict: bool = False, max_size: Optional[int] = None,
                  task_timeout: float = DEFAULT_TASK_TIMEOUT,
                  files0: Optional[PathArg] = None, segments: bool = False,
                  max_clipped: Optional[float] = None, evidence: bool = False,
                  policy: Optional["PolicyArgument"] = None,
                  duplicates: bool = False) -> "pandas.DataFrame":
    """Checks every recording under ``paths`` on a Dask cluster.

    ``paths``: a path or a sequence of them; each names a file (checked whatever its name), a
    folder (walked by the engine on a worker for ``.wav`` names, recursively unless
    ``recursive`` is false) or a list file (a name ending in .txt, .lst or .list: one path per
    line, blank lines and lines starting with ``#`` skipped). ``files0``: a list of
    NUL-separated paths. ``config``: a configuration file, or a folder holding
    cv_configuration.json, read here. ``client``: a ``distributed.Client``, a scheduler
    address, or None for a ``distributed.LocalCluster`` with one single-threaded worker process
    per core, closed at the end. ``all``: ``v_check_all``. ``strict``: the strict verdict
    (``max_clipped``: the share of clipped samples a channel may have, default 0.001).
    ``segments``: the evidence carries each channel's speech segments. ``evidence``: it also
    carries the measures from the noise floor on (several times slower; null without it).
    ``policy``: a policy file, a preset's name or a mapping (``sonara check --policy``,
    docs/policies.md), read here; a refused one raises ``sonara.UsageError``.
    ``duplicates``: each row carries its audio hash and fingerprint, and copies of the same
    audio carry their group (``sonara check --duplicates``), grouped by the engine in this process
    once every batch is in.
    ``decode``: recordings that are not integer PCM WAV are converted on the workers, and
    folders walked for ``sonara.DECODE_EXTENSIONS`` too. ``max_size``: the size limit (bytes,
    default 4 GiB). ``batch``: files per task (default: about four tasks per worker thread, at
    most 64 files each). ``retries``: how often a task that raises runs again.
    ``task_timeout``: seconds a task may take (default 600) before its files are tried again.
    ``progress``: a count of the files done on standard error.

    Answers a DataFrame in ``sonara.to_dataframe``'s columns, one row per file in sorted path
    order; a file that could not be checked has its text in ``error``. :func:`iter_archive`
    gives the same rows one at a time.
    """
    from ._frame import to_dataframe

    return to_dataframe(iter_archive(paths, config, client, all=all, batch=batch,
                                     recursive=recursive, retries=retries, progress=progress,
                                     decode=decode, strict=strict, max_size=max_size,
                                     task_timeout=task_timeout, files0=files0,
                                     segments=segments, max_clipped=max_clipped, evidence=evidence,
                                     policy=policy, duplicates=duplicates),
                        decode=True if decode else None, strict=True if strict else None)


# --- the command -------------------------------------------------------------------------------


def _parser() -> argparse.ArgumentParser:
    # The options, their help and defaults come from the option table that sonara check's come
    # from; their values are read by the engine, as sonara check reads them.
    from ._arguments import add_options
    from ._options import PROGRAMS

    parser = argparse.ArgumentParser(
        prog="python3 -m sonara.distributed",
        description=PROGRAMS["distributed"]["summary"] + f" (results schema {vocabulary.RESULTS_SCHEMA}).",
        epilog="Exit status: 0 every file passed, 1 some file failed, 2 usage or configuration "
               "error, 3 some file could not be checked or nothing was found.")
    add_options(parser, "distributed")
    return parser


def _write(stream: IO[bytes], texts: Iterator[str]) -> None:
    for text in texts:
        stream.write(text.encode("utf-8"))
        stream.flush()


def main(argv: Optional[Iterable[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(None if argv is None else list(argv))
    if not args.paths and args.files0_from is None:
        parser.error("no paths to check (give PATH... or --files0-from)")

    from ._archive import UsageError
    from ._extras import MissingExtraError, require
    from ._session import ConfigurationError

    try:
        require("distributed", "checking on a Dask cluster")
    except MissingExtraError as error:
        print(f"sonara.distributed: {error}", file=sys.stderr)
        return vocabulary.EXIT_USAGE
    from ._archive import default_configuration, no_default_configuration

    config = args.config if args.config is not None else default_configuration()
    if config is None:
        print(f"sonara.distributed: {no_default_configuration()} with --config", file=sys.stderr)
        return vocabulary.EXIT_USAGE
    try:
        run = ArchiveRun([os.fsencode(path) for path in args.paths], config, args.scheduler,
                         all=args.all, batch=args.batch, recursive=not args.no_recurse,
                         progress=sys.stderr.isatty(), decode=args.decode, strict=args.strict,
                         max_size=args.max_size, task_timeout=args.task_timeout,
                         segments=args.segments, max_clipped=args.max_clipped, evidence=args.evidence,
                         policy=args.policy,
                         store=args.distributed_store, duplicates=args.duplicates,
                         files0=None if args.files0_from is None else os.fsencode(args.files0_from))
    except ConfigurationError as error:
        print(f"sonara.distributed: configuration refused: {error}", file=sys.stderr)
        return vocabulary.EXIT_USAGE
    except (OSError, UnicodeDecodeError, ValueError) as error:
        print(f"sonara.distributed: {error}", file=sys.stderr)
        return vocabulary.EXIT_USAGE
    output_failed = False
    try:
        with (open(args.output, "wb") if args.output
              else contextlib.nullcontext(sys.stdout.buffer)) as stream:
            _write(stream, run.texts())
    except (UsageError, SchedulerUnreachableError) as error:
        print(f"sonara.distributed: {error}", file=sys.stderr)
        return vocabulary.EXIT_USAGE
    except OSError as error:
        print(f"sonara.distributed: cannot write the records: {error}", file=sys.stderr)
        output_failed = True
    if output_failed or run.exit_status is None or run.store_error is not None:
        return vocabulary.EXIT_NOT_CHECKED
    if run.count == 0:
        print("sonara.distributed: no recordings found", file=sys.stderr)
    if run.duplicate_groups is not None:
        print(f"sonara.distributed: {run.duplicate_files} files in {run.duplicate_groups} groups of duplicates",
              file=sys.stderr)
    print(f"sonara.distributed: {run.count} files, exit status {run.exit_status}", file=sys.stderr)
    return run.exit_status


if __name__ == "__main__":
    # Run the module under its package name: the tasks must refer to sonara.distributed's
    # functions, which the workers import, not to this __main__ copy of them.
    from sonara.distributed import main as _main

    sys.exit(_main())
