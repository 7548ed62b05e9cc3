# SPDX-License-Identifier: Apache-2.0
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
from typing import Any, Iterable, Mapping, Optional

from . import _vocabulary as vocabulary
from ._record_fields import (FIELDS, FIELDS_BY_NAME, REQUIRED, RecordError, Reader, check_value,
                             json_member, put_json)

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
    as it stood when the check began (None when read from a DataFrame or CSV row, which does not
    record it).
    """

    name: str
    value: Optional[float]
    enabled: Optional[bool]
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



def _number(value: Any) -> float:
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        raise TypeError(f"{value!r} is not a number")
    return float(value)


def _list(value: Any) -> list[Any]:
    if not isinstance(value, list):
        raise TypeError(f"{value!r} is not a list")
    return value


def _mapping(value: Any) -> Mapping[str, Any]:
    if not isinstance(value, Mapping):
        raise TypeError(f"{value!r} is not an object")
    return value


def _choice(choices: Mapping[Any, Any]) -> Any:
    def read(value: Any) -> Any:
        if not isinstance(value, str) or value not in choices:
            raise ValueError(f"{value!r} is not one of {', '.join(map(repr, choices))}")
        return choices[value]
    return read


def make_slot(name: str, state: Any, value: Optional[float], enabled: Optional[bool],
              channels: Optional[tuple[float, ...]] = None) -> Slot:
    """A slot as every reader of records makes it (the typed record, JSON Lines, a DataFrame
    row): ``state`` a code or the schema's text; a slot the check did not reach has no value,
    whatever number the writer left there."""
    state = SlotState(state) if isinstance(state, int) else _SLOT_STATES_BY_TEXT[state]
    return Slot(name=name, value=None if state == SlotState.NOT_EVALUATED else value,
                enabled=enabled, state=state, unit=SLOT_UNITS.get(name), channels=channels)


def _slot_from_dict(record: Any, schema: int, where: str) -> Slot:
    if not isinstance(record, Mapping):
        raise RecordError(where, f"{record!r} is not an object")
    read = Reader(record, where + ".")
    state = read("state", _choice(_SLOT_STATES_BY_TEXT))
    value = read("value", lambda v: None if v is None else _number(v))
    channels = read("channels", lambda v: None if v is None else
                    tuple(math.nan if item is None else _number(item) for item in _list(v)), required=False)
    if value is None and "special" in record:
        value = read("special", _choice(_SPECIALS))
    elif value is None and schema == 1:  # schema 1 wrote null only for a value that is not finite
        value = math.nan
    slot = make_slot(read("name", _text), int(state), value, read("enabled", _flag), channels)
    read("unit", lambda v: None if v is None else _text(v), required=False)
    return slot


def _text(value: Any) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{value!r} is not a string")
    return value


def _flag(value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{value!r} is not true or false")
    return value


def _slot_to_dict(slot: Slot) -> dict[str, Any]:
    """The slot's object as the engine writes it."""
    out: dict[str, Any] = {"name": slot.name, "enabled": slot.enabled, "state": slot.state.text}
    finite = slot.value is not None and math.isfinite(slot.value)
    out["value"] = slot.value if finite else None
    if slot.value is not None and not finite:
        out["special"] = "nan" if math.isnan(slot.value) else "inf" if slot.value > 0 else "-inf"
    out["unit"] = SLOT_UNITS.get(slot.name)
    if slot.channels is not None:
        out["channels"] = [value if math.isfinite(value) else None for value in slot.channels]
    return out


# One channel's evidence, fields in the vocabulary's order; None where the schema writes null.
ChannelDetails = collections.namedtuple("ChannelDetails", DETAIL_NAMES)  # type: ignore[misc]
_DETAIL_KINDS = {name: "count" if integer else "real" for name, _, integer in vocabulary.DETAIL_FIELDS}


