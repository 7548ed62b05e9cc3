# SPDX-License-Identifier: Apache-2.0
"""The report's rows: one per file, read from results records, a results CSV or a DataFrame.

Every source is read into :class:`Result` by the package's one reader of each form
(``Result.from_dict`` for JSON Lines, ``result_from_row`` for a DataFrame or CSV row), then
turned into rows by ``row_from_result``. Everything after it works on :class:`FileRow`.
"""

from __future__ import annotations

import json
import math
import posixpath
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterable, Iterator, Mapping, Sequence

from ._frame import result_from_row
from ._record_fields import FIELDS
from ._report_config import Configuration
from ._result import Result
from ._vocabulary import DETAIL_FIELDS, SLOT_UNITS, STATES

if TYPE_CHECKING:
    import pandas

SLOTS: tuple[str, ...] = tuple(SLOT_UNITS)
SLOT_INDEX = {name: index for index, name in enumerate(SLOTS)}
STATE_NAMES: dict[int, str] = {code: name for code, name, _, _ in STATES}
STATE_SLOT: dict[int, str] = {code: slot for code, _, slot, _ in STATES if slot}
ERROR_LABEL = "could not be checked"
DETAIL_NAMES: tuple[str, ...] = tuple(name for name, _, _ in DETAIL_FIELDS)
NOT_EVALUATED, PASSED, FAILED, ABSENT = 0, 1, 2, -1


# The record's fields the file's view shows in places of their own; every other field of the
# table is listed in the view as it is (RECORD_COLUMNS), so a field added to the table shows.
SHOWN_APART = ("result", "state", "state_name", "error", "strict_failed", "strict_reasons", "unmeasured")
RECORD_COLUMNS: tuple[str, ...] = tuple(f.name for f in FIELDS if f.scalar and f.name not in SHOWN_APART)


def columns() -> list[str]:
    """What the report holds of each file, in order: its path, its state, each slot's value,
    then the record's other fields as the results schema's table lists them."""
    return ["path", "state", *SLOTS, *RECORD_COLUMNS]


@dataclass(slots=True)
class FileRow:
    """One file: its verdict, every slot's value (None where there is none) and slot state."""

    path: str
    state: int | None  # None: the file could not be checked
    label: str  # the state's name, or ERROR_LABEL
    values: list[float | None]
    slot_states: list[int]  # per slot: ABSENT, NOT_EVALUATED, PASSED or FAILED
    error: str | None = None
    details: list[dict[str, Any]] | None = None  # per channel, DETAIL_NAMES
    segments: list[list[list[float]]] | None = None  # per channel, [start, end] seconds
    strict: dict[str, Any] | None = None
    unmeasured: str | None = None
    config: tuple[str, str] | None = None  # (version, hash)
    extra: dict[str, Any] = field(default_factory=dict)
    # Every field of the results schema's table the record has, by its table name (see columns()).
    fields: dict[str, Any] = field(default_factory=dict)
    # The worst channel's evidence as a CSV's worst_ columns give it (the engine's pick); None:
    # not given, asked of the engine from the channels when needed.
    worst: dict[str, float | None] | None = None

    @property
    def failed(self) -> bool:
        return self.state != 0

    def record_fields(self) -> dict[str, Any]:
        """The record's fields of RECORD_COLUMNS it has, in the table's order."""
        return {name: self.fields[name] for name in RECORD_COLUMNS if name in self.fields}


# --- results into rows: every source is read into Result, then turned into rows alike ---------


def read_jsonl_records(path: Path) -> Iterator[tuple[int, dict[str, Any]]]:
    """(line number, record) for every non-blank line of a results JSON Lines file."""
    with path.open("r", encoding="utf-8", errors="surrogateescape") as stream:
        for number, line in enumerate(stream, 1):
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except json.JSONDecodeError as error:
                raise ValueError(f"{path}:{number}: not a JSON object: {error.msg}") from None
            if not isinstance(record, dict):
                raise ValueError(f"{path}:{number}: not a JSON object")
            yield number, record


