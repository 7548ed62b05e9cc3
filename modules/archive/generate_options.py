#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Turns options.json into everything that spells the front ends' options.

    generate_options.py options.json --vocabulary vocabulary.json [--header OUT.h]
        [--python OUT.py] [--man OUT.1 --man-template sonara.1.in --version X.Y.Z]
        [--bash OUT] [--zsh OUT] [--check]

The C++ header is what the sonara program declares its CLI11 options from; the Python module
what the Dask command builds its argparse parser from; the man page and the bash and zsh
completions list the same options with the same help. A file is rewritten only when its text
changes; --check compares instead and exits 1 when an output is out of date.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
from pathlib import Path
from typing import Any, Callable, Optional

from generated_outputs import write_outputs

NOTICE = "Generated from modules/archive/options.json by generate_options.py: do not edit."
TYPES = ("flag", "paths", "file", "path", "text", "whole", "number", "size", "choice")


class Table:
    """The option table with its {name} lists filled in from the vocabulary."""

    def __init__(self, options: dict[str, Any], vocabulary: dict[str, Any]) -> None:
        self.programs: dict[str, dict[str, str]] = options["programs"]
        self.vocabulary = vocabulary
        self.options: list[dict[str, Any]] = options["options"]
        names = set()
        for option in self.options:
            if option["type"] not in TYPES:
                raise ValueError(f"{option['name']}: unknown type {option['type']!r}")
            if option["name"] in names:
                raise ValueError(f"{option['name']}: named twice")
            names.add(option["name"])
            for program in option["programs"]:
                if program not in self.programs:
                    raise ValueError(f"{option['name']}: unknown program {program!r}")
            if option["type"] not in ("flag", "paths") and not option.get("value"):
                raise ValueError(f"{option['name']}: a {option['type']} option needs a value name")

    def fill(self, text: str) -> str:
        def spelled(match: "re.Match[str]") -> str:
            key = match.group(1)
            if key == "results_schema":
                return str(self.vocabulary["results_schema"])
            as_roff = key.endswith("_roff")
            items = self.vocabulary[key[:-5] if as_roff else key]
            if as_roff:
                # .BR alternates bold names with roman separators: ".wav", ".flac" and ".mp3".
                words = []
                for index, item in enumerate(items):
                    words.append(item.replace("-", "\\-"))
                    if index < len(items) - 2:
                        words.append('", "')
                    elif index == len(items) - 2:
                        words.append('" and "')
                return ".BR " + " ".join(words)
            return " ".join(items)
        return re.sub(r"\{([a-z_]+)\}", spelled, text)

    def of(self, program: str) -> list[dict[str, Any]]:
        return [option for option in self.options if program in option["programs"]]

    def default_shown(self, option: dict[str, Any]) -> Optional[str]:
        return option.get("default_text", option.get("default"))

    def help(self, option: dict[str, Any]) -> str:
        """The one-line help, its default said."""
        text = self.fill(option["help"])
        shown = self.default_shown(option)
        return f"{text} (default: {shown})" if shown is not None else text


# --- C++ -----------------------------------------------------------------------------------


def c_text(value: Optional[str]) -> str:
    return "nullptr" if value is None else json.dumps(value, ensure_ascii=False)


