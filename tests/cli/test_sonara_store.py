# SPDX-License-Identifier: Apache-2.0
"""sonara check --store and sonara results, end to end on a real SQLite file: an unchanged file is
not read again and its record is written byte for byte; any change re-checks exactly what
changed; a run killed at any moment leaves a store that opens, passes integrity_check and keeps
what was committed; sonara results answers from the store alone."""

from __future__ import annotations

import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

SONARA = os.environ["SONARA"]
SOURCE = Path(os.environ["SONARA_SOURCE_DIR"])
SAMPLES = SOURCE / "samples"
CONFIG = SOURCE / "config" / "cv_configuration.json"


def run(*args: str, check_status: bool = False) -> subprocess.CompletedProcess:
    done = subprocess.run([SONARA, *args], capture_output=True, timeout=300)
    if check_status:
        assert done.returncode in (0, 1), done.stderr.decode()
    return done


def check(tree: Path, store: Path, *extra: str, fmt: str = "jsonl", summary: Path | None = None):
    args = ["check", "-q", "-c", str(CONFIG), "-f", fmt, "--store", str(store), *extra]
    if summary is not None:
        args += ["--summary-json", str(summary)]
    return run(*args, str(tree))


def reused(summary: Path) -> int:
    return json.loads(summary.read_text())["reused"]


@pytest.fixture()
def tree(tmp_path: Path) -> Path:
    folder = tmp_path / "tree"
    folder.mkdir()
    for sample in sorted(SAMPLES.glob("*.wav")):
        shutil.copy(sample, folder / sample.name)
    (folder / "not_a_recording.wav").write_bytes(b"hello")
    return folder


def test_an_unchanged_tree_is_written_from_the_store_byte_for_byte(tree: Path, tmp_path: Path) -> None:
    store, summary = tmp_path / "s.db", tmp_path / "summary.json"
    files = len(list(tree.iterdir()))
    for fmt in ("jsonl", "csv", "text"):
        plain = run("check", "-q", "-c", str(CONFIG), "-f", fmt, str(tree))
        first = check(tree, store, fmt=fmt, summary=summary)
        second = check(tree, store, fmt=fmt, summary=summary)
        assert first.stdout == plain.stdout == second.stdout, fmt
        assert first.returncode == second.returncode == plain.returncode
        assert reused(summary) == files, fmt
    with sqlite3.connect(store) as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        # Every format's run of this tree used the one key: nothing checked after the first run.
        assert [row[0] for row in db.execute("SELECT checked FROM runs ORDER BY id")] == [files] + [0] * 5


def test_a_change_rechecks_exactly_what_changed(tree: Path, tmp_path: Path) -> None:
    store, summary = tmp_path / "s.db", tmp_path / "summary.json"
    files = len(list(tree.iterdir()))
    check(tree, store, summary=summary)
    touched = tree / "clean_16000_mono.wav"
    stamp = touched.stat().st_mtime_ns + 1_000_000
    os.utime(touched, ns=(stamp, stamp))
    check(tree, store, summary=summary)
    assert reused(summary) == files - 1
    with sqlite3.connect(store) as db:
        rows = db.execute("SELECT path FROM records WHERE run = (SELECT MAX(id) FROM runs)").fetchall()
    assert [os.fsdecode(row[0]) for row in rows] == [str(touched)]

    for changed in (["--all"], ["--strict"], ["--segments"], ["--no-reuse"]):
        check(tree, store, *changed, summary=summary)
        assert reused(summary) == 0, changed
    other = tmp_path / "other.json"
    configuration = json.loads(CONFIG.read_text())
    configuration["version"] = "another"
    other.write_text(json.dumps(configuration))
    done = run("check", "-q", "-c", str(other), "-f", "jsonl", "--store", str(store), "--summary-json", str(summary),
               str(tree))
    assert done.returncode in (0, 1) and reused(summary) == 0


