# SPDX-License-Identifier: Apache-2.0
"""Checking many files at once: the archive engine walks, checks and orders; this module hands
its records on as ``(path, Result)`` pairs."""

from __future__ import annotations

import os
from types import TracebackType
from typing import Iterable, Iterator, Optional, Union

from . import _vocabulary as vocabulary
from ._archive import (DEFAULT_MAX_CLIPPED, DEFAULT_MAX_SIZE, JSONL, Archive, PathArgument,
                       PolicyArgument,
                       Record, check_options, default_configuration, no_default_configuration)
from ._buffer import Content
from ._logs import logs
from ._result import Result
from ._session import ConfigurationError

PathsArgument = Union[PathArgument, Iterable[PathArgument]]

# What a walk with decode=True looks at, as `sonara check --decode` does.
DECODE_EXTENSIONS: tuple[str, ...] = tuple(vocabulary.DECODE_EXTENSIONS)


def _given(paths: PathsArgument) -> list[PathArgument]:
    if isinstance(paths, (str, bytes, os.PathLike)):
        return [paths]
    return list(paths)


def _configuration(config: Optional[PathArgument]) -> PathArgument:
    """The configuration given, else the default one every front end finds."""
    if config is not None:
        return config
    found = default_configuration()
    if found is None:
        raise ConfigurationError(None, [], None, reason=no_default_configuration())
    return found


def open_archive(paths: PathsArgument, config: Optional[PathArgument] = None, *,
                 config_text: Optional[str] = None, jobs: Optional[int] = None,
                 all: bool = False, recursive: bool = True, decode: bool = False,
                 strict: bool = False, max_size: int = DEFAULT_MAX_SIZE,
                 files0: Optional[PathArgument] = None, segments: bool = False,
                 max_clipped: float = DEFAULT_MAX_CLIPPED, format: int = JSONL,
                 log_level: int = 0, store: Optional[PathArgument] = None, reuse: bool = True,
                 evidence: bool = False, policy: Optional[PolicyArgument] = None,
                 duplicates: bool = False) -> Archive:
    """An engine handle over ``paths`` (and the NUL-separated list ``files0``), not started."""
    check_options(jobs, max_size, max_clipped)
    check_log_level(log_level)
    if config_text is None:
        config = _configuration(config)
    given = _given(paths)  # before the engine starts: an iterator may raise
    archive = Archive(configuration=config, configuration_text=config_text, format=format,
                      jobs=jobs or 0, all=all, strict=strict, decode=decode, segments=segments,
                      recurse=recursive, max_size=max_size, max_clipped=max_clipped,
                      log_level=log_level, store=store, reuse=reuse, evidence=evidence,
                      policy=policy,
                      duplicates=duplicates)
    try:
        for path in given:
            archive.add_path(path)
        if files0 is not None:
            archive.add_list(files0, nul_separated=True)
    except BaseException:
        archive.close()
        raise
    return archive


def check_log_level(log_level: int) -> None:
    if isinstance(log_level, bool) or not isinstance(log_level, int) or not 0 <= log_level <= 6:
        raise ValueError(f"log_level must be a library level from 1 (debug) to 5 (errors), 6 (none) "
                         f"or 0 (not kept), not {log_level!r}")


def find_files(paths: PathsArgument, recursive: bool = True, decode: bool = False, *,
               config: Optional[PathArgument] = None,
               files0: Optional[PathArgument] = None) -> list[str]:
    """The files that ``scan`` checks, sorted by their bytes and each once, as the engine
    collects them: a path that names a file is taken whatever its name, a folder gives the
    files in it with the extensions of a walk (``.wav``, with ``decode`` also those of
    :data:`DECODE_EXTENSIONS`; any letter case), recursively unless ``recursive`` is false,
    links to files followed and links to folders not; a list file (``.txt .lst .list``) gives
    the paths it names. Every path named or found is listed, FIFOs, dangling links and files
    that don't exist too: ``scan`` gives each a record with its error. A path that is not
    UTF-8 comes back with its bytes as surrogate escapes (``os.fsencode`` restores them).

    The engine makes a session as it starts, so it needs a configuration: ``config``, or the
    default one every front end finds (see :func:`scan`)."""
    with open_archive(paths, config, recursive=recursive, decode=decode, files0=files0) as archive:
        return [os.fsdecode(path) for path, _ in archive.items()]