def header(table: Table) -> str:
    lines = [f"// {NOTICE}", "#pragma once", "", "namespace sonara_options {", "",
             "enum class Type { " + ", ".join(TYPES) + " };", "",
             "struct Option {",
             "    const char *name;     // the table's name of the option",
             "    const char *names;    // CLI11's names: \"-c,--config\", or the operands' \"PATH\"",
             "    const char *value;    // the value's name in the help (\"SIZE\"); \"\" for a flag",
             "    Type type;",
             "    double minimum;       // whole and number: the range",
             "    double maximum;",
             "    const char *choices;  // choice: the words, separated by spaces",
             "    const char *allowed;  // what a value must be, in plain words, for the error message",
             "    const char *default_value;  // as a user types it; null: none, or no value",
             "    const char *help;     // one line, the default said",
             "};", ""]
    for program, about in table.programs.items():
        lines.append(f"constexpr const char *{program.upper()}_SUMMARY = {c_text(about['summary'])};")
    lines.append("")
    for program in table.programs:
        lines.append(f"constexpr Option {program.upper()}_OPTIONS[] = {{")
        for option in table.of(program):
            names = ",".join(option["flags"]) if option["flags"] else option["value"]
            value = option.get("value", "") if option["type"] != "paths" else ""
            lines.append(f"    {{{c_text(option['name'])}, {c_text(names)}, {c_text(value)}, "
                         f"Type::{option['type']}, {float(option.get('minimum', 0))!r}, "
                         f"{float(option.get('maximum', 0))!r}, {c_text(' '.join(option.get('choices', [])))}, "
                         f"{c_text(option.get('allowed', ''))}, {c_text(option.get('default'))},")
            lines.append(f"     {c_text(table.help(option))}}},")
        lines += ["};", ""]
    lines += ["}  // namespace sonara_options", ""]
    return "\n".join(lines)


# --- Python ----------------------------------------------------------------------------------


def python(table: Table) -> str:
    entries = []
    for option in table.options:
        entry = {"name": option["name"], "flags": tuple(option["flags"]), "type": option["type"],
                 "value": option.get("value"), "minimum": option.get("minimum"),
                 "maximum": option.get("maximum"), "choices": tuple(option.get("choices", ())),
                 "allowed": option.get("allowed"), "default": option.get("default"),
                 "help": table.help(option), "programs": tuple(option["programs"])}
        fields = "".join(f"        {key!r}: {value!r},\n" for key, value in entry.items())
        entries.append(f"    {{\n{fields}    }},\n")
    programs = "".join(f"    {name!r}: {about!r},\n" for name, about in table.programs.items())
    return (f'"""{NOTICE}\n\nThe options of every front end: see modules/archive/options.json."""\n\n'
            "from typing import Any\n\n"
            f"PROGRAMS: dict[str, dict[str, str]] = {{\n{programs}}}\n\n"
            f"OPTIONS: tuple[dict[str, Any], ...] = (\n{''.join(entries)})\n")


# --- the man page ----------------------------------------------------------------------------


def roff_escape(text: str) -> str:
    return text.replace("\\", "\\e").replace("-", "\\-").replace("'", "\\(aq")


def roff_option_head(option: dict[str, Any]) -> str:
    flags = ", ".join(roff_escape(flag) for flag in option["flags"])
    if option["type"] == "flag":
        return f".B {flags}" if len(option["flags"]) == 1 else ".BR " + \
            " \", \" ".join(roff_escape(flag) for flag in option["flags"])
    value = roff_escape(option["value"])
    if len(option["flags"]) == 1:
        return f".BI {flags} \" {value}\""
    return ".BI " + " \", \" ".join(roff_escape(flag) for flag in option["flags"]) + f" \" {value}\""


def roff_options(table: Table, program: str, full: bool) -> str:
    lines = []
    for option in table.of(program):
        if option["type"] == "paths":
            continue
        lines += [".TP", roff_option_head(option)]
        doc = option.get("doc") if full else None
        if doc:
            lines += [table.fill(line) for line in doc]
        else:
            lines.append(roff_escape(table.fill(option["help"])) + ".")
        shown = table.default_shown(option)
        if shown is not None:
            lines.append(f"Default: {roff_escape(shown)}.")
    return "\n".join(lines)


