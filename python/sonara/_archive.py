# SPDX-License-Identifier: Apache-2.0
"""The archive engine, libsonara_archive, through ctypes: the one road from paths to records.

The engine walks folders, reads list files, reads each file within the size limit, checks it
on sessions of its own worker threads and writes each record whole, in path order. This module
only declares its C interface (``sonara_archive.h``) and wraps one archive handle; ``scan``,
``find_files`` and the Dask workers are built on it.

The engine's library is looked up once, on first use: ``SONARA_ARCHIVE_LIBRARY`` when set (a
path; nothing else is tried), otherwise beside the libsonara this process loaded (the build's
``bin`` folder, or the installed library folder), otherwise the system's search path.
"""

from __future__ import annotations

import ctypes
import json
import logging
import math
import os
import threading
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Iterator, Mapping, Optional, Sequence, Union

from . import _vocabulary as vocabulary
from . import _ffi
from ._buffer import Borrowed, Content
from ._library import Functions, Once, SonaraError, load_beside_libsonara
from ._record_fields import FIELDS
from ._result import DETAIL_NAMES, ChannelDetails, Details, Result, make_slot
from ._version import SONAMES

ARCHIVE_SONAMES = (SONAMES["libsonara_archive"], "libsonara_archive.so")

TEXT, JSONL, CSV = _ffi.SONARA_ARCHIVE_TEXT, _ffi.SONARA_ARCHIVE_JSONL, _ffi.SONARA_ARCHIVE_CSV
DEFAULT_MAX_SIZE = _ffi.SONARA_ARCHIVE_DEFAULT_MAX_SIZE
DEFAULT_MAX_CLIPPED = _ffi.SONARA_ARCHIVE_DEFAULT_MAX_CLIPPED
OUT_OF_MEMORY = _ffi.SONARA_ARCHIVE_OUT_OF_MEMORY  # raised here as MemoryError

PathArgument = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# A policy file, a shipped preset's name, or the policy itself (docs/policies.md).
PolicyArgument = Union[PathArgument, Mapping[str, Any]]

logger = logging.getLogger("sonara")

# The structures of sonara_archive.h, as the generated binding declares them.
Options = _ffi.SonaraArchiveOptions
RecordStruct = _ffi.SonaraArchiveRecord
_WARN = _ffi.SonaraArchiveOptions_warn


class UsageError(SonaraError, ValueError):
    """The engine refused an option or a source (e.g. a list file with a NUL inside a line):
    the message is the engine's reason. The command lines exit 2 for it."""


_HANDLE = ctypes.c_void_p
_DRAWING = ctypes.c_void_p  # SonaraArchiveDrawing *
DrawOptions = _ffi.SonaraArchiveDrawOptions
DrawingInfo = _ffi.SonaraArchiveDrawingInfo


class ArchiveLibrary(Functions):
    """The loaded engine with its functions declared; ``lib.next`` is ``sonara_archive_next``."""

    def __init__(self, path: str) -> None:
        super().__init__(path, ctypes.CDLL(path), "sonara_archive")

    def __getattr__(self, name: str) -> "ctypes._CFuncPtr":
        return super().__getattr__(name if name.startswith("sonara_archive_") else f"sonara_archive_{name}")

    @property
    def version(self) -> str:
        return self.sonara_archive_version().decode("utf-8")


# The process's one loaded libsonara_archive, loaded on first call.
archive_library = Once(lambda: load_beside_libsonara("SONARA_ARCHIVE_LIBRARY", ARCHIVE_SONAMES, ArchiveLibrary,
                                                     "libsonara_archive"))


def encode_path(path: PathArgument) -> bytes:
    """A path's bytes as the engine takes them; a NUL inside is refused here, since the C
    string would end there and name another file."""
    data = os.fsencode(path)
    if b"\0" in data:
        raise ValueError(f"the path {path!r} holds a NUL character")
    return data


def _policy_bytes(policy: PolicyArgument) -> bytes:
    if isinstance(policy, Mapping):
        return json.dumps(policy).encode("utf-8")
    return encode_path(policy)


