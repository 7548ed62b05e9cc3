# SPDX-License-Identifier: Apache-2.0
"""One option table for every front end: `sonara check` (CLI11) and the Dask command
(argparse) read the same values the same way, through the engine; the man page and the shell
completions generated from the table name every option of both."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path
from typing import Any, Optional

import pytest

from conftest import SAMPLES, SOURCE

TABLE = json.loads((SOURCE / "modules" / "archive" / "options.json").read_text(encoding="utf-8"))
CASES = json.loads((SOURCE / "tests" / "fixtures" / "option_values.json").read_text(encoding="utf-8"))
CLEAN = next(path for path in SAMPLES if path.name == "clean_16000_mono.wav")


def cli() -> str:
    program = os.environ.get("SONARA_CLI")
    if not program:
        pytest.skip("SONARA_CLI is not set (CTest sets it to the built sonara program)")
    return program


def built(relative: str) -> Path:
    share = os.environ.get("SONARA_BUILD_SHARE")
    if not share:
        pytest.skip("SONARA_BUILD_SHARE is not set (CTest sets it to the build's share folder)")
    return Path(share) / relative


def outside_tool_env(**extra: str) -> dict[str, str]:
    """The environment for man, bash and zsh: without the sanitizer runtime a sanitizer build
    preloads into the interpreter, which those programs are not built for."""
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    env.update(extra)
    return env


def flags(program: str) -> list[str]:
    return [flag for option in TABLE["options"] if program in option["programs"] for flag in option["flags"]]


def distributed_value(option: str, text: str) -> Optional[Any]:
    """What the Dask command's parser reads from ``option text``; None when it refuses it."""
    from sonara.distributed import _parser

    try:
        return getattr(_parser().parse_args([option, text, "x"]), option[2:].replace("-", "_"))
    except SystemExit as exit:
        assert exit.code == 2
        return None