def man(table: Table, template: str, version: str) -> str:
    states = "; ".join(f"{entry['code']} {entry['name']} ({roff_escape(entry['meaning'])})"
                       for entry in table.vocabulary["states"])
    filled = {"NOTICE": NOTICE, "VERSION": version,
              "CHECK_OPTIONS": roff_options(table, "check", True),
              "DISTRIBUTED_OPTIONS": roff_options(table, "distributed", False),
              "RESULTS_OPTIONS": roff_options(table, "results", True),
              "RESULTS_SUMMARY": roff_escape(table.programs["results"]["summary"]) + ".",
              "SERVE_OPTIONS": roff_options(table, "serve", True),
              "SERVE_SUMMARY": roff_escape(table.programs["serve"]["summary"]) + ".",
              "DISTRIBUTED_SUMMARY": roff_escape(table.programs["distributed"]["summary"]) + ".",
              "STATUS_CODES": states + "."}
    text = re.sub(r"@([A-Z_]+)@", lambda match: filled[match.group(1)], template)
    return text if text.endswith("\n") else text + "\n"


# --- completions ------------------------------------------------------------------------------


def flag_words(options: list[dict[str, Any]]) -> str:
    return " ".join(flag for option in options for flag in option["flags"])


def bash_function(table: Table, function: str, program: str, first: int) -> list[str]:
    options = table.of(program)
    lines = [f"{function}() {{",
             "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}",
             f"    (( COMP_CWORD > {first} )) || prev=",
             "    case $prev in"]
    for option in options:
        if not option["flags"] or option["type"] == "flag":
            continue
        pattern = "|".join(option["flags"])
        if option["type"] in ("file", "path"):
            action = "COMPREPLY=($(compgen -f -- \"$cur\"))"
        elif option["type"] == "choice":
            action = f"COMPREPLY=($(compgen -W \"{' '.join(option['choices'])}\" -- \"$cur\"))"
        else:
            action = "COMPREPLY=()"
        lines.append(f"        {pattern}) {action}; return ;;")
    lines += ["    esac",
              "    if [[ $cur == -* ]]; then",
              f"        COMPREPLY=($(compgen -W \"--help {flag_words(options)}\" -- \"$cur\"))",
              "    else",
              "        COMPREPLY=($(compgen -f -- \"$cur\"))",
              "    fi",
              "}"]
    return lines


def bash(table: Table) -> str:
    lines = [f"# {NOTICE}", "# bash completion for sonara and sonara-distributed.", ""]
    lines += bash_function(table, "_sonara_check", "check", 2)
    lines += [""] + bash_function(table, "_sonara_results", "results", 2)
    lines += [""] + bash_function(table, "_sonara_serve", "serve", 2)
    lines += ["", "_sonara() {",
              "    if (( COMP_CWORD == 1 )); then",
              "        COMPREPLY=($(compgen -W \"check results serve --help --version\" -- \"${COMP_WORDS[1]}\"))",
              "    elif [[ ${COMP_WORDS[1]} == check ]]; then",
              "        _sonara_check",
              "    elif [[ ${COMP_WORDS[1]} == results ]]; then",
              "        _sonara_results",
              "    elif [[ ${COMP_WORDS[1]} == serve ]]; then",
              "        _sonara_serve",
              "    fi",
              "}", ""]
    lines += bash_function(table, "_sonara_distributed", "distributed", 1)
    lines += ["", "complete -o filenames -F _sonara sonara",
              "complete -o filenames -F _sonara_distributed sonara-distributed", ""]
    return "\n".join(lines)


def zsh_escape(text: str, colons: bool = False) -> str:
    """Quoted for a spec in single quotes: brackets always, colons in a message."""
    text = text.replace("\\", "\\\\").replace("'", "'\\''").replace("[", "\\[").replace("]", "\\]")
    return text.replace(":", "\\:") if colons else text


def zsh_specs(table: Table, program: str) -> list[str]:
    specs = []
    for option in table.of(program):
        described = zsh_escape(table.help(option))
        if option["type"] == "paths":
            specs.append(f"'*:{option['value']}:_files'")
            continue
        if option["type"] == "flag":
            value = ""
        elif option["type"] in ("file", "path"):
            value = f":{zsh_escape(option['value'], colons=True)}:_files"
        elif option["type"] == "choice":
            value = f":{zsh_escape(option['value'], colons=True)}:({' '.join(option['choices'])})"
        else:
            value = f":{zsh_escape(option['value'], colons=True)}: "
        if len(option["flags"]) == 1:
            specs.append(f"'{option['flags'][0]}[{described}]{value}'")
        else:
            exclusive = " ".join(option["flags"])
            specs.append(f"'({exclusive})'{{{','.join(option['flags'])}}}'[{described}]{value}'")
    return specs


