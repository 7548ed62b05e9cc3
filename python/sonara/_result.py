"""What one check answers: the session's state code, the nine result slots, and, for a record
of the archive engine, its evidence, strict verdict and decoding figures.

Every word here (slot names and units, state names and codes, slot-state texts, evidence
fields) comes from the generated vocabulary, the table the engine's writers use too.
"""

from __future__ import annotations

import collections
import dataclasses
import enum
import json
import math
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Any, Mapping, Optional

from . import _vocabulary as vocabulary

SCHEMA: int = vocabulary.RESULTS_SCHEMA
# Schema versions from_dict reads: the current one, and schema 1 for older files.
READABLE_SCHEMAS = (1, SCHEMA)

SLOT_UNITS: Mapping[str, Optional[str]] = MappingProxyType(dict(vocabulary.SLOT_UNITS))
SLOT_NAMES: tuple[str, ...] = tuple(SLOT_UNITS)
INTEGER_SLOTS: tuple[str, ...] = tuple(vocabulary.INTEGER_SLOTS)
DETAIL_NAMES: tuple[str, ...] = tuple(name for name, _, _ in vocabulary.DETAIL_FIELDS)
INTEGER_DETAILS: tuple[str, ...] = tuple(name for name, _, integer in vocabulary.DETAIL_FIELDS if integer)

# The session's status code after a check, under the C names.
State = enum.IntEnum("State", [(name, code) for code, name, _, _ in vocabulary.STATES],
                     module=__name__)
State.__doc__ = "The session's status code after a check, under the C names."


def _slot_state_member(text: str) -> str:
    return text.upper().replace(" ", "_")


class _SlotStateBase(enum.IntEnum):
    @property
    def text(self) -> str:
        """"not evaluated", "passed" or "failed", as the results schema writes it."""
        return vocabulary.SLOT_STATE_TEXTS[int(self)]


# A slot's own state: whether the last check evaluated its value and how it was judged
# (PASSED also for a check that is switched off).
SlotState = _SlotStateBase("SlotState", [(_slot_state_member(text), code)
                                          for code, text in vocabulary.SLOT_STATE_TEXTS.items()],
                           module=__name__)
SlotState.__doc__ = ("A slot's own state: NOT_EVALUATED, PASSED (also for a check that is "
                     "switched off) or FAILED; ``text`` as the results schema writes it.")
_SLOT_STATES_BY_TEXT = {state.text: state for state in SlotState}
_SPECIALS = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}


class RecordError(ValueError):
    """A record that does not follow the results schema. ``field`` names the field at fault
    (``"slots[2].value"`` for a slot's value), None when the record is not an object at all."""

    def __init__(self, field: Optional[str], problem: str) -> None:
        super().__init__(f"malformed results record: {problem}" if field is None
                         else f"malformed results record: {field}: {problem}")
        self.field = field


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _integer(value: Any) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{value!r} is not an integer")
    return value


def _text(value: Any) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{value!r} is not a string")
    return value