def check_accepts(option: str, text: str) -> bool:
    result = subprocess.run([cli(), "check", "-q", "-j", "1", option, text, str(CLEAN)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    assert result.returncode in (0, 2), result.stderr
    if result.returncode == 2:
        assert option.encode() in result.stderr and b"{" not in result.stderr, result.stderr
    return result.returncode == 0


@pytest.mark.parametrize("text, expected", CASES["sizes"], ids=[repr(case[0]) for case in CASES["sizes"]])
def test_sizes_read_the_same_by_both_front_ends(capsys: pytest.CaptureFixture[str], text: str,
                                                expected: Optional[int]) -> None:
    assert distributed_value("--max-size", text) == expected
    if expected is None:
        assert "is not a size" in capsys.readouterr().err
    assert check_accepts("--max-size", text) == (expected is not None)


@pytest.mark.parametrize("text, expected", CASES["shares"], ids=[repr(case[0]) for case in CASES["shares"]])
def test_shares_read_the_same_by_both_front_ends(text: str, expected: Optional[float]) -> None:
    assert distributed_value("--max-clipped", text) == expected
    assert check_accepts("--max-clipped", text) == (expected is not None)


def test_the_dask_command_takes_every_option_of_the_table_with_its_default() -> None:
    from sonara._archive import DEFAULT_MAX_CLIPPED, DEFAULT_MAX_SIZE
    from sonara.distributed import DEFAULT_TASK_TIMEOUT, _parser

    parser = _parser()
    declared = {flag for action in parser._actions for flag in action.option_strings} - {"-h", "--help"}
    assert declared == set(flags("distributed"))
    given = parser.parse_args(["x"])
    assert (given.max_size, given.max_clipped, given.task_timeout) == \
        (DEFAULT_MAX_SIZE, DEFAULT_MAX_CLIPPED, DEFAULT_TASK_TIMEOUT) == (4 << 30, 0.001, 600.0)


@pytest.mark.parametrize("program", ["check", "serve"])
def test_sonara_help_lists_every_option_of_the_table(program: str) -> None:
    help_text = subprocess.run([cli(), program, "--help"], capture_output=True, text=True, timeout=60).stdout
    for flag in flags(program):
        assert f"{flag}," in help_text or f"{flag} " in help_text, flag
    # --max-size says what it bounds, and the same in both programs.
    assert "never bounded by it" in help_text and "16E means no limit" in help_text


def test_the_default_configuration_is_the_one_sonara_check_finds() -> None:
    from sonara import scan
    from sonara._archive import default_configuration

    found = default_configuration()
    assert found is not None and Path(found).is_file()
    record = json.loads(subprocess.run([cli(), "check", "-q", "-f", "jsonl", str(CLEAN)], capture_output=True,
                                       timeout=60, check=True).stdout)
    [(path, result)] = list(scan(CLEAN))  # no config: the same lookup
    assert (result.config_hash, result.config_version) == (record["config_hash"], record["config_version"])


def test_the_man_page_names_every_option_of_both_programs() -> None:
    page = built("man/man1/sonara.1")
    rendered = subprocess.run(["man", "--no-hyphenation", "--no-justification", "-l", str(page)],
                              env=outside_tool_env(MANWIDTH="2000", MAN_KEEP_FORMATTING=""),
                              capture_output=True, text=True, timeout=60, check=True).stdout
    check_part, distributed_part = rendered.split("\nSONARA-DISTRIBUTED\n")
    check_part, serve_part = check_part.split("\nSONARA SERVE\n")
    for flag in flags("check"):
        assert flag in check_part, flag
    for flag in flags("serve"):
        assert flag in serve_part, flag
    for flag in flags("distributed"):
        assert flag in distributed_part.split("\nOUTPUT\n")[0], flag
    assert (SOURCE / "docs" / "sonara.1").read_text() == page.read_text()  # the checked-in copy


def complete(words: list[str]) -> list[str]:
    """What the bash completion offers for a command line whose last word is being typed."""
    script = built("bash-completion/completions/sonara")
    command = ("source \"$0\"; complete -p sonara sonara-distributed >/dev/null || exit 9; "
               "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
               "function=$(complete -p \"$1\" | sed 's/.*-F \\([^ ]*\\).*/\\1/'); $function; "
               "printf '%s\\n' \"${COMPREPLY[@]}\"")
    result = subprocess.run(["bash", "-c", command, str(script), *words], capture_output=True, text=True,
                            timeout=60, env=outside_tool_env())
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_the_bash_completion_offers_every_option_and_value() -> None:
    assert set(complete(["sonara", "check", "-"])) == set(flags("check")) | {"--help"}
    assert set(complete(["sonara-distributed", "-"])) == set(flags("distributed")) | {"--help"}
    assert complete(["sonara", "check", "--format", ""]) == ["text", "jsonl", "csv"]
    assert complete(["sonara", "check", "--max-size", ""]) == []
    assert "check" in complete(["sonara", "ch"])
    assert set(complete(["sonara", "serve", "-"])) == set(flags("serve")) | {"--help"}
    assert complete(["sonara", "se"]) == ["serve"]


def test_the_zsh_completion_parses_and_names_every_option() -> None:
    zsh = shutil.which("zsh")
    if zsh is None:
        pytest.skip("no zsh (scripts/setup installs it)")
    script = built("zsh/vendor-completions/_sonara")
    text = script.read_text()
    assert text.startswith("#compdef sonara sonara-distributed\n")
    subprocess.run([zsh, "-n", str(script)], check=True, timeout=60, env=outside_tool_env())
    # compinit, pointed at the folder, hands both commands to the file's function.
    registered = subprocess.run(
        [zsh, "-f", "-c", 'fpath=("$1" $fpath); autoload -U compinit; compinit -u -D; '
                          'print -- $_comps[sonara] $_comps[sonara-distributed]', "zsh", str(script.parent)],
        capture_output=True, text=True, timeout=60, check=True, cwd=script.parent, env=outside_tool_env())
    assert registered.stdout.split() == ["_sonara", "_sonara"], registered
    for flag in set(flags("check")) | set(flags("distributed")) | set(flags("serve")):
        assert flag in text, flag