def _finite(value: float | None) -> float | None:
    return value if value is not None and math.isfinite(value) else None


def _number(value: Any) -> float | None:
    """A cell of a numeric column: None for an empty or missing cell (NaN in a DataFrame)."""
    if value is None or isinstance(value, str) and not value.strip():
        return None
    try:
        return _finite(float(value))
    except TypeError:  # pandas' missing value of a whole-number column (pandas.NA)
        return None


def row_from_result(result: Result) -> FileRow:
    """A row from one result, whichever source it was read from."""
    path = result.path or ""
    if result.error is not None:
        return FileRow(path, None, ERROR_LABEL, [None] * len(SLOTS), [ABSENT] * len(SLOTS),
                       error=str(result.error), fields=dict(result.fields))
    values: list[float | None] = [None] * len(SLOTS)
    states = [ABSENT] * len(SLOTS)
    for slot in result.slots.values():
        index = SLOT_INDEX.get(slot.name)
        if index is None:
            raise ValueError(f"unknown slot {slot.name!r:.60}")
        states[index] = int(slot.state)
        values[index] = _finite(slot.value)
    details = result.details
    strict = result.strict
    return FileRow(
        path, int(result.state), result.state.name, values, states,
        details=[dict(channel._asdict()) for channel in details.channels] if details and details.channels else None,
        segments=None if details is None or details.segments is None else
        [None if channel is None else [list(pair) for pair in channel] for channel in details.segments],
        strict=None if strict is None else {"failed": strict.failed, "reasons": list(strict.reasons)},
        unmeasured=result.unmeasured,
        config=(result.config_version, result.config_hash)
        if "config_version" in result.fields or "config_hash" in result.fields else None,
        extra={k: result.fields[k] for k in ("source_format", "converted") if k in result.fields},
        fields=dict(result.fields))


def row_from_record(record: Mapping[str, Any]) -> FileRow:
    """A row from one results object (schema 1 or 2); raises ValueError for anything else."""
    return row_from_result(Result.from_dict(record))


def rows_from_jsonl(path: Path) -> list[FileRow]:
    rows = []
    for number, record in read_jsonl_records(path):
        try:
            rows.append(row_from_record(record))
        except (ValueError, TypeError, KeyError) as error:
            raise ValueError(f"{path}:{number}: not a results record ({error})") from None
    return rows


def rows_from_frame(frame: "pandas.DataFrame") -> list[FileRow]:
    """Rows from a DataFrame (or CSV) in the results schema's columns."""
    missing = [c for c in ("path", "state") if c not in frame.columns]
    if missing:
        raise ValueError(f"not results in the schema (no column {', '.join(missing)})")
    rows = []
    for number, record in enumerate(frame.to_dict("records"), 1):
        try:
            row = row_from_result(result_from_row(record))
        except (ValueError, TypeError, KeyError) as error:
            raise ValueError(f"row {number}: not a results row ({error})") from None
        if any(f"worst_{name}" in record for name in DETAIL_NAMES):
            row.worst = {name: _number(record.get(f"worst_{name}")) for name in DETAIL_NAMES}
        rows.append(row)
    return rows


def read_csv(path: Path) -> "pandas.DataFrame":
    from ._extras import require

    pd = require("pandas", "the report of a CSV file")

    frame = pd.read_csv(path, dtype={"path": str, "state_name": str, "config_version": str,
                                     "config_hash": str, "error": str},
                        keep_default_na=False, na_values=[""])
    missing = [c for c in ("path", "state") if c not in frame.columns]
    if missing:
        raise ValueError(f"{path}: not a results CSV (no column {', '.join(missing)})")
    return frame


