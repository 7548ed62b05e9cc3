# SPDX-License-Identifier: Apache-2.0
"""The library's log lines, kept apart per call.

libcommon writes log lines to one process-wide target (standard error unless told otherwise).
The package leaves that target alone but for its level: while nothing asks for the lines it
keeps the logger as ``sonara check`` does, standard error, errors only (libcommon's level
ERROR), set when the package first makes a session or an archive.

The lines of one check come with its record: the archive engine takes them on the thread that
checks, through a libcommon sink of that thread alone, into the record's ``log`` list
(:attr:`Result.log`). :func:`sonara.check_bytes` and :func:`sonara.scan` give them when asked
(``log_level``); :meth:`Session.check` and ``scan`` also ask for them while :func:`capture_logs`
is active. The lines of the package's own calls into the library on the calling thread (a
session's creation, its switches, its destruction) are taken the same way, through a sink this
module sets on that thread for the length of the call: a refused configuration carries them
in :class:`ConfigurationError`.

Lines reach the Python logger ``sonara`` (``logging.getLogger("sonara")``) while
:func:`capture_logs` is active, each message beginning with the path of the file it is about
(``"<path>: <message>"``, and ``sonara_path`` on the record) when there is one. Lines of
different files never mix, whatever the number of jobs. Without a capture, the errors among
the lines taken are written on to standard error, where the logger would have written them.
"""

from __future__ import annotations

import ctypes
import logging
import os
import sys
import threading
from contextlib import contextmanager
from types import TracebackType
from typing import Iterable, Iterator, Optional

from . import _ffi
from ._library import SonaraError, library

logger = logging.getLogger("sonara")

# libcommon's levels and the logging levels they are given.
_TO_LOGGING = {1: logging.DEBUG, 2: logging.INFO, 3: logging.INFO, 4: logging.WARNING, 5: logging.ERROR}
_LEVEL_NAMES = {"DEBUG": 1, "INFO": 2, "NOTICE": 3, "WARN": 4, "ERROR": 5}
DEFAULT_LEVEL = 3  # libcommon's own default: NOTICE and above
QUIET_LEVEL = 5  # the package's, as sonara check's: errors only

# libcommon's LogSink and its write callback, as the generated binding declares them.
_SINK_WRITE = _ffi.LogSink_write
_LogSink = _ffi.LogSink


class LogRecordLine:
    """One parsed log line: ``<LEVEL> <file>:<line>: <message>``."""

    __slots__ = ("level", "file", "line", "message", "text")

    def __init__(self, text: str) -> None:
        self.text = text
        self.level = DEFAULT_LEVEL
        self.file = ""
        self.line = 0
        self.message = text
        head, sep, rest = text.partition(" ")
        if sep and head in _LEVEL_NAMES:
            self.level = _LEVEL_NAMES[head]
            where, sep, message = rest.partition(": ")
            if sep:
                self.message = message
                self.file, _, line = where.rpartition(":")
                self.line = int(line) if line.isdigit() else 0

    def __repr__(self) -> str:
        return f"LogRecordLine({self.text!r})"


