#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Turns vocabulary.json, the results schema, into everything that spells it.

    generate_vocabulary.py vocabulary.json [--header OUT.h] [--record OUT.h] [--python OUT.py]
                                           [--schema-doc docs/results-schema.md] [--check]

--header: the words (slots, states, codes, field tables) as C++ constants; --record: the typed
record's fields as C++ members with a view by field index; --python: the same table for the
Python package; --schema-doc: the field tables between the document's generated markers. Any
output may be left out. A file is rewritten only when its text changes, so a build that
regenerates it does not rebuild what includes it.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any, Optional

from generated_outputs import write_outputs

NOTICE = "Generated from modules/archive/vocabulary.json by generate_vocabulary.py: do not edit."


def c_text(value: Optional[str]) -> str:
    if value is None:
        return "nullptr"
    return json.dumps(value, ensure_ascii=False)


def header(table: dict[str, Any]) -> str:
    lines = [f"// {NOTICE}", "#pragma once", "", "#include <cstddef>", "#include <cstdint>", "",
             "namespace sonara_vocabulary {", "",
             f"constexpr int RESULTS_SCHEMA = {table['results_schema']};", "",
             "struct SlotWord {", "    const char *name;", "    const char *unit;  // null: no unit",
             "    const char *property;  // the configuration entry that judges it",
             "    const char *label;", "    bool integer;  // whole numbers only", "};", "",
             "constexpr SlotWord SLOTS[] = {"]
    integers = set(table["integer_slots"])
    for slot in table["slots"]:
        lines.append(f"    {{{c_text(slot['name'])}, {c_text(slot['unit'])}, {c_text(slot['property'])}, "
                     f"{c_text(slot['label'])}, {'true' if slot['name'] in integers else 'false'}}},")
    lines += ["};", "constexpr size_t SLOT_COUNT = sizeof SLOTS / sizeof SLOTS[0];", "",
              "struct CodeWord {", "    int32_t code;", "    const char *text;", "};", "",
              "// A slot's own state: 0, 1, 2.", "constexpr CodeWord SLOT_STATES[] = {"]
    for entry in table["slot_states"]:
        lines.append(f"    {{{entry['code']}, {c_text(entry['text'])}}},")
    lines += ["};", "", "struct StateWord {", "    int32_t code;", "    const char *name;",
              "    const char *slot;  // the slot whose failure this state names, or null",
              "    const char *meaning;", "};", "", "constexpr StateWord STATES[] = {"]
    for entry in table["states"]:
        lines.append(f"    {{{entry['code']}, {c_text(entry['name'])}, {c_text(entry['slot'])}, "
                     f"{c_text(entry['meaning'])}}},")
    lines += ["};", "", "// The voice_session_ return codes.", "constexpr CodeWord SESSION_RETURN_CODES[] = {"]
    for entry in table["session_return_codes"]:
        lines.append(f"    {{{entry['code']}, {c_text(entry['text'])}}},")
    lines += ["};", ""]
    for entry in table["exit_statuses"]:
        lines.append(f"constexpr int EXIT_{entry['name'].upper()} = {entry['code']};  // {entry['meaning']}")
    lines.append("")
    for key in ("wav_extensions", "decode_extensions", "list_extensions"):
        items = ", ".join(c_text(item) for item in table[key])
        lines.append(f"constexpr const char *{key.upper()}[] = {{{items}}};")
    lines += ["", "// How a field's value is typed; slots and details are the record's two nested groups.",
              "enum class FieldType { " + ", ".join(FIELD_TYPES.values()) + " };",
              "// Which runs' CSV has the column: every run's, or only those with that option.",
              "enum class CsvWhen { " + ", ".join(CSV_WHEN.values()) + " };", "",
              "struct FieldWord {", "    const char *name;", "    FieldType type;", "    const char *unit;",
              "    const char *json;  // member name; \"group.member\" inside a nested object",
              "    const char *csv;   // column name, or null: not a column",
              "    CsvWhen csv_when;", "    bool on_error;  // also written for a file that could not be checked",
              "};", "", "// The record's fields, in JSON Lines and CSV order.", "constexpr FieldWord RECORD_FIELDS[] = {"]
    for entry in table["record_fields"]:
        lines.append(f"    {{{c_text(entry['name'])}, FieldType::{FIELD_TYPES[entry['type']]}, {c_text(entry['unit'])}, "
                     f"{c_text(entry['json'])}, {c_text(entry['csv'] or None)}, "
                     f"CsvWhen::{CSV_WHEN[entry['csv_when']]}, {'true' if entry['on_error'] else 'false'}}},")
    lines += ["};", "constexpr size_t RECORD_FIELD_COUNT = sizeof RECORD_FIELDS / sizeof RECORD_FIELDS[0];", "",
              "// How the worst of the channels is picked: the highest, the lowest, the largest in magnitude.",
              "enum class Worst { highest, lowest, magnitude };", "",
              "struct DetailWord {", "    const char *name;", "    const char *unit;", "    bool integer;",
              "    Worst worst;", "};", "", "// Per-channel evidence, in record order.",
              "constexpr DetailWord DETAIL_FIELDS[] = {"]
    for entry in table["detail_fields"]:
        lines.append(f"    {{{c_text(entry['name'])}, {c_text(entry['unit'])}, "
                     f"{'true' if entry['type'] == 'count' else 'false'}, Worst::{WORST[entry['worst']]}}},")
    lines += ["};", "constexpr size_t DETAIL_FIELD_COUNT = sizeof DETAIL_FIELDS / sizeof DETAIL_FIELDS[0];",
              f"constexpr size_t DETAIL_CSV_CHANNELS = {table['detail_csv_channels']};", "",
              "}  // namespace sonara_vocabulary", "",
              "// The codes the C headers declare must be the table's: one unit that includes both headers",
              "// defines this before including this one.", "#ifdef SONARA_VOCABULARY_CHECKS"]
    for entry in table["states"]:
        lines.append(f"static_assert({entry['name']} == {entry['code']}, \"{entry['name']} differs from the table\");")
    for entry in table["exit_statuses"]:
        name = f"SONARA_ARCHIVE_EXIT_{entry['name'].upper()}"
        lines.append(f"static_assert({name} == {entry['code']}, \"{name} differs from the table\");")
    lines += ["#endif", ""]
    return "\n".join(lines)


