"""A session of libsonara: one configuration, checks of complete WAV files, and its switches."""

from __future__ import annotations

import ctypes
import errno
import io
import os
import stat
import threading
from types import TracebackType
from typing import BinaryIO, Callable, Optional, Union

from ._convert import DEFAULT_MAX_DECODED_SIZE, Conversion
from . import _ffi
from ._buffer import Borrowed
from ._library import Library, SessionRecord, SessionValue, SonaraError, library
from ._logs import LogRecordLine, logs
from . import _vocabulary as vocabulary
from ._result import Result, Slot, SlotState, State, make_slot

_DETAILS_EVIDENCE = _ffi.SONARA_DETAILS_EVIDENCE

PathLike = Union[str, "os.PathLike[str]"]
Source = Union[bytes, bytearray, memoryview, PathLike, BinaryIO]

# The checks' property names, in the library's chain order of their slots.
PROPERTY_NAMES: tuple[str, ...] = tuple(vocabulary.SLOT_PROPERTIES.values())

_RETURN_CODES = vocabulary.SESSION_RETURN_CODES


class ConfigurationError(SonaraError):
    """The library (or the archive engine, for it) refused a configuration.

    ``code`` is the return code of the creation (1 null, 2 empty, 6 not read), ``log`` the
    library's log lines written while the session was being created (their ``text`` as the
    library wrote it, ``level``, ``message``), and ``source`` the path, or None for text. A
    refusal reported by the archive engine (:func:`sonara.scan`) carries the engine's reason
    as its message, ``code`` None and no log lines.
    """

    def __init__(self, code: Optional[int], log: list[LogRecordLine], source: Optional[str],
                 reason: Optional[str] = None) -> None:
        self.code = code
        self.log = log
        self.source = source
        if reason is not None:
            super().__init__(reason)
            return
        what = f"configuration {source}" if source is not None else "configuration text"
        text = _RETURN_CODES.get(code, "unknown code") if code is not None else "unknown code"
        details = [line.message for line in log if line.level >= 4]
        message = f"{what} refused (code {code}: {text})"
        if details:
            message += ": " + "; ".join(details)
        super().__init__(message)

    @property
    def log_lines(self) -> list[str]:
        """The log lines as the library wrote them."""
        return [line.text for line in self.log]


class SessionClosedError(SonaraError):
    """The session was destroyed (or never created) and can't be used."""