def policy_text(policy: PolicyArgument) -> str:
    """The engine's canonical JSON text of a policy (a file, a preset's name, or a mapping):
    itself a policy that reads back as this one, so it can travel to where the file is not.
    A refused policy raises :class:`UsageError` naming the rule."""
    lib = archive_library()
    text = ctypes.create_string_buffer(1 << 16)
    error = ctypes.create_string_buffer(1024)
    code = lib.policy_check(_policy_bytes(policy), text, ctypes.sizeof(text), error, ctypes.sizeof(error))
    if code == OUT_OF_MEMORY:
        raise MemoryError(error.value.decode("utf-8", "replace"))
    if code != 0:
        raise UsageError(error.value.decode("utf-8", "replace"))
    return text.value.decode("utf-8")


def _option_text(text: str) -> Optional[bytes]:
    data = text.encode("utf-8", "surrogateescape")
    return None if b"\0" in data else data


def parse_size(text: str) -> int:
    """A size as every front end reads it (the engine's reading): digits with K, M, G, T, P or
    E (1024-based), from 1 byte up to 16E, which means no limit (2**64 - 1). ValueError
    otherwise."""
    data = _option_text(text)
    value = ctypes.c_uint64()
    if data is None or not archive_library().parse_size(data, ctypes.byref(value)):
        raise ValueError(f"not a size: {text!r}")
    return value.value


def parse_number(text: str, minimum: float, maximum: float, whole: bool) -> Union[int, float]:
    """A number within [minimum, maximum] as every front end reads it (the engine's reading);
    an int when ``whole``. ValueError otherwise."""
    data = _option_text(text)
    value = ctypes.c_double()
    if data is None or not archive_library().parse_number(data, minimum, maximum, whole, ctypes.byref(value)):
        raise ValueError(f"not a number from {minimum:g} to {maximum:g}: {text!r}")
    return int(value.value) if whole else value.value


def default_configuration() -> Optional[str]:
    """The default configuration every front end uses when given none (the engine's lookup,
    relative to its library: the installed share/sonara/cv_configuration.json, then the one
    beside the library), or None."""
    found = archive_library().default_configuration()
    return None if found is None else os.fsdecode(found)


def default_configuration_candidates() -> list[str]:
    """Where :func:`default_configuration` looks, in order."""
    library = archive_library()
    candidates = []
    while (candidate := library.default_configuration_candidate(len(candidates))) is not None:
        candidates.append(os.fsdecode(candidate))
    return candidates


def no_default_configuration() -> str:
    """What to say when no default configuration is found."""
    return ("no default configuration (tried " + ", ".join(default_configuration_candidates())
            + "): give one")


def check_options(jobs: Optional[int], max_size: int, max_clipped: float) -> None:
    """The options a caller gives, refused here with a ValueError naming the option."""
    if jobs is not None and (isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1):
        raise ValueError(f"jobs must be a whole number of at least 1, not {jobs!r}")
    if isinstance(max_size, bool) or not isinstance(max_size, int) or not 1 <= max_size < 1 << 64:
        raise ValueError(f"max_size must be a whole number of bytes from 1 to 2**64 - 1, not {max_size!r}")
    if not 0.0 <= float(max_clipped) <= 1.0:
        raise ValueError(f"max_clipped must be a share from 0 to 1, not {max_clipped!r}")


def merge_exit_statuses(statuses: Iterable[int]) -> int:
    """The exit status of a run made of several engine runs, from theirs: a file that could
    not be checked outweighs one that failed, which outweighs every file passing; no run at
    all is nothing checked. (Each run's own status is the engine's.)"""
    order = (vocabulary.EXIT_PASSED, vocabulary.EXIT_FAILED, vocabulary.EXIT_NOT_CHECKED)
    worst: Optional[int] = None
    for status in statuses:
        worst = status if worst is None else max(worst, status, key=order.index)
    return vocabulary.EXIT_NOT_CHECKED if worst is None else worst


_TEXT = _ffi.SONARA_ARCHIVE_VALUE_TEXT


def _text(value: "_ffi.SonaraArchiveValue") -> str:
    return ctypes.string_at(value.text, value.size).decode("utf-8", "replace")


