#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The results store against an unchanged archive: N copies of a short prompt that passes
(tests/fixtures/speech_8k.wav, 2.8 s of 8 kHz speech) checked once with --store, then again;
prints both runs' wall times, the second's share of the first, and whether the second run's
records are byte-identical to the first's; then touches one file and counts what the third run
re-checks.

    bench/store_reuse.py BUILD_DIR [FILES]     (default 100000; about 44 KB of disk a file)
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def timed(command: list[str], out: Path) -> float:
    start = time.monotonic()
    with open(out, "wb") as sink:
        done = subprocess.run(command, stdout=sink, stderr=subprocess.PIPE)
    if done.returncode not in (0, 1):
        sys.exit(f"{command[:3]} exited {done.returncode}: {done.stderr.decode()[-500:]}")
    return time.monotonic() - start


def main() -> int:
    build = Path(sys.argv[1])
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    sonara = str(build / "bin" / "sonara")
    config = str(build / "bin" / "cv_configuration.json")
    with tempfile.TemporaryDirectory(prefix="sonara-store-bench-") as scratch:
        root = Path(scratch)
        tree = root / "prompts"
        speech = (Path(__file__).resolve().parents[1] / "tests" / "fixtures" / "speech_8k.wav").read_bytes()
        for number in range(files):
            folder = tree / f"{number // 1000:03d}"
            if number % 1000 == 0:
                folder.mkdir(parents=True)
            (folder / f"{number:06d}.wav").write_bytes(speech)
        store, summary = root / "store.db", root / "summary.json"
        command = [sonara, "check", "-q", "-c", config, "-f", "jsonl", "--store", str(store),
                   "--summary-json", str(summary), str(tree)]
        first = timed(command, root / "first.jsonl")
        second = timed(command, root / "second.jsonl")
        same = (root / "first.jsonl").read_bytes() == (root / "second.jsonl").read_bytes()
        reused = json.loads(summary.read_text())["reused"]
        touched = tree / "000" / "000000.wav"
        stamp = touched.stat().st_mtime_ns + 1_000_000
        os.utime(touched, ns=(stamp, stamp))
        timed(command, root / "third.jsonl")
        rechecked = files - json.loads(summary.read_text())["reused"]
        print(f"{files} files: first run {first:.2f} s, second run {second:.2f} s "
              f"({100 * second / first:.1f}% of the first), {reused} reused, records identical: {same}; "
              f"after touching one file: {rechecked} re-checked")
        return 0 if same and reused == files and rechecked == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