@dataclass(frozen=True)
class Details:
    """The evidence measured on the decoded samples: one :class:`ChannelDetails` per channel,
    and, when asked for (``segments=True``), each channel's speech segments as ``(start,
    end)`` seconds (None for a channel the detector made no pass over)."""

    channels: tuple[Any, ...]
    segments: Optional[tuple[Optional[tuple[tuple[float, float], ...]], ...]] = None

    @classmethod
    def from_dict(cls, record: Mapping[str, Any]) -> "Details":
        read = Reader(record, "details.")

        def channel_of(channel: Any) -> Any:
            if not isinstance(channel, Mapping):
                raise TypeError(f"{channel!r} is not an object")
            values = []
            for name in DETAIL_NAMES:
                value = channel.get(name)
                if value is not None:
                    value = _number(value)
                    if _DETAIL_KINDS[name] == "count":
                        if not value.is_integer() or value < 0:
                            raise ValueError(f"{name} {value!r} is not a count")
                        value = int(value)
                values.append(value)
            return ChannelDetails(*values)

        def segment(pair: Any) -> tuple[float, float]:
            start, end = _list(pair)
            return _number(start), _number(end)

        channels = read("channels", lambda v: tuple(channel_of(c) for c in _list(v)), required=False)
        segments = read("segments", lambda v: None if v is None else tuple(
            None if channel is None else tuple(segment(pair) for pair in _list(channel)) for channel in _list(v)),
            required=False)
        return cls(channels=channels or (), segments=segments)

    def to_dict(self) -> dict[str, Any]:
        """The details object as the engine writes it."""
        out: dict[str, Any] = {"channels": [dict(channel._asdict()) for channel in self.channels]}
        if self.segments is not None:
            out["segments"] = [None if channel is None else [[start, end] for start, end in channel]
                               for channel in self.segments]
        return out


@dataclass(frozen=True)
class Strict:
    """The strict verdict: ``failed`` and its ``reasons``, in the engine's words and order."""

    failed: bool
    reasons: tuple[str, ...] = ()


@dataclass(frozen=True)
class PolicyVerdict:
    """A policy's verdict (docs/policies.md): its ``name``, whether the file ``passed`` it, and
    the ``reasons`` of each rule that failed, in the engine's words and order."""

    name: str
    passed: bool
    reasons: tuple[str, ...] = ()


def _frozen(mapping: Mapping[str, Any]) -> Mapping[str, Any]:
    return mapping if isinstance(mapping, MappingProxyType) else MappingProxyType(dict(mapping))