def _value(lib: ArchiveLibrary, handle: ctypes.c_void_p, index: int, value: "_ffi.SonaraArchiveValue") -> Any:
    """A typed value as Python holds it; None for null."""
    kind = value.kind
    if kind == _ffi.SONARA_ARCHIVE_VALUE_BOOL:
        return bool(value.integer)
    if kind == _ffi.SONARA_ARCHIVE_VALUE_INTEGER:
        return value.integer
    if kind == _ffi.SONARA_ARCHIVE_VALUE_COUNT:
        return value.count
    if kind == _ffi.SONARA_ARCHIVE_VALUE_REAL:
        return value.real
    if kind == _TEXT:
        return _text(value)
    if kind == _ffi.SONARA_ARCHIVE_VALUE_TEXTS:
        item = _ffi.SonaraArchiveValue()
        items = []
        for number in range(value.size):
            if not lib.record_text_item(handle, index, number, ctypes.byref(item)):
                raise SonaraError(f"the engine gave no item {number} of field {index}")
            items.append(_text(item))
        return tuple(items)
    return None


def _typed_result(lib: ArchiveLibrary, handle: ctypes.c_void_p, path: Optional[bytes],
                  record_text: Optional[str]) -> Result:
    """The record the engine handed out last, read value by value through its typed calls: every
    field of the table by its index, the slots, the per-channel evidence and segments."""
    fields: dict[str, Any] = {}
    value = _ffi.SonaraArchiveValue()
    for index, entry in enumerate(FIELDS):
        if not entry.scalar:
            continue
        if not lib.record_field(handle, index, ctypes.byref(value)):
            raise SonaraError(f"the engine has no field {index} ({entry.name}): its table differs from this package's")
        if value.kind != _ffi.SONARA_ARCHIVE_VALUE_ABSENT:
            fields[entry.name] = _value(lib, handle, index, value)
    slots = []
    slot = _ffi.SonaraArchiveSlot()
    for index in range(lib.record_slot_count(handle)):
        if not lib.record_slot(handle, index, ctypes.byref(slot)):
            break
        channels = tuple(slot.channels[k] for k in range(slot.channel_count)) if slot.channels else None
        slots.append(make_slot(slot.name.decode("ascii", "replace"), slot.state, slot.value, bool(slot.enabled),
                               channels))
    details = None
    count, with_segments = ctypes.c_size_t(), ctypes.c_bool()
    if lib.record_details(handle, ctypes.byref(count), ctypes.byref(with_segments)):
        channels_ = []
        segments: list[Optional[tuple[tuple[float, float], ...]]] = []
        start, end, runs = ctypes.c_double(), ctypes.c_double(), ctypes.c_size_t()
        for channel in range(count.value):
            values = []
            for index in range(len(DETAIL_NAMES)):
                lib.record_detail(handle, channel, index, ctypes.byref(value))
                values.append(_value(lib, handle, index, value))
            channels_.append(ChannelDetails(*values))
            if not lib.record_segment_count(handle, channel, ctypes.byref(runs)):
                segments.append(None)
                continue
            pairs = []
            for index in range(runs.value):
                lib.record_segment(handle, channel, index, ctypes.byref(start), ctypes.byref(end))
                pairs.append((start.value, end.value))
            segments.append(tuple(pairs))
        details = Details(channels=tuple(channels_), segments=tuple(segments) if with_segments.value else None)
    return Result.of(None if path is None else os.fsdecode(path), fields, slots, details,
                     record_text=record_text)


def worst_channel(field: int, values: Sequence[Optional[Union[int, float]]]) -> Optional[int]:
    """Which channel's value of evidence field ``field`` (an index of the table's detail fields)
    is the worst, by the engine's rule (the one its CSV's worst_ columns follow); None when no
    channel has a value."""
    lib = archive_library()
    array = (_ffi.SonaraArchiveValue * max(1, len(values)))()
    for slot, value in zip(array, values):
        if value is None:
            slot.kind = _ffi.SONARA_ARCHIVE_VALUE_NULL
        elif isinstance(value, int) and not isinstance(value, bool) and value >= 0:
            slot.kind, slot.count = _ffi.SONARA_ARCHIVE_VALUE_COUNT, value
        else:
            slot.kind, slot.real = _ffi.SONARA_ARCHIVE_VALUE_REAL, float(value)
    channel = ctypes.c_size_t()
    if not lib.worst_channel(field, array, len(values), ctypes.byref(channel)):
        return None
    return channel.value


