# SPDX-License-Identifier: Apache-2.0
"""Results as a pandas DataFrame, one row per file, columns as the results schema's table lists
them (the same columns, in the same order, as the engine's CSV)."""

from __future__ import annotations

import math
import os
from typing import TYPE_CHECKING, Any, Iterable, Mapping, Optional, Union

from . import _vocabulary as vocabulary
from ._record_fields import FIELDS, REQUIRED
from ._result import DETAIL_NAMES, INTEGER_DETAILS, INTEGER_SLOTS, SLOT_NAMES, Result, SlotState, State

if TYPE_CHECKING:
    import pandas

# The evidence columns: the first channels one by one, then the worst over every channel.
EVIDENCE_PREFIXES: tuple[str, ...] = tuple(f"ch{n}" for n in range(1, vocabulary.DETAIL_CSV_CHANNELS + 1)) + ("worst",)


def columns(decode: bool = False, strict: bool = False, policy: bool = False,
            duplicates: bool = False) -> list[str]:
    """The DataFrame's columns, in order: the engine's CSV columns for a run with these options
    (``strict_failed``/``strict_reasons`` with strict rules, ``source_format``, ``converted``,
    ``declared_frames``, ``decoded_frames`` when decoding)."""
    options = {"decode": decode, "strict": strict, "policy": policy, "duplicates": duplicates}
    names = ["path"]
    for field in FIELDS:
        if field.type == "slots":
            for slot in SLOT_NAMES:
                names += [slot, f"{slot}_state"]
            names.append("signal_noise_channels")
        elif field.type == "details":
            names += [f"{prefix}_{name}" for prefix in EVIDENCE_PREFIXES for name in DETAIL_NAMES]
        elif field.csv is not None and (field.csv_when is None or options.get(field.csv_when, False)):
            names.append(field.csv)
    return names


def _finite(value: Optional[float]) -> Optional[float]:
    return value if value is not None and math.isfinite(value) else None


def _evidence(result: Result, row: dict[str, Any]) -> None:
    from ._archive import worst_channel

    channels = result.details.channels if result.details is not None else ()
    for number, prefix in enumerate(EVIDENCE_PREFIXES[:-1]):
        channel = channels[number] if number < len(channels) else None
        for name in DETAIL_NAMES:
            row[f"{prefix}_{name}"] = None if channel is None else getattr(channel, name)
    for index, name in enumerate(DETAIL_NAMES):
        # The engine says which channel is worst, as its CSV does.
        worst = worst_channel(index, [getattr(channel, name) for channel in channels]) if channels else None
        row[f"worst_{name}"] = None if worst is None else getattr(channels[worst], name)


def _row(result: Result) -> dict[str, Any]:
    row: dict[str, Any] = {"path": result.path}
    for field in FIELDS:
        if field.type == "slots":
            for name in SLOT_NAMES:
                slot = result.slots.get(name)
                row[name] = None if slot is None else _finite(slot.value)
                row[f"{name}_state"] = None if slot is None else slot.state.text
            noise = result.slots.get("signal_noise")
            row["signal_noise_channels"] = None if noise is None or noise.channels is None else list(noise.channels)
        elif field.type == "details":
            _evidence(result, row)
        elif field.csv is not None:
            value = result.fields.get(field.name)
            row[field.csv] = list(value) if isinstance(value, tuple) else value
    return row


ResultLike = Union[Result, tuple[Any, Result], Mapping[str, Any]]


def _as_result(item: ResultLike) -> Result:
    if isinstance(item, tuple):
        return item[1]
    if isinstance(item, Mapping):
        return Result.from_dict(item)
    return item