class Session:
    """One libsonara session over a configuration, destroyed on :meth:`close` or ``with`` exit.

    ``Session(path)`` reads a configuration file, or ``cv_configuration.json`` in a directory;
    :meth:`from_text` takes the configuration itself. A refused configuration raises
    :class:`ConfigurationError`. Calls on one session are serialised by the session's own lock;
    independent sessions run at once in different threads (every library call releases the
    GIL).
    """

    def __init__(self, path: PathLike) -> None:
        self._setup()
        encoded = os.fsencode(path)
        if b"\0" in encoded:
            raise ValueError("the configuration path holds a NUL character")
        self._create(lambda lib: lib.voice_session_init(self._pointer, encoded), os.fsdecode(encoded))

    @classmethod
    def from_text(cls, text: Union[str, bytes]) -> "Session":
        """A session over configuration text (JSON)."""
        session = cls.__new__(cls)
        session._setup()
        data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        if b"\0" in data:
            raise ValueError("configuration text holds a NUL character")
        session._create(lambda lib: lib.voice_session_init_from_memory(session._pointer, data), None)
        return session

    def _setup(self) -> None:
        self._lib: Library = library()
        self._record = SessionRecord()  # zero-filled, as creation requires
        self._pointer = ctypes.pointer(self._record)
        self._lock = threading.Lock()
        self._live = False

    def _create(self, create: Callable[[Library], int], source: Optional[str]) -> None:
        code, lines = logs.around_creation(lambda: create(self._lib))
        if code != 0:
            raise ConfigurationError(code, lines, source)
        self._live = True
        # The session keeps its checks' evidence, whose signal-to-noise values are numbers.
        set_details = self._lib.optional("v_set_details")
        if set_details is not None:
            set_details(self._pointer, _DETAILS_EVIDENCE)
        self._version = self._text(self._lib.v_session_configuration_version)
        self._hash = self._text(self._lib.v_session_configuration_hash)

    def _text(self, getter: "ctypes._CFuncPtr") -> str:
        pointer = getter(self._pointer)
        return ctypes.string_at(pointer).decode("utf-8", "replace") if pointer else ""

    # ---- life ------------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        return not self._live

    def close(self) -> None:
        """Destroys the session; a second call does nothing."""
        with self._lock:
            if not self._live:
                return
            self._live = False
            self._lib.voice_session_destroy(self._pointer)
        logs.drain()

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, kind: Optional[type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_live", False):
            try:
                self.close()
            except Exception:
                pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"version {self._version!r}"
        return f"<sonara.Session {state}>"

    def _require_live(self) -> None:
        if not self._live:
            raise SessionClosedError("the session is closed")

    # ---- what the session knows ------------------------------------------------------------

    @property
    def version(self) -> str:
        """The configuration's version text ("unknown" when it gives none)."""
        self._require_live()
        return self._version

    @property
    def hash(self) -> str:
        """The configuration's SHA-256, in hex."""
        self._require_live()
        return self._hash

    @property
    def library_version(self) -> tuple[int, int, int]:
        """The library's version from the session's version block, e.g. (1, 2, 5)."""
        self._require_live()
        return (self._record.major, self._record.minor, self._record.patch)

    @property
    def library_vendor(self) -> str:
        """The library's vendor text from the session's version block."""
        self._require_live()
        return self._record.vendor.decode("utf-8", "replace")

    @property
    def state(self) -> State:
        """The status code the last operation left in the record."""
        return State(self._record.state)

    # ---- switches --------------------------------------------------------------------------

    def enable(self, property: str, on: bool = True) -> None:
        """Switches one configured check on or off for this session, by its property name
        (one of :data:`PROPERTY_NAMES`; the overload check is "overload_border")."""
        name = property.encode("utf-8")
        with self._lock:
            self._require_live()
            # A NUL would end the name early, so "depth\0x" would switch "depth".
            done = b"\0" not in name and self._lib.v_enable_property(self._pointer, name, bool(on))
        logs.drain()
        if not done:
            raise ValueError(f"unknown property {property!r}; expected one of {', '.join(PROPERTY_NAMES)}")

    def set_sound_name(self, name: str) -> None:
        """Names the sound being checked in the library's log messages."""
        data = name.encode("utf-8")
        if b"\0" in data:
            raise ValueError("the sound name holds a NUL character")
        with self._lock:
            self._require_live()
            done = self._lib.v_dbg_set_property(self._pointer, b"processing_sound_name", data)
        logs.drain()
        if not done:
            raise SonaraError("the library refused processing_sound_name")

    # ---- checks ----------------------------------------------------------------------------

    def check(self, source: Source, *, path: Optional[PathLike] = None, decode: bool = False,
              max_decoded_size: int = DEFAULT_MAX_DECODED_SIZE) -> Result:
        """Judges one complete WAV file with ``v_check``: stops at the first failing step.

        ``source`` is the file's content (``bytes``, ``bytearray``, a ``memoryview``), a path
        (``str`` or ``os.PathLike``; not ``bytes``, which is content), or a file opened in
        binary mode, read from its position to the end. A missing or unreadable file raises
        the ``OSError`` of reading it, and so does a path that is not a regular file.
        ``path`` names the content in the result (its ``path`` and ``to_dict()``) in place of the
        source's own path or file name, e.g. for bytes taken from an archive.

        ``decode=True`` judges a recording that is not integer PCM WAV (FLAC, Ogg Vorbis, Opus,
        MP3, WAV with A-law, µ-law, ADPCM, GSM or float samples, told by its content) as the
        16-bit PCM WAV libsonara_convert decodes it to, held only for this call; integer PCM WAV
        is judged as it is. The result's ``source_format`` and ``converted`` say which. A
        recording that can't be decoded raises :class:`DecodeError` with libsndfile's text.
        ``max_decoded_size`` bounds the decoded WAV (bytes, default 4 GiB).
        """
        return self._run(self._lib.v_check, source, path, decode, max_decoded_size)

    def check_all(self, source: Source, *, path: Optional[PathLike] = None, decode: bool = False,
                  max_decoded_size: int = DEFAULT_MAX_DECODED_SIZE) -> Result:
        """Like :meth:`check`, through ``v_check_all``: the same ``passed`` and state, but every
        value that can be had is measured and judged, whatever the switches say."""
        self._require_live()
        function = self._lib.optional("v_check_all")
        if function is None:
            raise SonaraError(f"{self._lib.path} has no v_check_all (a newer libsonara has it)")
        return self._run(function, source, path, decode, max_decoded_size)

    def _run(self, function: "ctypes._CFuncPtr", source: Source, name: Optional[PathLike],
             decode: bool, max_decoded_size: int) -> Result:
        if max_decoded_size < 1:
            raise ValueError("max_decoded_size must be at least 1")
        content, path = _content(source)
        if name is not None:
            path = os.fsdecode(os.fspath(name))
        source_format: Optional[str] = None
        converted: Optional[bool] = None
        with Borrowed(content) as buffer:
            # Decoded outside the session's lock: another thread may check meanwhile.
            conversion = Conversion(buffer.pointer, buffer.size, max_decoded_size) if decode else None
            try:
                if conversion is not None:
                    source_format, converted = conversion.source_format, conversion.converted
                judged, size = (conversion.pointer, conversion.size) if conversion else (buffer.pointer, buffer.size)
                with self._lock:
                    self._require_live()
                    passed = bool(function(self._pointer, judged, size))
                    code = self._record.state
                    if code == State.STATE_BAD_SESSION:
                        raise SessionClosedError("the library refused the session record (state 101)")
                    state = State(code)
                    slots = {} if state == State.STATE_CONTENT_FAILED else self._slots()
            finally:
                if conversion is not None:
                    conversion.close()
        logs.drain(path)
        fields = {"result": passed, "state": int(state), "state_name": state.name,
                  "config_version": self._version, "config_hash": self._hash}
        if decode:
            fields.update(source_format=source_format, converted=converted)
        return Result.of(path, fields, slots.values(), from_engine=False)

    def _slots(self) -> dict[str, Slot]:
        first = ctypes.POINTER(SessionValue)()
        if not self._lib.v_result_session(self._pointer, ctypes.byref(first)):
            raise SessionClosedError("the library refused the session record")
        slots: dict[str, Slot] = {}
        node = first
        while node and len(slots) < 64:  # the chain has nine; a bound against a broken one
            value = node.contents
            name = value.name.decode("ascii", "replace") if value.name else "?"
            channels: Optional[tuple[float, ...]] = None
            if name == "signal_noise" and value.state != SlotState.NOT_EVALUATED:
                channels = self._signal_noise_values()
            slots[name] = make_slot(name, value.state, value.value, bool(value.enable), channels)
            node = value.next
        return slots

    def _signal_noise_values(self) -> Optional[tuple[float, ...]]:
        get = self._lib.optional("v_details_session")
        details = ctypes.POINTER(_ffi.SonaraDetails)()
        if get is None or not get(self._pointer, ctypes.byref(details)) or not details:
            return None
        head = details.contents
        if not head.signal_noise:
            return None
        return tuple(head.signal_noise[i] for i in range(head.signal_noise_count))


def _read_regular_file(path: str) -> bytes:
    """The whole file; anything but a regular file is refused at once (reading a FIFO would
    wait for a writer, a device might never end)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        os.set_blocking(fd, True)
        with os.fdopen(fd, "rb", closefd=True) as file:
            fd = -1
            return file.read()
    finally:
        if fd >= 0:
            os.close(fd)


def _content(source: Source) -> tuple[Union[bytes, bytearray, memoryview], Optional[str]]:
    if isinstance(source, (bytes, bytearray, memoryview)):
        return source, None
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        return _read_regular_file(path), path
    read = getattr(source, "read", None)
    if read is None:
        raise TypeError(f"cannot check {type(source).__name__}: give bytes, a memoryview, a path or a binary file")
    data = read()
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError("the file must be opened in binary mode")
    name = getattr(source, "name", None)
    path = os.fsdecode(name) if isinstance(name, (str, bytes)) and not isinstance(source, io.BytesIO) else None
    return data, path