@dataclass(frozen=True)
class Record:
    """One finished file as the engine handed it out."""

    index: int
    count: int
    path: Optional[bytes]  # the path's bytes as given or found; None for bytes given without a name
    text: str  # the whole record in the run's format, ending with a newline
    state: int  # -1: not checked
    checked: bool
    passed: bool  # checked, passed by the library and, with strict or a policy, by its rules
    audio_seconds: float
    result: Result  # the record's values, read through the engine's typed calls


def _record(lib: ArchiveLibrary, handle: ctypes.c_void_p, record: RecordStruct, format: int) -> Record:
    """The record the engine handed out last (by next or check_bytes): its text, of text_size
    bytes, and its values through the typed calls, which read that same record."""
    address = ctypes.c_void_p.from_buffer(record, RecordStruct.text.offset).value
    text = ctypes.string_at(address, record.text_size).decode("utf-8") if address else ""
    return Record(index=record.index, count=record.count, path=record.path, text=text,
                  state=record.state, checked=record.checked, passed=record.passed,
                  audio_seconds=record.audio_seconds,
                  result=_typed_result(lib, handle, record.path, text if format == JSONL else None))


def _warn_to_logger(user: Optional[int], text: bytes) -> None:
    try:
        logger.warning("%s", text.decode("utf-8", "replace"))
    except Exception:  # a callback must not raise into C
        pass


_warn_callback = _WARN(_warn_to_logger)