def to_dataframe(results: Iterable[ResultLike], decode: Optional[bool] = None,
                 strict: Optional[bool] = None) -> "pandas.DataFrame":
    """A DataFrame of results: :class:`Result` objects, the ``(path, Result)`` pairs of
    :func:`scan`, or JSON Lines objects of the results schema (as ``json.loads`` reads them).

    Rows in sorted path order (by the paths' bytes; results without a path last, as given).
    Whole numbers (``state``, ``sample_rate``, ``channels``, ``depth``, clipped samples, frame
    counts) are pandas ``Int64``; ``state_name`` and the ``<slot>_state`` columns are
    categoricals; a value that was not measured (a slot the check did not reach, a file that
    could not be checked, a channel the file doesn't have) or that is not finite is missing,
    and so is ``error`` where there is none. ``signal_noise_channels`` and ``strict_reasons``
    are lists. ``decode`` and ``strict`` add their columns; by default they are there when
    some result was decoded or judged with strict rules. The ``worst_`` columns hold the worst
    channel's value as the archive engine picks it, so they need the engine's library. pandas
    is imported here only (the ``[dataframe]`` extra): without it
    :class:`sonara.MissingExtraError` says so."""
    from ._extras import require

    pandas = require("pandas", "sonara.to_dataframe")

    items = [_as_result(item) for item in results]
    given = {"decode": decode, "strict": strict, "policy": None, "duplicates": None}
    options = {}
    for option, value in given.items():
        # By default an option's columns are there when some result has one of its fields.
        names = [field.name for field in FIELDS if field.csv_when == option]
        options[option] = value if value is not None else any(
            name in result.fields for result in items for name in names)
    rows = [_row(result) for result in items]
    rows.sort(key=lambda row: (row["path"] is None, os.fsencode(row["path"]) if row["path"] else b""))
    names = columns(**options)
    frame = pandas.DataFrame(rows, columns=names)
    for field in FIELDS:
        column = field.csv
        if column is None or column not in frame:
            continue
        if field.type == "bool":
            # A required answer is false for a file that could not be checked; others may be missing.
            frame[column] = frame[column].astype(bool) if field.name in REQUIRED else frame[column].astype("boolean")
        elif field.type in ("int", "count"):
            frame[column] = frame[column].astype("Int64")
        elif field.type == "real":
            frame[column] = frame[column].astype(float)
        elif field.type == "text":
            frame[column] = frame[column].astype(object).where(frame[column].notna(), None)
    integers = [*INTEGER_SLOTS, *(f"{prefix}_{name}" for prefix in EVIDENCE_PREFIXES for name in INTEGER_DETAILS)]
    floats = [name for name in SLOT_NAMES if name not in INTEGER_SLOTS]
    floats += [f"{prefix}_{name}" for prefix in EVIDENCE_PREFIXES for name in DETAIL_NAMES
               if name not in INTEGER_DETAILS]
    for name in integers:
        frame[name] = frame[name].astype("Int64")
    for name in floats:
        frame[name] = frame[name].astype(float)
    frame["state_name"] = pandas.Categorical(frame["state_name"], categories=[state.name for state in State])
    slot_states = [state.text for state in SlotState]
    for name in SLOT_NAMES:
        frame[f"{name}_state"] = pandas.Categorical(frame[f"{name}_state"], categories=slot_states)
    return frame


# --- rows back into results (the report reads a DataFrame or a results CSV) ----------------------


def _cell(value: Any) -> Any:
    """A cell with every kind of missing (None, NaN, pandas.NA, '') as None."""
    if value is None or (isinstance(value, float) and math.isnan(value)) or (isinstance(value, str) and not value):
        return None
    try:
        import pandas
    except ImportError:
        return value
    return None if value is pandas.NA else value


def _typed(kind: str, value: Any) -> Any:
    """A cell as the table's type holds it; raises ValueError or TypeError."""
    if value is None:
        return None
    if kind == "bool":
        if isinstance(value, str):
            if value.lower() not in ("true", "false"):
                raise ValueError(f"{value!r} is not true or false")
            return value.lower() == "true"
        return bool(value)
    if kind in ("int", "count"):
        number = float(value)
        if not number.is_integer():
            raise ValueError(f"{value!r} is not a whole number")
        return int(number)
    if kind == "real":
        return float(value)
    if kind == "texts":
        return tuple(value) if isinstance(value, (list, tuple)) else tuple(str(value).split(";"))
    return str(value)


def result_from_row(row: Mapping[str, Any]) -> Result:
    """The result a row of the DataFrame or of the engine's CSV describes, as far as its
    columns go: the table's fields, the slots (with no switch: a row does not record it) and
    the first channels' evidence. A row without a state is a file that could not be checked."""
    from ._result import ChannelDetails, Details, make_slot

    path = _cell(row.get("path"))
    path = None if path is None else str(path)
    error = _cell(row.get("error"))
    if error is not None or _cell(row.get("state")) is None:
        return Result.of(path, {"error": str(error or "no state")}, [], from_engine=False)
    fields: dict[str, Any] = {}
    slots = []
    details = None
    for field in FIELDS:
        if field.type == "slots":
            for name in SLOT_NAMES:
                state = _cell(row.get(f"{name}_state"))
                if state is None:
                    continue
                channels = _cell(row.get("signal_noise_channels")) if name == "signal_noise" else None
                if isinstance(channels, str):
                    channels = [float(part) if part else math.nan for part in channels.split(";")]
                value = _cell(row.get(name))
                slots.append(make_slot(name, str(state), None if value is None else float(value), None,
                                       None if channels is None else tuple(channels)))
        elif field.type == "details":
            found = []
            for prefix in EVIDENCE_PREFIXES[:-1]:
                values = [_typed("count" if name in INTEGER_DETAILS else "real", _cell(row.get(f"{prefix}_{name}")))
                          for name in DETAIL_NAMES]
                if any(value is not None for value in values):
                    found.append(ChannelDetails(*values))
            details = Details(channels=tuple(found)) if found else None
        elif field.csv is not None and field.csv in row:
            value = _cell(row[field.csv])
            if value is not None:  # an empty cell is a field the record leaves out, or null: not told apart
                try:
                    fields[field.name] = _typed(field.type, value)
                except (TypeError, ValueError) as error:
                    raise ValueError(f"column {field.csv}: {error}") from None
    return Result.of(path, fields, slots, details, from_engine=False)
