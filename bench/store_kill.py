#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The results store against SIGKILL: N copies of a short prompt (tests/fixtures/speech_8k.wav)
checked once with --store, uninterrupted, for the reference records; then ROUNDS times a run with
--store killed with SIGKILL at a random point of it (on a new store, or, every other round, with
--no-reuse over a full one, so the kill lands among updates of the latest table), after which
`PRAGMA integrity_check` must answer ok and a run to the end must write, and the store then
answer (`sonara results`), the reference records byte for byte. Prints a line per round and a
closing one; exits 1 when any round falls short.

    bench/store_kill.py BUILD_DIR [FILES [ROUNDS [SEED]]]   (default 20000 20 1; 44 KB of disk a file)
"""

from __future__ import annotations

import json
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def run(command: list[str], out: Path) -> float:
    start = time.monotonic()
    with open(out, "wb") as sink:
        done = subprocess.run(command, stdout=sink, stderr=subprocess.PIPE)
    if done.returncode not in (0, 1):
        sys.exit(f"{command[:3]} exited {done.returncode}: {done.stderr.decode()[-500:]}")
    return time.monotonic() - start


def killed(command: list[str], after: float) -> tuple[bool, float]:
    """Runs command and SIGKILLs it after `after` seconds: whether it was killed (false: it
    ended before) and how long it ran."""
    start = time.monotonic()
    with subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as process:
        try:
            process.wait(timeout=after)
            return False, time.monotonic() - start
        except subprocess.TimeoutExpired:
            process.send_signal(signal.SIGKILL)
            process.wait()
            return True, time.monotonic() - start


def main() -> int:
    build = Path(sys.argv[1])
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    chance = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    sonara = str(build / "bin" / "sonara")
    config = str(build / "bin" / "cv_configuration.json")
    with tempfile.TemporaryDirectory(prefix="sonara-store-kill-") as scratch:
        root = Path(scratch)
        tree = root / "prompts"
        speech = (Path(__file__).resolve().parents[1] / "tests" / "fixtures" / "speech_8k.wav").read_bytes()
        for number in range(files):
            folder = tree / f"{number // 1000:03d}"
            if number % 1000 == 0:
                folder.mkdir(parents=True)
            (folder / f"{number:06d}.wav").write_bytes(speech)
        summary = root / "summary.json"

        def check(store: Path, *extra: str) -> list[str]:
            return [sonara, "check", "-q", "-c", config, "-f", "jsonl", "--store", str(store),
                    "--summary-json", str(summary), *extra, str(tree)]

        reference_store = root / "reference.db"
        full = run(check(reference_store), root / "reference.jsonl")
        reference = (root / "reference.jsonl").read_bytes()
        written = reference.count(b"\n")
        if written != files:
            sys.exit(f"the reference run wrote {written} records, not {files}")
        print(f"{files} files, uninterrupted run {full:.2f} s")
        good = 0
        started = time.monotonic()
        for number in range(rounds):
            store = root / f"round{number}.db"
            over_full = number % 2 == 1
            if over_full:
                run(check(store), root / "fill.jsonl")
            after = chance.uniform(0.05, 0.95) * full
            # A run that ends before its kill (the machine got faster) is run again on the same
            # start, killed at a point drawn from its own length.
            for _attempt in range(3):
                was_killed, lasted = killed(check(store, *(["--no-reuse"] if over_full else [])), after)
                if was_killed:
                    break
                if not over_full:
                    for leftover in root.glob(f"round{number}.db*"):
                        leftover.unlink()
                after = chance.uniform(0.05, 0.9) * lasted
            with sqlite3.connect(store) as db:
                integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
                # A run killed before it made its tables leaves none (or no file).
                made = db.execute("SELECT COUNT(*) FROM sqlite_master WHERE name = 'records'").fetchone()[0]
                rows = db.execute("SELECT COUNT(*) FROM records").fetchone()[0] if made else 0
            run(check(store), root / "resumed.jsonl")
            rechecked = files - json.loads(summary.read_text())["reused"]
            resumed = (root / "resumed.jsonl").read_bytes()
            with open(root / "stored.jsonl", "wb") as sink:
                subprocess.run([sonara, "results", "--store", str(store), "-f", "jsonl"], stdout=sink, check=True)
            answered = (root / "stored.jsonl").read_bytes()
            ok = was_killed and integrity == "ok" and resumed == reference and answered == reference
            good += ok
            print(f"round {number + 1:2d} ({'--no-reuse over a full store' if over_full else 'new store'}): "
                  f"killed after {after:5.2f} s{'' if was_killed else ' (had ended)'}, {rows} rows, "
                  f"integrity {integrity}, next run re-checked {rechecked}, records equal: "
                  f"{resumed == reference and answered == reference}", flush=True)
            for leftover in root.glob(f"round{number}.db*"):
                leftover.unlink()
        print(f"{good} of {rounds} rounds sound ({time.monotonic() - started:.0f} s)")
        return 0 if good == rounds else 1


if __name__ == "__main__":
    sys.exit(main())