class Archive:
    """One archive handle: options, sources, then the records in path order.

    A refused configuration raises :class:`ConfigurationError` (the engine's reason as its
    message; check the options before, see :func:`check_options`), a refused source
    :class:`UsageError`. Calls are serialised by a lock:
    the engine wants one thread to drive an archive. :meth:`close` stops its workers and
    releases everything; so does collecting the object.
    """

    def __init__(self, *, configuration: Optional[PathArgument] = None,
                 configuration_text: Optional[str] = None, format: int = JSONL,
                 jobs: int = 0, all: bool = False, strict: bool = False, decode: bool = False,
                 segments: bool = False, recurse: bool = True, max_size: int = DEFAULT_MAX_SIZE,
                 max_clipped: float = DEFAULT_MAX_CLIPPED, log_level: int = 0,
                 store: Optional[PathArgument] = None, reuse: bool = True,
                 evidence: bool = False, policy: Optional[PolicyArgument] = None,
                 duplicates: bool = False) -> None:
        from ._logs import logs

        logs.quiet_by_default()
        self._lib = archive_library()
        self._handle = _HANDLE()
        self._lock = threading.Lock()
        self._borrowed: list[Borrowed] = []  # the buffers of add_bytes, held until close
        options = Options()
        self._lib.options_init(ctypes.byref(options))
        source: Optional[str] = None
        if configuration is not None:
            self._configuration = encode_path(configuration)
            options.configuration = self._configuration
            source = os.fsdecode(self._configuration)
        if configuration_text is not None:
            self._configuration_text = configuration_text.encode("utf-8")
            if b"\0" in self._configuration_text:
                raise ValueError("configuration text holds a NUL character")
            options.configuration_text = self._configuration_text
        options.format = format
        self._format = format
        options.jobs = min(jobs, 0xFFFFFFFF)  # the engine caps the count at what it can start
        options.all = all
        options.strict = strict
        options.decode = decode
        options.segments = segments
        options.measures = evidence
        options.duplicates = duplicates
        options.recurse = recurse
        options.max_size = max_size
        options.max_clipped = max_clipped
        options.log_level = log_level
        if store is not None:
            self._store = encode_path(store)
            options.store = self._store
        options.no_reuse = not reuse
        options.warn = _warn_callback
        error = ctypes.create_string_buffer(1024)
        if policy is not None:
            # A refused policy is the caller's usage error, told apart from a refused configuration.
            self._policy = _policy_bytes(policy)
            code = self._lib.policy_check(self._policy, None, 0, error, ctypes.sizeof(error))
            if code == OUT_OF_MEMORY:
                raise MemoryError(error.value.decode("utf-8", "replace"))
            if code != 0:
                raise UsageError(error.value.decode("utf-8", "replace"))
            options.policy = self._policy
        code = self._lib.create(ctypes.byref(options), ctypes.byref(self._handle), error,
                                ctypes.sizeof(error))
        if code == OUT_OF_MEMORY:
            raise MemoryError(error.value.decode("utf-8", "replace"))
        if code != 0 or not self._handle:
            # The callers check the options first, so what the engine refuses here is the
            # configuration (it tells no other code apart).
            from ._session import ConfigurationError

            reason = error.value.decode("utf-8", "replace") or f"the engine refused the run (code {code})"
            raise ConfigurationError(None, [], source, reason=reason)

    def _live(self) -> int:
        if not self._handle:
            raise SonaraError("the archive is closed")
        return self._handle.value  # type: ignore[return-value]

    def _check(self, code: int) -> None:
        if code == OUT_OF_MEMORY:
            raise MemoryError(self._lib.error(self._handle).decode("utf-8", "replace"))
        if code != 0:
            raise UsageError(self._lib.error(self._handle).decode("utf-8", "replace")
                             or f"the engine refused the source (code {code})")

    def add_path(self, path: PathArgument) -> None:
        """A file, a folder (walked), or a list file (.txt .lst .list)."""
        with self._lock:
            self._live()
            self._check(self._lib.add_path(self._handle, encode_path(path)))

    def add_list(self, path: PathArgument, nul_separated: bool) -> None:
        """The paths a list file names ("-": standard input), one a line or NUL-separated."""
        with self._lock:
            self._live()
            self._check(self._lib.add_list(self._handle, encode_path(path), nul_separated))

    def add_item(self, path: PathArgument, error: Optional[str] = None) -> None:
        """Exactly this file; with ``error`` its record carries that error, unchecked."""
        with self._lock:
            self._live()
            self._check(self._lib.add_item(self._handle, encode_path(path),
                                           None if error is None else error.encode("utf-8", "surrogateescape")))

    def add_bytes(self, data: Content, name: Optional[PathArgument] = None) -> None:
        """A recording held in memory, checked on a file's road after the sorted paths; its
        record's path is ``name`` (None: null). The buffer is borrowed, not copied, until the
        archive is closed (a bytearray can't be resized meanwhile)."""
        with self._lock:
            self._live()
            borrowed = Borrowed(data)
            self._borrowed.append(borrowed)
            self._check(self._lib.add_bytes(self._handle, None if name is None else encode_path(name),
                                            borrowed.pointer, borrowed.size))

    def check_bytes(self, data: Content, name: Optional[PathArgument] = None) -> Record:
        """One recording held in memory, checked at once on the archive's first session
        without starting a run; the buffer is borrowed for the call only."""
        with self._lock:
            self._live()
            record = RecordStruct()
            with Borrowed(data) as borrowed:
                self._check(self._lib.check_bytes(self._handle, None if name is None else encode_path(name),
                                                  borrowed.pointer, borrowed.size, ctypes.byref(record)))
            return _record(self._lib, self._handle, record, self._format)

    def enable_property(self, name: bytes, enable: bool) -> None:
        """Switches one check of every session on or off (before the run starts)."""
        with self._lock:
            self._live()
            self._check(self._lib.enable_property(self._handle, name, enable))

    def set_sound_name(self, name: bytes) -> None:
        with self._lock:
            self._live()
            self._check(self._lib.set_sound_name(self._handle, name))

    def items(self) -> list[tuple[bytes, Optional[str]]]:
        """The sorted items the sources resolve to: each path's bytes and its error (None when
        it is to be checked)."""
        return list(self.iter_items())

    def iter_items(self) -> Iterator[tuple[bytes, Optional[str]]]:
        """:meth:`items` one at a time (the sources are resolved at the first)."""
        with self._lock:
            self._live()
            self._check(self._lib.collect(self._handle))
            count = self._lib.count(self._handle)
        for index in range(count):
            with self._lock:
                self._live()
                path = self._lib.item_path(self._handle, index)
                error = self._lib.item_error(self._handle, index)
            yield path, None if error is None else error.decode("utf-8", "replace")

    @property
    def header(self) -> str:
        with self._lock:
            self._live()
            return self._lib.header(self._handle).decode("utf-8")

    def next(self) -> Optional[Record]:
        """The next record in path order, or None at the end (ctypes lets go of the GIL while
        the engine waits for it)."""
        with self._lock:
            if not self._handle:
                return None
            record = RecordStruct()
            if not self._lib.next(self._handle, ctypes.byref(record)):
                if self._lib.failure(self._handle) == OUT_OF_MEMORY:
                    raise MemoryError(self._lib.error(self._handle).decode("utf-8", "replace"))
                return None
            return _record(self._lib, self._handle, record, self._format)

    def records(self) -> Iterator[Record]:
        while (record := self.next()) is not None:
            yield record

    def exit_status(self, output_failed: bool = False) -> int:
        with self._lock:
            self._live()
            return int(self._lib.exit_status(self._handle, output_failed))

    def summary_text(self) -> str:
        with self._lock:
            self._live()
            return self._lib.summary_text(self._handle).decode("utf-8")

    def summary_json(self, exit_status: int) -> str:
        with self._lock:
            self._live()
            return self._lib.summary_json(self._handle, exit_status).decode("utf-8")

    def cancel(self, signal: int = 0) -> None:
        if self._handle:
            self._lib.cancel(self._handle, signal)

    @property
    def closed(self) -> bool:
        return not self._handle

    def close(self) -> None:
        """Stops the workers and releases the archive; a second call does nothing."""
        with self._lock:
            if self._handle:
                handle, self._handle = self._handle, _HANDLE()
                self._lib.destroy(handle)
            for borrowed in self._borrowed:
                borrowed.release()
            self._borrowed.clear()

    def __enter__(self) -> "Archive":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class NotDrawn(SonaraError):
    """The engine could not draw a file; the message is its reason (for the report's page)."""