def test_results_answer_from_the_store_alone(tree: Path, tmp_path: Path) -> None:
    store = tmp_path / "s.db"
    first = check(tree, store)
    latest = run("results", "--store", str(store), "-f", "jsonl")
    assert latest.returncode == 0 and latest.stdout == first.stdout
    failing = run("results", "--store", str(store), "-f", "jsonl", "--failing")
    expected = [line for line in first.stdout.splitlines()
                if "error" in json.loads(line) or not json.loads(line)["result"]]
    assert failing.stdout.splitlines() == expected and expected

    # A passing file turns into a failing one: it alone changed since run 1.
    good = tree / "clean_16000_mono.wav"
    shutil.copy(tree / "clipped_44100_mono.wav", good)
    check(tree, store)
    changed = run("results", "--store", str(store), "-f", "jsonl", "--changed-since", "1")
    assert [json.loads(line)["path"] for line in changed.stdout.splitlines()] == [str(good)]
    today = time.strftime("%Y-%m-%d", time.gmtime())
    everything = run("results", "--store", str(store), "-f", "jsonl", "--changed-since", "2000-01-01")
    assert len(everything.stdout.splitlines()) == len(first.stdout.splitlines())
    assert run("results", "--store", str(store), "--changed-since", today).returncode == 0
    for bad in (["--changed-since", "yesterday"], ["--changed-since", "2026-13"]):
        refused = run("results", "--store", str(store), *bad)
        assert refused.returncode == 2 and b"--changed-since" in refused.stderr, bad
    csv = run("results", "--store", str(store), "-f", "csv")
    assert csv.stdout.splitlines()[0].startswith(b"path,result,state")


def test_stores_that_cannot_be_used_are_refused_clearly(tree: Path, tmp_path: Path) -> None:
    missing = run("results", "--store", str(tmp_path / "none.db"))
    assert missing.returncode == 2 and b"no results store" in missing.stderr
    newer = tmp_path / "newer.db"
    with sqlite3.connect(newer) as db:
        db.execute("PRAGMA user_version = 99")
    refused = check(tree, newer)
    assert refused.returncode == 2 and b"newer than this program" in refused.stderr
    not_sqlite = tmp_path / "text.db"
    not_sqlite.write_text("not a database, " * 100)
    assert check(tree, not_sqlite).returncode == 2


def test_two_runs_on_one_store_at_once_both_finish(tree: Path, tmp_path: Path) -> None:
    store = tmp_path / "s.db"
    plain = run("check", "-q", "-c", str(CONFIG), "-f", "jsonl", str(tree))
    args = [SONARA, "check", "-q", "-c", str(CONFIG), "-f", "jsonl", "--store", str(store), "--no-reuse", str(tree)]
    runs = [subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(3)]
    for process in runs:
        out, err = process.communicate(timeout=300)
        assert process.returncode == plain.returncode, err.decode()
        assert out == plain.stdout
    with sqlite3.connect(store) as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert db.execute("SELECT COUNT(*) FROM runs WHERE finished IS NOT NULL").fetchone() == (3,)


def test_a_run_killed_at_any_moment_leaves_a_sound_store(tmp_path: Path) -> None:
    """SIGKILL at random points of a run over many small files; after each, the store passes
    integrity_check and a run to the end gives every record, equal to an uninterrupted run."""
    folder = tmp_path / "many"
    folder.mkdir()
    samples = sorted(SAMPLES.glob("*.wav"))
    for number in range(1500):
        shutil.copy(samples[number % len(samples)], folder / f"{number:04d}.wav")
    plain = run("check", "-q", "-c", str(CONFIG), "-f", "jsonl", "-j", "2", str(folder))
    store = tmp_path / "s.db"
    chance = random.Random(20261213)
    cut_short = 0
    for attempt in range(5):
        process = subprocess.Popen([SONARA, "check", "-q", "-c", str(CONFIG), "-f", "jsonl", "-j", "2", "--store",
                                    str(store), str(folder)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(chance.uniform(0.02, 0.6))
        process.send_signal(signal.SIGKILL)
        process.wait()
        with sqlite3.connect(store) as db:
            assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",), attempt
            kept = db.execute("SELECT COUNT(*) FROM latest").fetchone()[0]
        cut_short += kept < 1500
        after = check(folder, store, "-j", "2", "--no-reuse" if attempt % 2 else "-q")
        assert after.stdout == plain.stdout, attempt
    assert cut_short > 0  # some kill landed inside a run