class _Logs:
    def __init__(self) -> None:
        self.lock = threading.RLock()
        self.levels: list[int] = []  # library level of each active capture_logs
        self.quieted = False

    def _function(self, name: str) -> "ctypes._CFuncPtr":
        function = library().optional(name)
        if function is None:
            raise SonaraError(f"{library().path} offers no {name} (libcommon's logger)")
        return function

    def quiet_by_default(self) -> None:
        """Errors only on standard error, once."""
        if self.quieted:
            return
        with self.lock:
            if not self.quieted:
                self._function("log_init")(QUIET_LEVEL, None, 0, 0)
                self.quieted = True

    @property
    def capturing(self) -> bool:
        return bool(self.levels)

    def record_level(self) -> int:
        """The level records ask the engine for while nothing else says: the most detailed of
        the active captures, or 0 (no lines in records) without one."""
        with self.lock:
            return min(self.levels) if self.levels else 0

    def dispatch(self, lines: Iterable[str], label: Optional[str]) -> list[LogRecordLine]:
        """Hands lines on: to the logger ``sonara`` while capturing, labelled with the path of
        the file they are about when known; otherwise their errors to standard error."""
        parsed = [LogRecordLine(line) for line in lines if line]
        with self.lock:
            wanted = min(self.levels) if self.levels else None
        for record in parsed:
            if wanted is not None:
                if record.level < wanted:
                    continue
                message = record.message if label is None else f"{label}: {record.message}"
                logger.log(_TO_LOGGING.get(record.level, logging.ERROR), "%s", message,
                           extra={"sonara_level": record.level, "sonara_file": record.file,
                                  "sonara_line": record.line, "sonara_path": label})
            elif record.level >= QUIET_LEVEL and sys.stderr is not None:
                sys.stderr.write(record.text + "\n")
        return parsed

    @contextmanager
    def on_this_thread(self, level: Optional[int] = None) -> Iterator[list[str]]:
        """Takes the library's lines written on this thread meanwhile (from ``level``, or the
        capture's level, or errors only), into the list it gives; they are not written anywhere
        else (:meth:`dispatch` hands them on)."""
        self.quiet_by_default()
        lines: list[str] = []

        def write(user: Optional[int], level: int, line: bytes, length: int) -> None:
            try:
                lines.append(ctypes.string_at(line, length).decode("utf-8", "replace"))
            except Exception:  # a callback must not raise into C
                pass

        callback = _SINK_WRITE(write)
        if level is None:
            level = min(self.levels) if self.levels else QUIET_LEVEL
        sink = _LogSink(callback, None, level)
        set_sink = self._function("log_set_thread_sink")
        before = set_sink(ctypes.byref(sink))  # the sink set before, a null pointer for none
        try:
            yield lines
        finally:
            set_sink(before)

    def start(self, level: int) -> None:
        with self.lock:
            self.levels.append(level)

    def stop(self, level: int) -> None:
        with self.lock:
            self.levels.remove(level)

    def after_fork_in_child(self) -> None:
        # Another thread may have held the lock at the fork.
        self.lock = threading.RLock()
        self.quieted = False
        self.levels = []


logs = _Logs()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=logs.after_fork_in_child)


def _library_level(level: int) -> int:
    """The smallest libcommon level whose lines reach ``level`` in logging."""
    for ours in (1, 2, 4, 5):
        if _TO_LOGGING[ours] >= level:
            return ours
    return 5


class capture_logs:
    """Sends the library's log lines to the Python logger ``sonara`` while active.

    Without a capture the package lets only the library's errors through, to standard error
    (as ``sonara check`` does). Capturing starts when this is called and stops at the end of
    its ``with`` block or at :meth:`stop`. A line about a file begins with its path
    (``"<path>: <message>"``; ``sonara_path`` on the record, None otherwise): the lines of a
    check come with its record (:attr:`Result.log`), so lines of different files never mix,
    and ``scan`` checks on all its workers meanwhile. ``level`` is a ``logging`` level: the
    library is asked for the lines that reach it (``logging.DEBUG`` includes the library's
    progress detail, ``logging.WARNING`` only rejected content and failed values, and errors).
    Captures nest; the most detailed level of those active applies. Library levels map to
    DEBUG (1), INFO (2, 3), WARNING (4), ERROR (5); each record carries ``sonara_level``,
    ``sonara_file`` and ``sonara_line``.
    """

    def __init__(self, level: int = logging.INFO) -> None:
        self._active = True
        self._level = _library_level(level)
        logs.start(self._level)

    def stop(self) -> None:
        """Stops this capture (once)."""
        if self._active:
            self._active = False
            logs.stop(self._level)

    def __enter__(self) -> "capture_logs":
        return self

    def __exit__(self, kind: Optional[type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.stop()