def _measured(value: float) -> Optional[float]:
    return value if math.isfinite(value) else None


@dataclass(frozen=True)
class LongTermPower:
    """One channel's long-term spectrum as the evidence measures it: per point (5 Hz bins under
    400 Hz, then 50 Hz bands; ``hz`` their centres) the mean power per bin and frame, full scale 1
    (a full-scale sine reads 1 in its bin), of the speech frames and of the noise frames (None
    with no such frame); with the levels, bandwidth and hum read from it (None: not measured)."""

    hz: list[float]
    speech: list[Optional[float]]
    noise: list[Optional[float]]
    noise_floor_dbfs: Optional[float]
    speech_level_dbfs: Optional[float]
    bandwidth_hz: Optional[float]
    hum_hz: Optional[float]
    hum_db: Optional[float]


@dataclass(frozen=True)
class ChannelDrawing:
    """One channel's buckets: the smallest and largest 16-bit sample and the clipped samples."""

    low: list[int]
    high: list[int]
    clipped: list[int]
    segments: Optional[list[tuple[float, float]]]  # the check's speech segments; None: no check
    power: Optional[LongTermPower] = None  # None: the engine could not have the spectrum


@dataclass(frozen=True)
class Drawing:
    """What the engine hands out to draw one file, from the samples its check judges."""

    sample_rate: int
    bits_per_sample: int
    audio_format: int
    frames: int
    converted: bool
    channels: list[ChannelDrawing]
    # With max_audio_bytes: the decoded 16-bit samples, interleaved, little-endian; or None and
    # the engine's reason (over the cap, ...).
    audio: Optional[bytes] = None
    audio_reason: str = ""