# Table words to C++ enumerators.
FIELD_TYPES = {"bool": "boolean", "int": "integer", "count": "count", "real": "real", "text": "text",
               "texts": "texts", "slots": "slots", "details": "details"}
CSV_WHEN = {None: "always", "strict": "strict", "decode": "decode", "policy": "policy", "duplicates": "duplicates"}
WORST = {"max": "highest", "min": "lowest", "magnitude": "magnitude"}
# The C++ type that holds each kind of value.
CPP_TYPES = {"bool": "bool", "int": "int64_t", "count": "uint64_t", "real": "double", "text": "std::string",
             "texts": "std::vector<std::string>"}


def record(table: dict[str, Any]) -> str:
    """The typed record's members, one per scalar field of the table, and a view of each by its
    index in RECORD_FIELDS (slots and details are the record's own nested members)."""
    def members(struct: str, entries: list[dict[str, Any]], what: str) -> list[str]:
        out = [f"// {what}", f"struct {struct} {{"]
        for entry in entries:
            if entry["type"] in CPP_TYPES:
                out.append(f"    FieldValue<{CPP_TYPES[entry['type']]}> {entry['name']};")
        out += ["", "    // The field at index in the table; an absent view for slots and details.",
                "    FieldView view(size_t index) const {", "        switch (index) {"]
        for index, entry in enumerate(entries):
            if entry["type"] in CPP_TYPES:
                out.append(f"        case {index}: return FieldView::of({entry['name']});")
        out += ["        default: return FieldView{};", "        }", "    }", "",
                "    // Calls visit(index, field) for every field, in the table's order.",
                "    template <class Visit>", "    void each(Visit &&visit) {"]
        for index, entry in enumerate(entries):
            if entry["type"] in CPP_TYPES:
                out.append(f"        visit(size_t{{{index}}}, {entry['name']});")
        out += ["    }", "};", ""]
        return out

    details = [dict(entry) for entry in table["detail_fields"]]
    lines = [f"// {NOTICE}", "#pragma once", "", "#include <cstddef>", "#include <cstdint>", "#include <string>",
             "#include <vector>", "", '#include "field_value.h"', "", "namespace sonara_archive {", ""]
    lines += members("RecordFields", table["record_fields"], "The record's fields, in the table's order.")
    lines += members("ChannelFields", details, "One channel's evidence, in the table's order.")
    lines += ["}  // namespace sonara_archive", ""]
    return "\n".join(lines)


