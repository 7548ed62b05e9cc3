# SPDX-License-Identifier: Apache-2.0
"""The report's columns beyond the slots: each evidence field's worst channel, a policy's verdict
and a duplicate's group, kind and score; the rules the policy reasons name, to filter by; and the
duplicate groups. A column shows only when some record has a value in it.

Which channel is worst is the engine's pick (``sonara_archive_worst_channel``, as its CSV's
``worst_`` columns are); a CSV that carries those columns is taken at its word.
"""

from __future__ import annotations

import re
from typing import Any, Callable, Optional, Sequence

from ._report_table import DETAIL_NAMES, FileRow
from ._vocabulary import DETAIL_FIELDS

DETAIL_UNITS = {name: unit for name, unit, _ in DETAIL_FIELDS}
# The table's first name for a reason: a channel's prefix dropped, cut where its value (a number,
# a path, a parenthesis) starts, so "channel 2: snr_estimate_db 12.5 < min 20" is filed under
# "snr_estimate_db" with every other file that failed that rule.
_CHANNEL_PREFIX = re.compile(r"^(channel|ch)\s*\d+:\s*", re.I)
_LEADING_NUMBER = re.compile(r"^[-+]?\d[\d.eE+-]*\s+")
_VALUE_START = re.compile(r"\s(?=[-+]?\.?\d|/|\()|(?<=: )(?=[-+]?\d)")


def detail_title(name: str) -> str:
    """How the page names an evidence field: 'noise floor (dBFS)'."""
    words = re.sub(r"_(dbfs|seconds|db|hz|lufs|lu|dbtp)$", "", name).replace("_", " ")
    unit = DETAIL_UNITS.get(name)
    return f"{words} ({unit})" if unit else words


def reason_rule(reason: str) -> str:
    """The rule a policy reason names, for the reason filter."""
    text = _LEADING_NUMBER.sub("", _CHANNEL_PREFIX.sub("", reason.strip()))
    cut = _VALUE_START.search(text)
    rule = (text[:cut.start()] if cut else text).strip().rstrip(":")
    return rule or reason.strip()


def worst_evidence(rows: Sequence[FileRow]) -> list[dict[str, Optional[float]]]:
    """Per row, each evidence field's value in its worst channel (None: no channel has one)."""
    from ._archive import worst_channel

    out = []
    for row in rows:
        if row.worst is not None:
            out.append(row.worst)
            continue
        channels = row.details or []
        worst: dict[str, Optional[float]] = {}
        for index, name in enumerate(DETAIL_NAMES):
            values = [channel.get(name) for channel in channels]
            if all(value is None for value in values):
                worst[name] = None
            elif len(values) == 1:  # the only channel is the worst one
                worst[name] = values[0]
            else:
                picked = worst_channel(index, values)
                worst[name] = None if picked is None else values[picked]
        out.append(worst)
    return out


def _column(key: str, title: str, kind: str, values: list[Any], unit: Optional[str] = None,
            note: str = "") -> dict[str, Any]:
    return {"key": key, "title": title, "kind": kind, "unit": unit, "note": note, "v": values}


def extra_columns(rows: Sequence[FileRow], shorten: Callable[[Optional[float]], Optional[float]],
                  short_path: Callable[[str], str]) -> list[dict[str, Any]]:
    """The columns after the slots, those with a value in some row: the evidence (worst
    channel), the policy's verdict, the duplicate's group, kind and score."""
    columns = []
    worst = worst_evidence(rows)
    for name in DETAIL_NAMES:
        values = [shorten(w[name]) for w in worst]
        if any(v is not None for v in values):
            columns.append(_column(f"worst_{name}", detail_title(name), "num", values, DETAIL_UNITS[name],
                                   "the worst channel's, as the engine picks it"))
    passed = [row.fields.get("policy_passed") for row in rows]
    if any(v is not None for v in passed):
        columns.append(_column("policy_passed", "policy", "verdict", passed))
    group = [row.fields.get("duplicate_group") for row in rows]
    if any(v is not None for v in group):
        columns.append(_column("duplicate_group", "duplicate of", "text",
                               [None if g is None else short_path(str(g)) for g in group]))
        columns.append(_column("duplicate_kind", "duplicate kind", "text",
                               [row.fields.get("duplicate_kind") for row in rows]))
        columns.append(_column("duplicate_score", "duplicate score", "num",
                               [shorten(row.fields.get("duplicate_score")) for row in rows]))
    return columns


def policy_rules(rows: Sequence[FileRow]) -> tuple[list[str], dict[int, list[int]]]:
    """The rules the rows' policy reasons name (most files first), and per row with reasons the
    indexes of its rules."""
    per_row: dict[int, list[str]] = {}
    counts: dict[str, int] = {}
    for index, row in enumerate(rows):
        reasons = row.fields.get("policy_reasons") or []
        rules = list(dict.fromkeys(reason_rule(str(r)) for r in reasons))
        if rules:
            per_row[index] = rules
            for rule in rules:
                counts[rule] = counts.get(rule, 0) + 1
    names = sorted(counts, key=lambda rule: (-counts[rule], rule))
    number = {rule: k for k, rule in enumerate(names)}
    return names, {index: [number[r] for r in rules] for index, rules in per_row.items()}


def duplicate_groups(rows: Sequence[FileRow]) -> list[dict[str, Any]]:
    """The groups the rows name, in the order of their ids: each id and its members (row
    indexes, the group's first path first, then in path order)."""
    groups: dict[str, list[int]] = {}
    for index, row in enumerate(rows):
        group = row.fields.get("duplicate_group")
        if group is not None:
            groups.setdefault(str(group), []).append(index)
    out = []
    for group in sorted(groups):
        members = sorted(groups[group], key=lambda i: (rows[i].path != group, rows[i].path))
        out.append({"id": group, "members": members})
    return out
