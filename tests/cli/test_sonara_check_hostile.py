# SPDX-License-Identifier: Apache-2.0
"""sonara check as a hostile or careless user meets it: endless lists, folders past PATH_MAX or
that can't be searched, readers that stop reading or go away, signals, two runs writing one
summary, names that carry line breaks and terminal controls."""
from __future__ import annotations

import array
import csv
import fcntl
import io
import json
import os
import shutil
import signal
import subprocess
import termios
import time
from pathlib import Path

import pytest

from unprivileged import Unprivileged

SONARA = os.environ["SONARA"]
SOURCE = Path(os.environ["SONARA_SOURCE_DIR"])
CLEAN = SOURCE / "samples" / "clean_16000_mono.wav"
SHORT = SOURCE / "samples" / "too_short_16000_mono.wav"
PATH_MAX = os.pathconf("/", "PC_PATH_MAX")


def run(*args: str, stdin: bytes | None = None, **kwargs) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([SONARA, *args], input=stdin, capture_output=True, timeout=120, **kwargs)


def records(stdout: bytes) -> list[dict]:
    return [json.loads(line) for line in stdout.decode("utf-8").splitlines()]


@pytest.fixture(scope="module")
def many(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("many")
    for number in range(400):
        os.link(CLEAN if number % 3 else SHORT, root / f"take_{number:04}.wav")
    return root


# --- lists -------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, stdin, said", [
    (["--files-from", "/dev/zero"], b"", b"the path list /dev/zero holds a NUL byte (line 1)"),
    (["--files0-from", "/dev/zero"], b"", b"the path list /dev/zero holds an empty name (entry 1)"),
    (["--files-from", "-"], b"8 MiB without a newline", b"the path list -: line 1 is longer than"),
    (["--files-from", "-"], b"a line past PATH_MAX", b"the path list -: line 2 is longer than"),
], ids=["newline list of NULs", "NUL list of empty names", "endless line", "line past PATH_MAX"])
def test_lists_that_never_end_are_refused_naming_the_line(args: list[str], stdin: bytes, said: bytes) -> None:
    fed = {b"8 MiB without a newline": b"a" * (8 << 20),
           b"a line past PATH_MAX": b"x.wav\n" + b"b" * PATH_MAX + b"\n"}.get(stdin, stdin)
    result = run("check", "-q", *args, stdin=fed)
    assert result.returncode == 2, result.stderr
    assert said in result.stderr


# --- folders -----------------------------------------------------------------------------------