def result_of(record: Record) -> tuple[str, Result]:
    """The ``(path, Result)`` of a record handed out by the engine (its values read through
    the engine's typed calls); the record's log lines, when it has them, go on to
    :func:`capture_logs`'s logger (or their errors to standard error)."""
    path = os.fsdecode(record.path) if record.path is not None else None
    result = record.result
    if result.log:
        logs.dispatch(result.log, path)
    return path, result  # type: ignore[return-value]


class _Scan:
    """The iterator ``scan`` returns: the engine checks ahead on its workers, records come out
    in path order; closing it stops them."""

    def __init__(self, archive: Archive) -> None:
        self._archive = archive
        self.exit_status: Optional[int] = None

    def __iter__(self) -> "_Scan":
        return self

    def __next__(self) -> tuple[str, Result]:
        record = None if self._archive.closed else self._archive.next()
        if record is None:
            if self.exit_status is None and not self._archive.closed:
                self.exit_status = self._archive.exit_status()
            self.close()
            raise StopIteration
        return result_of(record)

    def close(self) -> None:
        """Stops the engine's workers and destroys their sessions; later ``next`` calls end
        at once."""
        self._archive.close()

    @property
    def closed(self) -> bool:
        return self._archive.closed

    def __enter__(self) -> "_Scan":
        return self

    def __exit__(self, kind: Optional[type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


def scan(paths: PathsArgument, config: Optional[PathArgument] = None, jobs: Optional[int] = None,
         all: bool = False, recursive: bool = True, decode: bool = False, strict: bool = False,
         max_size: int = DEFAULT_MAX_SIZE, files0: Optional[PathArgument] = None,
         segments: bool = False, max_clipped: float = DEFAULT_MAX_CLIPPED,
         log_level: Optional[int] = None, store: Optional[PathArgument] = None,
         reuse: bool = True, evidence: bool = False,
         policy: Optional[PolicyArgument] = None,
         duplicates: bool = False) -> Iterator[tuple[str, Result]]:
    """Checks every file that ``paths`` name (see :func:`find_files`) with the archive engine
    and yields ``(path, Result)`` in sorted path order, one for every path named or found.

    ``config`` is a configuration file or folder; by default the one ``sonara check`` finds
    (the engine's lookup: the installed ``share/sonara/cv_configuration.json``, then the one
    beside the engine's library), and ConfigurationError when there is none. ``jobs`` worker threads (default: the
    online processors; capped at the number of files) each check with a session of their own.
    ``all`` uses ``v_check_all``. ``strict`` adds the strict verdict (``Result.strict``),
    failing a channel with more than ``max_clipped`` of its samples clipped. ``decode``
    converts what is not integer PCM WAV and walks folders for :data:`DECODE_EXTENSIONS`.
    ``max_size`` (bytes, default 4 GiB): a larger file is a record with an error, never read.
    ``files0``: a file of NUL-separated paths ("-": standard input), as ``find -print0``
    writes. ``segments``: the evidence carries each channel's speech segments. ``evidence``:
    it also carries the measures from the noise floor on (``sonara check --evidence``; several
    times slower, null without it). ``log_level``
    (1 debug ... 5 errors, 6 none): each result's ``log`` holds the library's log lines of its
    own check from that level on, whatever the number of jobs (default: those of an active
    :func:`capture_logs`, else none: the errors then go to standard error). ``store``: a results
    store (SQLite file, ``sonara check --store``): a file unchanged since its stored record is
    not read again, its stored record given for it; ``reuse=False`` checks every file again.
    ``policy``: a policy file (a name holding ``/`` or ending in ``.json``), a shipped preset
    (``"prompts"``, ``"enrolment"``, ``"callcentre"``, ``"strict"``; ``sonara check --policy``,
    docs/policies.md) or a mapping holding the policy itself: each checked result carries ``policy_name``, ``policy_passed`` and
    ``policy_reasons``, and a file that fails it counts as failed; a refused policy raises
    :class:`UsageError` naming the rule.
    ``duplicates`` (``sonara check --duplicates``): each result carries ``audio_sha256`` and
    ``fingerprint``, and the same audio found again in the run (or in the store) carries
    ``duplicate_group``, ``duplicate_kind`` and ``duplicate_score``; the engine groups them once
    every file is checked, so the first result comes only then.

    A file that can't be checked (unreadable, too large, not a regular file, undecodable) gives
    a :class:`Result` with ``error`` set. The configuration is read, and a refused one raises
    :class:`ConfigurationError`, before this returns; a refused list file raises
    :class:`UsageError`. The iterator stops the engine when exhausted, on ``close()``, at the
    end of a ``with`` block, or when it is dropped unfinished. Once exhausted, its
    ``exit_status`` is ``sonara check``'s for the same run: 0 every file passed, 1 some file
    failed, 3 some file could not be checked or none was found (None before the end).
    """
    config = _configuration(config)
    archive = open_archive(paths, config, jobs=jobs, all=all, recursive=recursive,
                           decode=decode, strict=strict, max_size=max_size, files0=files0,
                           segments=segments, max_clipped=max_clipped,
                           log_level=logs.record_level() if log_level is None else log_level,
                           store=store, reuse=reuse, evidence=evidence, policy=policy,
                           duplicates=duplicates)
    return _Scan(archive)


def check_bytes(data: Content, config: Optional[PathArgument] = None, *,
                config_text: Optional[str] = None, path: Optional[PathArgument] = None,
                all: bool = False, decode: bool = False, strict: bool = False,
                max_size: int = DEFAULT_MAX_SIZE, segments: bool = False,
                max_clipped: float = DEFAULT_MAX_CLIPPED, log_level: Optional[int] = None,
                evidence: bool = False, policy: Optional[PolicyArgument] = None) -> Result:
    """Checks one recording held in memory (``bytes``, ``bytearray``, a ``memoryview``; read
    in place, not copied) on the engine's road for a file and gives its :class:`Result`, the
    record ``scan`` gives for a file with the same bytes; ``path`` names it in the record (None:
    the record's path is null).

    ``config`` is a configuration file or folder, ``config_text`` the configuration itself
    (default: the one every front end finds, as ``sonara check`` does). The options are
    ``scan``'s: ``decode`` converts what is not integer PCM WAV within ``max_size`` (a
    recording that can't be decoded gives a result with ``error`` set), ``strict``, ``all``,
    ``segments``, ``max_clipped``, ``log_level``, ``evidence``, ``policy``. Each call makes a session of its own; for
    many buffers use a :class:`Session`."""
    if config_text is None:
        config = _configuration(config)
    check_options(None, max_size, max_clipped)
    level = logs.record_level() if log_level is None else log_level
    check_log_level(level)
    name = None if path is None else os.fsdecode(os.fspath(path))
    with Archive(configuration=config, configuration_text=config_text, jobs=1, all=all, strict=strict,
                 decode=decode, segments=segments, max_size=max_size, max_clipped=max_clipped,
                 log_level=level, evidence=evidence, policy=policy) as archive:
        record = archive.check_bytes(data, name)
    result = record.result  # read through the engine's typed calls, as scan's are
    if result.log:
        logs.dispatch(result.log, name)
    return result


def results(store: PathArgument, *, failing: bool = False,
            changed_since: Optional[Union[int, str]] = None) -> list[Result]:
    """What a results store holds, without reading the files (``sonara results``): the latest
    :class:`Result` of every path in path order; only the failing ones, or only those whose
    verdict changed since run ``changed_since`` (a number) or a date ("YYYY-MM-DD[ HH:MM[:SS]]",
    UTC). A store that can't be read raises :class:`UsageError`."""
    from ._archive import results_of_store

    since = None if changed_since is None else str(changed_since)
    return [Result.from_json(line) for line in results_of_store(store, failing, since)]