def _flag(value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{value!r} is not true or false")
    return value


def _optional(read: Any, value: Any) -> Any:
    return None if value is None else read(value)


def _number(value: Any) -> float:
    if not _is_number(value):
        raise TypeError(f"{value!r} is not a number")
    return float(value)


def _list(value: Any) -> list[Any]:
    if not isinstance(value, list):
        raise TypeError(f"{value!r} is not a list")
    return value


def _object(value: Any) -> Mapping[str, Any]:
    if not isinstance(value, Mapping):
        raise TypeError(f"{value!r} is not an object")
    return value


class _Fields:
    """Reads a record's fields, naming the one at fault in a :class:`RecordError`."""

    def __init__(self, record: Mapping[str, Any], prefix: str = "") -> None:
        self.record, self.prefix = record, prefix

    def __call__(self, name: str, read: Any = None, required: bool = True) -> Any:
        where = self.prefix + name
        if name not in self.record:
            if required:
                raise RecordError(where, "missing")
            return None
        try:
            return self.record[name] if read is None else read(self.record[name])
        except RecordError:
            raise
        except (TypeError, ValueError, KeyError, IndexError, AttributeError, OverflowError) as error:
            raise RecordError(where, str(error) or type(error).__name__) from None


def _same_key(value: Optional[float]) -> object:
    # NaN is a value like any other when comparing results: two checks of a silent file agree.
    return "nan" if value is not None and math.isnan(value) else value


@dataclass(frozen=True, eq=False)
class Slot:
    """One result slot: the value the check measured and how it was judged.

    ``value`` is None when the check did not reach the slot (``state`` NOT_EVALUATED): it was
    not measured. A reached value that is not finite is NaN or ±inf. ``channels`` holds the
    per-channel values of the signal-to-noise slot (NaN where not finite), None for every other
    slot and when the check stopped before signal-to-noise. ``enabled`` is the check's switch
    as it stood when the check began.
    """

    name: str
    value: Optional[float]
    enabled: bool
    state: SlotState
    unit: Optional[str]
    channels: Optional[tuple[float, ...]] = None

    @property
    def passed(self) -> bool:
        return self.state == SlotState.PASSED

    def _key(self) -> tuple[object, ...]:
        return (self.name, _same_key(self.value), self.enabled, self.state, self.unit,
                None if self.channels is None else tuple(_same_key(value) for value in self.channels))

    def __eq__(self, other: object) -> bool:
        return self._key() == other._key() if isinstance(other, Slot) else NotImplemented

    def __hash__(self) -> int:
        return hash(self._key())


def _slot_from_dict(record: Any, schema: int, where: str) -> Slot:
    if not isinstance(record, Mapping):
        raise RecordError(where, f"{record!r} is not an object")
    fields = _Fields(record, where + ".")

    def state_of(text: Any) -> SlotState:
        if text not in _SLOT_STATES_BY_TEXT:
            raise ValueError(f"{text!r} is not one of {', '.join(map(repr, _SLOT_STATES_BY_TEXT))}")
        return _SLOT_STATES_BY_TEXT[text]

    def special_of(text: Any) -> float:
        if text not in _SPECIALS:
            raise ValueError(f"{text!r} is not one of {', '.join(map(repr, _SPECIALS))}")
        return _SPECIALS[text]

    state = fields("state", state_of)
    value = fields("value", lambda v: _optional(_number, v))
    channels = fields("channels", lambda v: _optional(
        lambda items: tuple(math.nan if item is None else _number(item) for item in _list(items)), v),
        required=False)
    if value is None and "special" in fields.record:
        value = fields("special", special_of)
    elif value is None and schema == 1:  # schema 1 wrote null only for a value that is not finite
        value = math.nan
    if state == SlotState.NOT_EVALUATED:
        value = None  # schema 1 wrote the library's leftover there: not a measurement
    return Slot(name=fields("name", _text), value=value, enabled=fields("enabled", _flag), state=state,
                unit=fields("unit", lambda v: _optional(_text, v), required=False), channels=channels)


# One channel's evidence, fields in the vocabulary's order; None where the schema writes null.
ChannelDetails = collections.namedtuple("ChannelDetails", DETAIL_NAMES)  # type: ignore[misc]


@dataclass(frozen=True)
class Details:
    """The evidence measured on the decoded samples: one :class:`ChannelDetails` per channel,
    and, when asked for (``segments=True``), each channel's speech segments as ``(start,
    end)`` seconds."""

    channels: tuple[Any, ...]
    segments: Optional[tuple[tuple[tuple[float, float], ...], ...]] = None

    @classmethod
    def from_dict(cls, record: Mapping[str, Any]) -> "Details":
        fields = _Fields(record, "details.")

        def channel_of(channel: Any) -> Any:
            channel = _object(channel)
            return ChannelDetails(*(_optional(_integer if name in INTEGER_DETAILS else _number,
                                              channel.get(name)) for name in DETAIL_NAMES))

        def segments_of(channels: Any) -> tuple[tuple[tuple[float, float], ...], ...]:
            def segment(pair: Any) -> tuple[float, float]:
                start, end = _list(pair)
                return _number(start), _number(end)
            return tuple(tuple(segment(pair) for pair in _list(channel)) for channel in _list(channels))

        channels = fields("channels", lambda v: tuple(channel_of(c) for c in _list(v)), required=False)
        segments = fields("segments", lambda v: _optional(segments_of, v), required=False)
        return cls(channels=channels or (), segments=segments)


@dataclass(frozen=True)
class Strict:
    """The strict verdict: ``failed`` and its ``reasons``, in the engine's words and order."""

    failed: bool
    reasons: tuple[str, ...] = ()


@dataclass(frozen=True)
class Result:
    """The answer of one check, or of a file that could not be checked at all.

    ``passed`` (alias ``result``, the schema's name) is what the check call answered: true when
    every judged value passed (the strict verdict is apart, in ``strict``); ``state`` is the
    session's status code after it. ``slots`` maps each slot's name to its :class:`Slot`, in
    the library's chain order; it is empty for an empty file (state 103). ``path`` is the
    file's path (a ``str``; bytes that are not UTF-8 as surrogate escapes, so
    ``os.fsencode(path)`` gives them back), or None for content checked without a name.

    A file that could not be checked (unreadable, too large, not a regular file, undecodable)
    has ``error`` set, ``state`` None, ``passed`` false and no slots.

    Every result is a record of the archive engine (:meth:`Session.check`,
    :func:`sonara.check_bytes`, :func:`sonara.scan`, ``sonara.distributed``, :meth:`from_dict`),
    and carries ``details`` (evidence per channel, when the samples were
    decoded), ``strict`` (with strict rules), ``source_format``/``converted`` (when decoding),
    ``declared_frames``/``decoded_frames`` (a converted file) and ``unmeasured`` (why values
    that need samples are missing); ``record`` is the record itself as the engine wrote it,
    and ``record_text`` its JSON Lines line, byte for byte. ``log`` holds the library's log lines of the check when they were
    asked for (``log_level``, or while :func:`sonara.capture_logs` is active), None otherwise.
    """

    state: Optional[State]  # type: ignore[valid-type]
    passed: bool
    slots: Mapping[str, Slot]
    config_version: str
    config_hash: str
    path: Optional[str] = None
    error: Optional[str] = None
    source_format: Optional[str] = None
    converted: Optional[bool] = None
    strict: Optional[Strict] = None
    details: Optional[Details] = None
    declared_frames: Optional[int] = None
    decoded_frames: Optional[int] = None
    unmeasured: Optional[str] = None
    log: Optional[tuple[str, ...]] = field(default=None, compare=False)
    record: Optional[Mapping[str, Any]] = field(default=None, compare=False, repr=False)
    record_text: Optional[str] = field(default=None, compare=False, repr=False)

    @property
    def result(self) -> bool:
        """The schema's name of :attr:`passed` (the ``result`` field and column)."""
        return self.passed

    @property
    def state_name(self) -> Optional[str]:
        return None if self.state is None else self.state.name

    @classmethod
    def from_json(cls, line: str) -> "Result":
        """The result of one JSON Lines line of the results schema, keeping the line; a line
        that is not JSON or not such a record raises :class:`RecordError`."""
        try:
            record = json.loads(line)
        except ValueError as error:
            raise RecordError(None, f"not JSON: {error}") from None
        return dataclasses.replace(cls.from_dict(record), record_text=line)

    @classmethod
    def from_dict(cls, record: Mapping[str, Any]) -> "Result":
        """The result a JSON Lines object of the results schema describes (schema 2, or schema
        1 of older files). A channel value written as null comes back as NaN, a slot value the
        check did not reach as None. A record that does not follow the schema raises
        :class:`RecordError` (a ``ValueError``) naming the field."""
        if not isinstance(record, Mapping):
            raise RecordError(None, f"{type(record).__name__} is not a JSON object")
        schema = record.get("schema")
        if schema not in READABLE_SCHEMAS or isinstance(schema, bool):
            raise RecordError("schema", f"not a results record of schema "
                                        f"{' or '.join(map(str, READABLE_SCHEMAS))}: schema {schema!r}")
        fields = _Fields(record)
        kept = MappingProxyType(dict(record))
        path = fields("path", lambda v: _optional(_text, v))
        log = fields("log", lambda v: _optional(lambda lines: tuple(_text(line) for line in _list(lines)), v),
                     required=False)
        if "error" in record:
            return cls(state=None, passed=False, slots=MappingProxyType({}), config_version="",
                       config_hash="", path=path, error=fields("error", _text), log=log, record=kept)
        slots = {}
        for index, item in enumerate(fields("slots", _list)):
            slot = _slot_from_dict(item, schema, f"slots[{index}]")
            slots[slot.name] = slot

        def strict_of(value: Any) -> Strict:
            strict = _Fields(_object(value), "strict.")
            return Strict(strict("failed", _flag),
                          strict("reasons", lambda v: tuple(_text(r) for r in _list(v)), required=False) or ())

        optional_text = (lambda v: _optional(_text, v))
        optional_integer = (lambda v: _optional(_integer, v))
        return cls(state=fields("state", lambda v: State(_integer(v))), passed=fields("result", _flag),
                   slots=MappingProxyType(slots), config_version=fields("config_version", _text),
                   config_hash=fields("config_hash", _text), path=path,
                   source_format=fields("source_format", optional_text, required=False),
                   converted=fields("converted", lambda v: _optional(_flag, v), required=False),
                   strict=fields("strict", lambda v: _optional(strict_of, v), required=False),
                   details=fields("details", lambda v: _optional(lambda d: Details.from_dict(_object(d)), v),
                                  required=False),
                   declared_frames=fields("declared_frames", optional_integer, required=False),
                   decoded_frames=fields("decoded_frames", optional_integer, required=False),
                   unmeasured=fields("unmeasured", optional_text, required=False), log=log, record=kept)

    def to_dict(self) -> dict[str, Any]:
        """The JSON Lines object the archive engine wrote for this result (a copy): every
        result of :meth:`Session.check`, :func:`sonara.check_bytes`, :func:`sonara.scan` and
        :meth:`from_dict` has one."""
        if self.record is None:
            raise ValueError("this result was made by hand, not from a record of the archive engine")
        return dict(self.record)
