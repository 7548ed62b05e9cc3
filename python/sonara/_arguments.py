# SPDX-License-Identifier: Apache-2.0
"""argparse parsers from the option table (``_options``, generated from
modules/archive/options.json): the same names, help and defaults as ``sonara check``, and every
value read by the engine, as ``sonara check`` reads it."""

from __future__ import annotations

import argparse
from typing import Any, Callable

from ._options import OPTIONS


def option(name: str) -> dict[str, Any]:
    """The table's entry of an option."""
    for entry in OPTIONS:
        if entry["name"] == name:
            return entry
    raise KeyError(name)


def value_reader(entry: dict[str, Any]) -> Callable[[str], Any]:
    """What reads an option's value; a refused value raises ArgumentTypeError in plain words."""
    from ._archive import parse_number, parse_size

    def read(text: str) -> Any:
        try:
            if entry["type"] == "size":
                return parse_size(text)
            if entry["type"] in ("whole", "number"):
                return parse_number(text, entry["minimum"], entry["maximum"], entry["type"] == "whole")
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not {entry['allowed']}") from None
        return text
    return read


def add_options(parser: argparse.ArgumentParser, program: str) -> None:
    """Declares every option the table gives ``program``; each lands in the attribute of its
    table name, a flag as a bool, a value read (a default given as text is read too)."""
    for entry in OPTIONS:
        if program not in entry["programs"]:
            continue
        if entry["type"] == "paths":
            parser.add_argument(entry["name"], nargs="*", metavar=entry["value"], help=entry["help"])
        elif entry["type"] == "flag":
            parser.add_argument(*entry["flags"], dest=entry["name"], action="store_true", help=entry["help"])
        else:
            parser.add_argument(*entry["flags"], dest=entry["name"], metavar=entry["value"],
                                type=value_reader(entry), default=entry["default"],
                                choices=entry["choices"] or None, help=entry["help"])