def draw(path: PathArgument, *, buckets: int = 800, decode: bool = False,
         configuration: Optional[PathArgument] = None, max_size: int = DEFAULT_MAX_SIZE,
         max_audio_bytes: int = 0) -> Drawing:
    """The engine's drawing of one file (``sonara_archive_draw_with_audio``): the buckets and
    long-term spectrum of every channel, with a configuration the speech segments a check of the
    file keeps, and with ``max_audio_bytes`` the decoded samples when they fit in it. Raises
    :class:`NotDrawn` with the engine's reason, ``MemoryError`` when it ran out of memory."""
    from ._logs import logs

    logs.quiet_by_default()
    lib = archive_library()
    options = DrawOptions()
    lib.draw_options_init(ctypes.byref(options))
    encoded = encode_path(path)
    configuration_bytes = None if configuration is None else encode_path(configuration)
    options.configuration = configuration_bytes
    options.decode = decode
    options.buckets = buckets
    options.max_size = max_size
    handle = _DRAWING()
    error = ctypes.create_string_buffer(512)
    code = lib.draw_with_audio(encoded, ctypes.byref(options), max_audio_bytes, ctypes.byref(handle), error,
                               ctypes.sizeof(error))
    if code != 0 or not handle:
        reason = error.value.decode("utf-8", "replace") or f"the engine could not draw it (code {code})"
        if reason.startswith("not enough memory"):
            raise MemoryError(reason)
        raise NotDrawn(reason)
    try:
        info = DrawingInfo()
        lib.drawing_info(handle, ctypes.byref(info))
        channels = []
        for channel in range(info.channels):
            low = ctypes.POINTER(ctypes.c_int16)()
            high = ctypes.POINTER(ctypes.c_int16)()
            clipped = ctypes.POINTER(ctypes.c_uint64)()
            lib.drawing_channel(handle, channel, ctypes.byref(low), ctypes.byref(high), ctypes.byref(clipped))
            bounds = ctypes.POINTER(ctypes.c_double)()
            count = ctypes.c_size_t()
            segments = None
            if lib.drawing_segments(handle, channel, ctypes.byref(bounds), ctypes.byref(count)):
                segments = [(bounds[2 * k], bounds[2 * k + 1]) for k in range(count.value)]
            n = info.buckets
            channels.append(ChannelDrawing(low[:n], high[:n], clipped[:n], segments,
                                           _long_term_power(lib, handle, channel)))
        samples = ctypes.POINTER(ctypes.c_int16)()
        count = ctypes.c_uint64()
        why = ctypes.create_string_buffer(256)
        audio = None
        if lib.drawing_audio(handle, ctypes.byref(samples), ctypes.byref(count), why, ctypes.sizeof(why)):
            audio = ctypes.string_at(samples, 2 * count.value) if count.value else b""
        return Drawing(info.sample_rate, info.bits_per_sample, info.audio_format, info.frames,
                       info.converted, channels, audio, why.value.decode("utf-8", "replace"))
    finally:
        lib.drawing_free(handle)


def _long_term_power(lib: Any, handle: Any, channel: int) -> Optional[LongTermPower]:
    power = _ffi.SonaraArchiveLongTermPower()
    if not lib.drawing_long_term_power(handle, channel, ctypes.byref(power)):
        return None
    n = power.point_count
    return LongTermPower(power.hz[:n] if n else [],
                         [_measured(v) for v in (power.speech[:n] if n else [])],
                         [_measured(v) for v in (power.noise[:n] if n else [])],
                         _measured(power.noise_floor_dbfs), _measured(power.speech_level_dbfs),
                         _measured(power.bandwidth_hz), _measured(power.hum_hz),
                         _measured(power.hum_db))


def results_of_store(store: PathArgument, failing: bool, changed_since: Optional[str]) -> list[str]:
    """The JSON Lines texts of sonara_archive_store_results."""
    lib = archive_library()
    lines: list[str] = []

    def emit(_user: Optional[int], text: bytes, size: int) -> bool:
        lines.append(ctypes.string_at(text, size).decode("utf-8", "surrogateescape").rstrip("\n"))
        return True

    callback = _ffi.SonaraArchiveSink_emit(emit)
    sink = _ffi.SonaraArchiveSink(callback, None)
    error = ctypes.create_string_buffer(1024)
    since = None if changed_since is None else changed_since.encode("utf-8")
    code = lib.store_results(encode_path(store), JSONL, failing, since, ctypes.byref(sink), error,
                             ctypes.sizeof(error))
    if code != 0:
        raise UsageError(error.value.decode("utf-8", "replace") or f"the store could not be read (code {code})")
    return lines