def python(table: dict[str, Any]) -> str:
    def tuple_of(items: list[Any]) -> str:
        return "(" + "".join(f"{item!r}, " for item in items) + ")"

    slots = ", ".join(f"{slot['name']!r}: {slot['unit']!r}" for slot in table["slots"])
    properties = ", ".join(f"{slot['name']!r}: {slot['property']!r}" for slot in table["slots"])
    labels = ", ".join(f"{slot['name']!r}: {slot['label']!r}" for slot in table["slots"])
    states = "".join(f"    ({entry['code']}, {entry['name']!r}, {entry['slot']!r}, {entry['meaning']!r}),\n"
                     for entry in table["states"])
    slot_states = ", ".join(f"{entry['code']}: {entry['text']!r}" for entry in table["slot_states"])
    codes = ", ".join(f"{entry['code']}: {entry['text']!r}" for entry in table["session_return_codes"])
    exits = "".join(f"EXIT_{entry['name'].upper()} = {entry['code']}  # {entry['meaning']}\n"
                    for entry in table["exit_statuses"])
    details = "".join(f"    ({entry['name']!r}, {entry['unit']!r}, {entry['type'] == 'count'!r}),\n"
                      for entry in table["detail_fields"])
    worst = ", ".join(f"{entry['name']!r}: {entry['worst']!r}" for entry in table["detail_fields"])
    fields = "".join(f"    ({entry['name']!r}, {entry['type']!r}, {entry['unit']!r}, {entry['json']!r}, "
                     f"{entry['csv'] or None!r}, {entry['csv_when']!r}, {entry['on_error']!r}),\n"
                     for entry in table["record_fields"])
    return (f'"""{NOTICE}"""\n\n'
            f"RESULTS_SCHEMA = {table['results_schema']}\n\n"
            "# The record's fields in JSON Lines and CSV order: (name, type, unit, JSON member (\"group.member\"\n"
            "# inside a nested object), CSV column or None, the option whose runs have the column (None: every\n"
            "# run), written for a file that could not be checked too).\n"
            f"RECORD_FIELDS = (\n{fields})\n"
            "# Slots in the library's chain order, with the unit of each value (None: no unit).\n"
            f"SLOT_UNITS = {{{slots}}}\n"
            f"SLOT_PROPERTIES = {{{properties}}}\n"
            f"SLOT_LABELS = {{{labels}}}\n"
            f"INTEGER_SLOTS = {tuple_of(table['integer_slots'])}\n\n"
            "# (code, name, slot whose failure it names, meaning)\n"
            f"STATES = (\n{states})\n"
            f"SLOT_STATE_TEXTS = {{{slot_states}}}\n"
            f"SESSION_RETURN_CODES = {{{codes}}}\n\n"
            f"{exits}\n"
            f"WAV_EXTENSIONS = {tuple_of(table['wav_extensions'])}\n"
            f"DECODE_EXTENSIONS = {tuple_of(table['decode_extensions'])}\n"
            f"LIST_EXTENSIONS = {tuple_of(table['list_extensions'])}\n\n"
            "# Per-channel evidence: (name, unit, integer)\n"
            f"DETAIL_FIELDS = (\n{details})\n"
            "# How the worst of the channels is picked, by field: \"max\", \"min\" or \"magnitude\" (largest |x|).\n"
            f"DETAIL_WORST = {{{worst}}}\n"
            f"DETAIL_CSV_CHANNELS = {table['detail_csv_channels']}\n")


DOC_BEGIN = "<!-- generated: {name} -->"
DOC_END = "<!-- end of generated: {name} -->"


def doc_tables(table: dict[str, Any]) -> dict[str, str]:
    """The schema document's generated tables, by marker name."""
    def cell(text: Optional[str]) -> str:
        return (text or "").replace("|", "\\|")

    record = ["| field | type | unit | CSV column | meaning |", "|---|---|---|---|---|",
              "| `schema` | int | | | the results schema, " + str(table["results_schema"]) + " |",
              "| `path` | text or null | | `path` (first) | the path as given or as found by the walk (bytes that are "
              "not UTF-8 as `\\udcXX`); null for bytes checked without a name |"]
    for entry in table["record_fields"]:
        json_name = entry["json"]
        csv = "" if not entry["csv"] else f"`{entry['csv']}`" + (f" (with {entry['csv_when']})" if entry["csv_when"] else "")
        record.append(f"| `{json_name}` | {entry['type']} | {cell(entry['unit'])} | {csv} | {cell(entry['meaning'])} |")
    details = ["| field | type | unit | worst of the channels | meaning |", "|---|---|---|---|---|"]
    words = {"max": "the highest", "min": "the lowest", "magnitude": "the largest in magnitude"}
    for entry in table["detail_fields"]:
        details.append(f"| `{entry['name']}` | {entry['type']} | {cell(entry['unit'])} | {words[entry['worst']]} | "
                       f"{cell(entry['meaning'])} |")
    return {"record fields": "\n".join(record), "detail fields": "\n".join(details)}


def schema_doc(table: dict[str, Any], current: str) -> str:
    """The document with each generated table put between its markers."""
    text = current
    for name, body in doc_tables(table).items():
        begin, end = DOC_BEGIN.format(name=name), DOC_END.format(name=name)
        start, stop = text.find(begin), text.find(end)
        if start < 0 or stop < start:
            raise SystemExit(f"the schema document has no markers {begin!r} ... {end!r}")
        text = text[:start + len(begin)] + "\n" + body + "\n" + text[stop:]
    return text


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("table", type=Path)
    parser.add_argument("--header", type=Path)
    parser.add_argument("--record", type=Path)
    parser.add_argument("--python", type=Path)
    parser.add_argument("--schema-doc", type=Path)
    parser.add_argument("--check", action="store_true",
                        help="compare instead of writing; exit 1 when an output is out of date")
    options = parser.parse_args(argv)
    table = json.loads(options.table.read_text(encoding="utf-8"))
    doc = options.schema_doc
    makers = ((options.header, lambda: header(table)), (options.record, lambda: record(table)),
              (options.python, lambda: python(table)),
              (doc, lambda: schema_doc(table, doc.read_text(encoding="utf-8"))))
    return write_outputs(makers, options.check, "generate_vocabulary.py")


if __name__ == "__main__":
    sys.exit(main())