def test_folders_past_path_max_are_walked_and_their_files_reported(tmp_path: Path) -> None:
    name = "n" * 200
    shutil.copyfile(CLEAN, tmp_path / "top.wav")
    fd = os.open(tmp_path, os.O_RDONLY)
    depth = 0
    try:
        for depth in range(1, 31):  # about 6,000 bytes of path
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
            if depth in (5, 30):
                copy = os.open("take.wav", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                os.write(copy, CLEAN.read_bytes())
                os.close(copy)
    finally:
        os.close(fd)
    result = run("check", "-q", "-f", "jsonl", str(tmp_path))
    found = records(result.stdout)
    shallow = str(tmp_path) + ("/" + name) * 5 + "/take.wav"
    deep = str(tmp_path) + ("/" + name) * 30 + "/take.wav"
    assert [r["path"] for r in found] == sorted([str(tmp_path / "top.wav"), shallow, deep])
    by_path = {r["path"]: r for r in found}
    assert by_path[shallow]["state"] == 0
    assert f"over the system's limit of {PATH_MAX - 1}" in by_path[deep]["error"]
    assert result.returncode == 3


def test_a_folder_that_can_be_read_but_not_searched_is_an_error_record() -> None:
    nobody = Unprivileged(SONARA)
    try:
        top = nobody.folder / "archive"
        (top / "closed").mkdir(parents=True)
        shutil.copyfile(CLEAN, top / "ok.wav")
        shutil.copyfile(CLEAN, top / "closed" / "hidden.wav")
        for path in (top, top / "ok.wav", top / "closed" / "hidden.wav"):
            path.chmod(0o755 if path.is_dir() else 0o644)
        (top / "closed").chmod(0o644)  # its names can be listed, nothing in it opened
        configuration = nobody.folder / "cv_configuration.json"
        shutil.copyfile(SOURCE / "config" / "cv_configuration.json", configuration)
        configuration.chmod(0o644)
        result = nobody.run("check", "-q", "-f", "jsonl", "--config", str(configuration), str(top))
        found = records(result.stdout)
        assert [r["path"] for r in found] == [str(top / "closed"), str(top / "ok.wav")], result.stderr
        assert found[0]["error"] == "cannot search the folder: Permission denied"
        assert found[1]["state"] == 0
        assert result.returncode == 3
    finally:
        nobody.close()


# --- readers that stop or go away, signals, the summary file ------------------------------------

def test_a_reader_that_goes_away_ends_the_run_with_status_3_and_a_whole_summary(many: Path, tmp_path: Path) -> None:
    # As `sonara check ... | head -1`: no SIGPIPE death (141), no summary cut to 0 bytes.
    summary = tmp_path / "summary.json"
    process = subprocess.Popen([SONARA, "check", "-j", "2", "-f", "jsonl", "--summary-json", str(summary), str(many)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout is not None and process.stderr is not None
    json.loads(process.stdout.readline())
    process.stdout.close()
    stderr = process.stderr.read()
    assert process.wait(timeout=60) == 3, stderr
    assert b"standard output was closed by its reader: stopped" in stderr
    written = json.loads(summary.read_text())
    assert written["exit_status"] == 3 and written["stopped"] is True
    assert 1 <= written["files"] < written["files_found"] == 400
    assert b"stopped after " in stderr and b" of 400 files" in stderr


@pytest.mark.parametrize("signal_number, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_signal_ends_a_run_whose_reader_stopped_reading(many: Path, signal_number: int, status: int) -> None:
    # Records fill the pipe and nobody reads it: the write blocks. A signal must still end the
    # run within about a second, and what reached the pipe must be whole records.
    process = subprocess.Popen([SONARA, "check", "-q", "-j", "2", "--all", "--segments", "-f", "jsonl", str(many)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout is not None
    waiting, before = array.array("i", [0]), -1
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (waiting[0] == 0 or waiting[0] != before):
        before = waiting[0]
        time.sleep(0.5)  # until the pipe stops filling: the writer waits on it
        fcntl.ioctl(process.stdout.fileno(), termios.FIONREAD, waiting)
    assert process.poll() is None, "the run ended before its output filled the pipe"
    process.send_signal(signal_number)
    try:
        returncode = process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        pytest.fail("the run went on sleeping in write after the signal")
    assert returncode == status
    out = process.stdout.read().decode()
    assert out.endswith("\n")
    assert all(json.loads(line)["path"].startswith(str(many)) for line in out.splitlines())


def test_an_interrupted_run_says_how_far_it_got(many: Path, tmp_path: Path) -> None:
    summary = tmp_path / "summary.json"
    process = subprocess.Popen([SONARA, "check", "-j", "1", "-f", "jsonl", "--summary-json", str(summary), str(many)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout is not None
    process.stdout.readline()
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 130
    written = json.loads(summary.read_text())
    assert written["stopped"] is True and written["files_found"] == 400 and written["files"] < 400
    assert f"  stopped after {written['files']:,} of 400 files\n".encode() in err
    finished = run("check", "-j", "1", "--summary-json", str(summary), str(many / "take_0001.wav"))
    assert b"stopped after" not in finished.stderr and b"with 1 job:" in finished.stderr
    assert json.loads(summary.read_text())["stopped"] is False


def test_the_summary_file_is_replaced_whole(many: Path, tmp_path: Path) -> None:
    # Written beside it and renamed over it: a reader of the old summary reads it whole while
    # the run goes on (it used to be cut to 0 bytes at the start), and two runs writing the same
    # file leave one of their summaries, never a mix.
    summary = tmp_path / "summary.json"
    summary.write_text('{"old": true}\n')
    with summary.open() as old_reader:
        run("check", "-q", "--summary-json", str(summary), str(many / "take_0001.wav"))
        assert old_reader.read() == '{"old": true}\n'
    assert json.loads(summary.read_text())["files"] == 1
    for _ in range(3):
        runs = [subprocess.Popen([SONARA, "check", "-q", "-j", "1", "--summary-json", str(summary), *paths],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for paths in ([str(many)], [str(many / "take_0001.wav")])]
        assert [process.wait(timeout=120) for process in runs] == [1, 0]
        assert json.loads(summary.read_text())["files"] in (400, 1)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["summary.json"]


# --- names ---------------------------------------------------------------------------------------

def test_c1_controls_and_line_separators_in_names_are_escaped(tmp_path: Path) -> None:
    names = {"nel\u0085split.wav": "nel\\xc2\\x85split.wav",
             "csi\u009b31mred.wav": "csi\\xc2\\x9b31mred.wav",
             "line\u2028sep.wav": "line\\xe2\\x80\\xa8sep.wav",
             "para\u2029sep.wav": "para\\xe2\\x80\\xa9sep.wav"}
    for name in names:
        shutil.copyfile(CLEAN, tmp_path / name)
    text = run("check", "-q", str(tmp_path)).stdout.decode()
    assert len(text.splitlines()) == len(names)  # str.splitlines() splits at NEL, U+2028, U+2029
    assert not any(0x80 <= ord(c) <= 0x9f or c in "\u2028\u2029" for c in text)
    for escaped in names.values():
        assert f"{tmp_path}/{escaped}: passed" in text
    rows = list(csv.reader(io.StringIO(run("check", "-q", "-f", "csv", str(tmp_path)).stdout.decode())))
    assert sorted(row[0] for row in rows[1:]) == sorted(f"{tmp_path}/{escaped}" for escaped in names.values())
    lines = run("check", "-q", "-f", "jsonl", str(tmp_path)).stdout.decode().splitlines()
    assert sorted(json.loads(line)["path"] for line in lines) == sorted(str(tmp_path / name) for name in names)


def test_an_unknown_subcommand_is_named() -> None:
    result = run("chek", "x.wav")
    assert result.returncode == 2
    assert b"unknown subcommand 'chek'" in result.stderr