@dataclass(frozen=True)
class Result:
    """The answer of one check, or of a file that could not be checked at all.

    ``fields`` holds every field of the record the results schema's table lists (but the slots
    and the details, which are ``slots`` and ``details``) by its table name, as the engine gave
    it; a field the record leaves out (a strict field without strict rules) is not there, one it
    has but could not know is None. Each is also an attribute (``result.source_format``), None
    when the record leaves it out; a field added to the table is one with no change here.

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
    that need samples are missing); :meth:`to_dict` gives the record as the engine wrote it,
    ``record_text`` its JSON Lines line, byte for byte. ``log`` holds the library's log lines of
    the check when they were asked for (``log_level``, or while :func:`sonara.capture_logs` is
    active), None otherwise.
    """

    state: Optional[State]  # type: ignore[valid-type]
    passed: bool
    slots: Mapping[str, Slot]
    fields: Mapping[str, Any]
    path: Optional[str] = None
    details: Optional[Details] = None
    # The record object as read by from_dict (kept whole: an older schema, members it has beside
    # the table's), or None.
    record: Optional[Mapping[str, Any]] = field(default=None, compare=False, repr=False)
    record_text: Optional[str] = field(default=None, compare=False, repr=False)
    # Whether the engine made this record (to_dict answers for it).
    from_engine: bool = field(default=False, compare=False, repr=False)

    @classmethod
    def of(cls, path: Optional[str], fields: Mapping[str, Any], slots: Iterable[Slot],
           details: Optional[Details] = None, *, record: Optional[Mapping[str, Any]] = None,
           record_text: Optional[str] = None, from_engine: bool = True) -> "Result":
        """The result of a record's values: its table fields by name (left out: not part of
        the record), its slots in chain order and its details."""
        state = fields.get("state")
        return cls(state=None if state is None or "error" in fields else State(state),
                   passed=bool(fields.get("result", False)),
                   slots=MappingProxyType({slot.name: slot for slot in slots}), fields=_frozen(fields),
                   path=path, details=details, record=None if record is None else _frozen(record),
                   record_text=record_text, from_engine=from_engine)

    def __getattr__(self, name: str) -> Any:
        # Every field of the table is an attribute; only called for names the class lacks.
        if name in FIELDS_BY_NAME and name != "fields":
            return self.__dict__["fields"].get(name)
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def __reduce__(self) -> Any:
        # Mapping proxies do not pickle; the Dask workers send results to the caller.
        return (_rebuild, (self.state, self.passed, dict(self.slots), dict(self.fields), self.path,
                           self.details, None if self.record is None else dict(self.record),
                           self.record_text, self.from_engine))

    @property
    def result(self) -> bool:
        """The schema's name of :attr:`passed` (the ``result`` field and column)."""
        return self.passed

    @property
    def state_name(self) -> Optional[str]:
        return None if self.state is None else self.state.name

    @property
    def config_version(self) -> str:
        return self.fields.get("config_version") or ""

    @property
    def config_hash(self) -> str:
        return self.fields.get("config_hash") or ""

    @property
    def strict(self) -> Optional[Strict]:
        """The strict verdict, with strict rules (the record's ``strict`` object)."""
        if "strict_failed" not in self.fields:
            return None
        return Strict(bool(self.fields["strict_failed"]), tuple(self.fields.get("strict_reasons") or ()))

    @property
    def policy(self) -> Optional[PolicyVerdict]:
        """The policy's verdict, for a file checked under a policy (the record's ``policy``
        object)."""
        if "policy_passed" not in self.fields:
            return None
        return PolicyVerdict(self.fields.get("policy_name") or "", bool(self.fields["policy_passed"]),
                             tuple(self.fields.get("policy_reasons") or ()))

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
        1 of older files), read field by field as the schema's table lists them. A channel
        value written as null comes back as NaN, a slot value the check did not reach as None.
        A record that does not follow the schema raises :class:`RecordError` (a
        ``ValueError``) naming the field."""
        if not isinstance(record, Mapping):
            raise RecordError(None, f"{type(record).__name__} is not a JSON object")
        schema = record.get("schema")
        if schema not in READABLE_SCHEMAS or isinstance(schema, bool):
            raise RecordError("schema", f"not a results record of schema "
                                        f"{' or '.join(map(str, READABLE_SCHEMAS))}: schema {schema!r}")
        read = Reader(record)
        path = read("path", lambda v: None if v is None else _text(v))
        checked = "error" not in record
        fields: dict[str, Any] = {}
        slots: list[Slot] = []
        details: Optional[Details] = None
        for entry in FIELDS:
            if not checked and not entry.on_error:
                continue
            if entry.type == "slots":
                for index, item in enumerate(read(entry.json, _list)):
                    slots.append(_slot_from_dict(item, schema, f"{entry.json}[{index}]"))
            elif entry.type == "details":
                details = read(entry.json, lambda v: None if v is None else Details.from_dict(_mapping(v)),
                               required=False)
            else:
                present, value = json_member(record, entry)
                if not present:
                    if checked and entry.name in REQUIRED:
                        raise RecordError(entry.json, "missing")
                    continue
                try:
                    fields[entry.name] = check_value(entry, value)
                except (TypeError, ValueError) as error:
                    raise RecordError(entry.json, str(error)) from None
        if checked:
            try:
                State(fields["state"])
            except ValueError as error:
                raise RecordError("state", str(error)) from None
        return cls.of(path, fields, slots, details, record=record)

    def to_dict(self) -> dict[str, Any]:
        """The JSON Lines object the archive engine wrote for this result (a copy), written
        field by field as the schema's table lists them (a record read by :meth:`from_dict`
        comes back as it was read): every result of :meth:`Session.check`,
        :func:`sonara.check_bytes`, :func:`sonara.scan` and :meth:`from_dict` has one."""
        if self.record is not None:
            return dict(self.record)
        if not self.from_engine:
            raise ValueError("this result was made by hand, not from a record of the archive engine")
        out: dict[str, Any] = {"schema": SCHEMA, "path": self.path}
        checked = "error" not in self.fields
        for entry in FIELDS:
            if not checked and not entry.on_error:
                continue
            if entry.type == "slots":
                out[entry.json] = [_slot_to_dict(slot) for slot in self.slots.values()]
            elif entry.type == "details":
                if self.details is not None:
                    out[entry.json] = self.details.to_dict()
            elif entry.name in self.fields:
                put_json(out, entry, self.fields[entry.name])
        return out


def _rebuild(state: Any, passed: bool, slots: dict[str, Slot], fields: dict[str, Any], path: Optional[str],
             details: Optional[Details], record: Optional[dict[str, Any]], record_text: Optional[str],
             from_engine: bool) -> Result:
    return Result(state=state, passed=passed, slots=MappingProxyType(slots), fields=MappingProxyType(fields),
                  path=path, details=details, record=None if record is None else MappingProxyType(record),
                  record_text=record_text, from_engine=from_engine)