def load_rows(source: Any) -> list[FileRow]:
    """Rows from a DataFrame, or the path of a JSON Lines file (``.jsonl``, ``.json``,
    ``.ndjson`` or a file whose first character is ``{``), a results store (``sonara check
    --store``: the latest record of every path) or a CSV file."""
    if hasattr(source, "columns") and hasattr(source, "to_dict"):
        return rows_from_frame(source)
    path = Path(source)
    with path.open("rb") as stream:
        head = stream.read(4096)
    if head.startswith(b"SQLite format 3\0"):
        from ._scan import results

        return [row_from_result(result) for result in results(path)]
    head = head.lstrip()
    if path.suffix.lower() in (".jsonl", ".json", ".ndjson") or head.startswith(b"{"):
        return rows_from_jsonl(path)
    return rows_from_frame(read_csv(path))


# --- where the files are -----------------------------------------------------------------------


def common_folder(paths: Iterable[str]) -> str:
    """The folder every path lies in ("" when they share none, e.g. relative beside absolute)."""
    common: list[str] | None = None
    for path in paths:
        folder = posixpath.dirname(path)
        parts = [] if folder == "" else [""] if folder == "/" else folder.split("/")
        if common is None:
            common = parts
            continue
        n = 0
        for a, b in zip(common, parts):
            if a != b:
                break
            n += 1
        del common[n:]
        if not common:
            break
    if not common:
        return ""
    return "/".join(common) or "/"  # [""]: absolute paths that meet only at the root


def relative(path: str, root: str) -> str:
    if not root:
        return path
    prefix = root if root.endswith("/") else root + "/"
    return path[len(prefix):] if path.startswith(prefix) else path


# --- which failing files get a view with a figure ---------------------------------------------


def _badness(row: FileRow, slot: str | None, configuration: Configuration | None,
             centre: dict[str, float]) -> float:
    if slot is None:
        return 0.0
    value = row.values[SLOTS.index(slot)]
    if value is None:
        return math.inf  # a failing slot without a value: as bad as it gets
    threshold = configuration.thresholds.get(slot) if configuration else None
    if threshold is not None:
        return threshold.distance_beyond(value)
    if slot == "overload":
        return value
    if slot in ("signal_noise", "telephony_border", "voice_duration"):
        return -value
    return abs(value - centre.get(slot, 0.0))  # a range without its limits


def choose_detail_rows(rows: Sequence[FileRow], configuration: Configuration | None, cap: int,
                       named: Iterable[int] = ()) -> list[int]:
    """Indexes of the rows that get a figure: the failing ones, worst first within each state and
    taken from the states in turn, up to ``cap``; then every row in ``named``."""
    import statistics

    centre: dict[str, float] = {}
    thresholds = configuration.thresholds if configuration else {}
    for slot in set(STATE_SLOT.values()) - set(thresholds):  # ranges judged without limits
        i = SLOTS.index(slot)
        passed = [r.values[i] for r in rows if r.slot_states[i] == PASSED and r.values[i] is not None]
        if passed:
            centre[slot] = statistics.median(passed)  # type: ignore[type-var]
    groups: dict[str, list[int]] = {}
    for index, row in enumerate(rows):
        if row.failed:
            groups.setdefault(row.label, []).append(index)
    queues = []
    for label in sorted(groups, key=lambda name: (rows[groups[name][0]].state is None,
                                                  rows[groups[name][0]].state or 0)):
        members = groups[label]
        slot = STATE_SLOT.get(rows[members[0]].state or -1)
        members.sort(key=lambda i: (-_badness(rows[i], slot, configuration, centre), rows[i].path))
        queues.append(members)
    chosen: list[int] = []
    depth = 0
    while len(chosen) < cap and any(depth < len(q) for q in queues):
        for queue in queues:
            if depth < len(queue) and len(chosen) < cap:
                chosen.append(queue[depth])
        depth += 1
    seen = set(chosen)
    for index in named:
        if index not in seen:
            chosen.append(index)
            seen.add(index)
    return chosen