def group_records(records: PathArgument, store: Optional[PathArgument],
                  emit: Callable[[str], None]) -> tuple[int, int]:
    """The engine's grouping of duplicates (sonara_archive_group_records) over the JSON Lines
    records in the file ``records``, with those ``store`` holds when not None: each record's
    text, with its group fields, goes to ``emit`` in the order read. Answers the number of
    groups and of files in them."""
    lib = archive_library()
    failure: list[BaseException] = []

    def on_text(_user: Optional[int], text: bytes, size: int) -> bool:
        try:
            emit(ctypes.string_at(text, size).decode("utf-8", "surrogateescape"))
            return True
        except BaseException as error:  # raised again below: never across the C interface
            failure.append(error)
            return False

    callback = _ffi.SonaraArchiveSink_emit(on_text)
    sink = _ffi.SonaraArchiveSink(callback, None)
    error = ctypes.create_string_buffer(1024)
    groups, files = ctypes.c_size_t(0), ctypes.c_size_t(0)
    code = lib.group_records(encode_path(records), None if store is None else encode_path(store),
                             ctypes.byref(sink), ctypes.byref(groups), ctypes.byref(files), error,
                             ctypes.sizeof(error))
    if failure:
        raise failure[0]
    if code == OUT_OF_MEMORY:
        raise MemoryError("out of memory while grouping duplicates")
    if code != 0:
        raise UsageError(error.value.decode("utf-8", "replace") or f"the records could not be grouped (code {code})")
    return groups.value, files.value


class StoreWriter:
    """A results store written from records checked elsewhere (the Dask command's client keeps
    its workers' records): the engine's Store, under the key ``archive``'s configuration and
    options give, one run row from :meth:`__init__` to :meth:`close`. Nothing is reused."""

    def __init__(self, archive: "Archive", store: PathArgument) -> None:
        self._lib = archive_library()
        self._handle = ctypes.c_void_p()
        self._error = ctypes.create_string_buffer(1024)
        with archive._lock:
            code = self._lib.store_open(archive._live(), encode_path(store), ctypes.byref(self._handle),
                                        self._error, ctypes.sizeof(self._error))
        self._raise(code)

    def _raise(self, code: int) -> None:
        if code == OUT_OF_MEMORY:
            raise MemoryError(self._error.value.decode("utf-8", "replace"))
        if code != 0:
            raise UsageError(self._error.value.decode("utf-8", "replace")
                             or f"the results store refused (code {code})")

    def add(self, path: bytes, record: str, identity: Optional[os.stat_result]) -> None:
        """Keeps one record (its JSON Lines text) of path, with the file's stat taken before
        it was read (None: unknown)."""
        if not self._handle:
            raise SonaraError("the store is closed")
        text = record.encode("utf-8", "surrogateescape")
        stat = identity
        code = self._lib.store_add(
            self._handle, path, len(path), text, len(text), stat is not None,
            stat.st_dev if stat else 0, stat.st_ino if stat else 0, stat.st_size if stat else 0,
            stat.st_mtime_ns if stat else 0, stat.st_ctime_ns if stat else 0,
            self._error, ctypes.sizeof(self._error))
        self._raise(code)

    def close(self, figures: Optional[tuple[int, int, int, int, int]] = None) -> None:
        """Commits what is pending and closes the run row with its figures (files, checked,
        failed, not checked, exit status); None leaves it unfinished (a run cut short)."""
        if not self._handle:
            return
        handle, self._handle = self._handle, ctypes.c_void_p()
        self._raise(self._lib.store_close(handle, figures is not None, *(figures or (0, 0, 0, 0, 0)),
                                          self._error, ctypes.sizeof(self._error)))
