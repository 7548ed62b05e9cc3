# SPDX-License-Identifier: Apache-2.0
"""The record's fields as the results schema's table lists them (``_vocabulary.RECORD_FIELDS``):
how each is typed, where it sits in a JSON Lines object, and how a stored value is checked. The
readers and writers of records loop over this table, so a field added to it reaches them with no
other edit."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Mapping, Optional

from . import _vocabulary as vocabulary


class RecordError(ValueError):
    """A record that does not follow the results schema. ``field`` names the field at fault
    (``"slots[2].value"`` for a slot's value), None when the record is not an object at all."""

    def __init__(self, field: Optional[str], problem: str) -> None:
        super().__init__(f"malformed results record: {problem}" if field is None
                         else f"malformed results record: {field}: {problem}")
        self.field = field


@dataclass(frozen=True)
class TableField:
    """One row of the table's record fields."""

    name: str
    type: str  # bool int count real text texts slots details
    unit: Optional[str]
    json: str  # member name; "group.member" inside a nested object
    csv: Optional[str]
    csv_when: Optional[str]  # None: every run's CSV; else the option whose runs have the column
    on_error: bool  # also written for a file that could not be checked

    @property
    def scalar(self) -> bool:
        return self.type not in ("slots", "details")

    @property
    def group(self) -> Optional[str]:
        """The nested object the field sits in ("strict" for "strict.failed"), or None."""
        return self.json.split(".", 1)[0] if "." in self.json else None


FIELDS: tuple[TableField, ...] = tuple(TableField(*entry) for entry in vocabulary.RECORD_FIELDS)
FIELDS_BY_NAME: dict[str, TableField] = {field.name: field for field in FIELDS}
# The fields every checked record has, which Result gives as non-optional values.
REQUIRED: tuple[str, ...] = ("result", "state", "config_version", "config_hash")


def check_value(field: TableField, value: Any) -> Any:
    """A stored value of the field as Python holds it (texts as a tuple); raises TypeError or
    ValueError saying what is wrong. None (null) passes for every field but the REQUIRED ones."""
    if value is None:
        if field.name in REQUIRED:
            raise TypeError("null")
        return None
    kind = field.type
    if kind == "bool":
        if isinstance(value, bool):
            return value
    elif kind in ("int", "count"):
        if isinstance(value, int) and not isinstance(value, bool):
            if kind == "count" and value < 0:
                raise ValueError(f"{value!r} is below 0")
            return value
    elif kind == "real":
        if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
            return float(value)
    elif kind == "text":
        if isinstance(value, str):
            return value
    elif kind == "texts":
        if isinstance(value, (list, tuple)) and all(isinstance(item, str) for item in value):
            return tuple(value)
    raise TypeError(f"{value!r} is not a {kind}")


class Reader:
    """Reads a record object's members, naming the one at fault in a :class:`RecordError`."""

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


def json_member(record: Mapping[str, Any], field: TableField) -> tuple[bool, Any]:
    """Whether the record holds the field at its JSON name, and the value there; a nested
    group that is not an object raises RecordError naming the group."""
    group = field.group
    if group is None:
        return (field.json in record, record.get(field.json))
    if group not in record:
        return (False, None)
    inner = record[group]
    if not isinstance(inner, Mapping):
        raise RecordError(group, f"{inner!r} is not an object")
    member = field.json.split(".", 1)[1]
    return (member in inner, inner.get(member))


def put_json(record: dict[str, Any], field: TableField, value: Any) -> None:
    """Puts the value at the field's JSON name (a nested group made when needed)."""
    if isinstance(value, tuple):
        value = list(value)
    group = field.group
    if group is None:
        record[field.json] = value
    else:
        record.setdefault(group, {})[field.json.split(".", 1)[1]] = value