def zsh(table: Table) -> str:
    check = " \\\n        ".join(zsh_specs(table, "check"))
    distributed = " \\\n        ".join(zsh_specs(table, "distributed"))
    results = " \\\n        ".join(zsh_specs(table, "results"))
    serve = " \\\n        ".join(zsh_specs(table, "serve"))
    summary = zsh_escape(table.programs["check"]["summary"])
    results_summary = zsh_escape(table.programs["results"]["summary"])
    serve_summary = zsh_escape(table.programs["serve"]["summary"])
    return (f"#compdef sonara sonara-distributed\n# {NOTICE}\n\n"
            "_sonara_check() {\n"
            f"    _arguments -s -S \\\n        '(- *)--help[Print the options and exit]' \\\n        {check}\n"
            "}\n\n"
            "_sonara_results() {\n"
            f"    _arguments -s -S \\\n        '(- *)--help[Print the options and exit]' \\\n        {results}\n"
            "}\n\n"
            "_sonara_serve() {\n"
            f"    _arguments -s -S \\\n        '(- *)--help[Print the options and exit]' \\\n        {serve}\n"
            "}\n\n"
            "_sonara_distributed() {\n"
            f"    _arguments -s -S \\\n        '(- *)--help[Print the options and exit]' \\\n        {distributed}\n"
            "}\n\n"
            "_sonara() {\n"
            "    if [[ $service == sonara-distributed ]]; then\n"
            "        _sonara_distributed\n"
            "        return\n"
            "    fi\n"
            "    local curcontext=$curcontext state line\n"
            "    _arguments -C \\\n"
            "        '(- *)--help[Print the options and exit]' \\\n"
            "        '(- *)--version[Print the program'\\''s and the library'\\''s versions]' \\\n"
            f"        '1:command:((check\\:\"{summary}\" results\\:\"{results_summary}\" serve\\:\"{serve_summary}\"))' \\\n"
            "        '*::argument:->argument'\n"
            "    [[ $state == argument && $words[1] == check ]] && _sonara_check\n"
            "    [[ $state == argument && $words[1] == results ]] && _sonara_results\n"
            "    [[ $state == argument && $words[1] == serve ]] && _sonara_serve\n"
            "}\n\n"
            "_sonara \"$@\"\n")


# --- main --------------------------------------------------------------------------------------


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("table", type=Path)
    parser.add_argument("--vocabulary", type=Path, required=True)
    parser.add_argument("--header", type=Path)
    parser.add_argument("--python", type=Path)
    parser.add_argument("--man", type=Path)
    parser.add_argument("--man-template", type=Path)
    parser.add_argument("--version")
    parser.add_argument("--bash", type=Path)
    parser.add_argument("--zsh", type=Path)
    parser.add_argument("--check", action="store_true",
                        help="compare instead of writing; exit 1 when an output is out of date")
    options = parser.parse_args(argv)
    if options.man is not None and (options.man_template is None or options.version is None):
        parser.error("--man needs --man-template and --version")
    table = Table(json.loads(options.table.read_text(encoding="utf-8")),
                  json.loads(options.vocabulary.read_text(encoding="utf-8")))
    makers: list[tuple[Optional[Path], Callable[[], str]]] = [
        (options.header, lambda: header(table)),
        (options.python, lambda: python(table)),
        (options.man, lambda: man(table, options.man_template.read_text(encoding="utf-8"), options.version)),
        (options.bash, lambda: bash(table)),
        (options.zsh, lambda: zsh(table)),
    ]
    return write_outputs(makers, options.check, "generate_options.py")


if __name__ == "__main__":
    sys.exit(main())
