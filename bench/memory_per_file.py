#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What a sonara check run keeps per file it has seen: peak resident memory over trees of a
44-byte WAV (a header without samples, so the check itself costs next to nothing), at two sizes,
and the slope between them in bytes per file. Paths are about 30 bytes, as in a flat archive.

    /usr/bin/python3 bench/memory_per_file.py BUILD [--files 20000 200000] [--bound 256]

Exits 1 when the slope passes --bound bytes a file (a million-file run must stay well under
300 MiB). The trees are hard links to a few files in a scratch folder, made once per size.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HEADER_ONLY = (b"RIFF" + (36).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
               + (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + (8000).to_bytes(4, "little")
               + (16000).to_bytes(4, "little") + (2).to_bytes(2, "little") + (16).to_bytes(2, "little")
               + b"data" + (0).to_bytes(4, "little"))


def tree(root: Path, files: int) -> Path:
    """files links to 44-byte WAVs, 1000 to a folder: paths like /tmp/mpf/20000/d012/f012345.wav."""
    folder = root / str(files)
    if folder.exists():
        return folder
    making = root / f"{files}.making"
    shutil.rmtree(making, ignore_errors=True)
    for number in range(files):
        sub = making / f"d{number // 1000:03}"
        if number % 1000 == 0:
            sub.mkdir(parents=True)
        # A file takes some 65,000 links at most.
        original = root / f"header-{files}-{number // 50000}.wav"
        if not original.exists():
            original.write_bytes(HEADER_ONLY)
        os.link(original, sub / f"f{number:06}.wav")
    making.rename(folder)
    return folder


def peak_rss_kib(program: Path, folder: Path, jobs: int) -> int:
    """The run's peak resident set, from the kernel's accounting of that one child."""
    process = subprocess.Popen([str(program), "check", "-q", "-j", str(jobs), "-f", "jsonl", str(folder)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    if os.waitstatus_to_exitcode(status) not in (0, 1, 3):
        sys.exit(f"sonara check ended with {os.waitstatus_to_exitcode(status)}")
    return usage.ru_maxrss


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=Path)
    parser.add_argument("--files", type=int, nargs=2, default=[20000, 200000])
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--bound", type=float, default=256.0, help="bytes a file the slope may reach")
    parser.add_argument("--keep", type=Path, help="make the trees here and keep them")
    args = parser.parse_args()
    program = args.build / "bin" / "sonara"
    root = args.keep or Path(tempfile.mkdtemp(prefix="mpf", dir="/tmp"))
    root.mkdir(parents=True, exist_ok=True)
    try:
        small, large = sorted(args.files)
        rss = {count: min(peak_rss_kib(program, tree(root, count), args.jobs) for _ in range(3))
               for count in (small, large)}
        slope = (rss[large] - rss[small]) * 1024 / (large - small)
        path = next((tree(root, small)).glob("d000/*.wav"))
        print(f"paths of {len(str(path))} bytes, -j {args.jobs}")
        for count in (small, large):
            print(f"{count:>9,} files: peak RSS {rss[count] / 1024:.1f} MiB")
        print(f"per file: {slope:.0f} bytes; a million files: about "
              f"{(rss[small] * 1024 + slope * (1_000_000 - small)) / 2**20:.0f} MiB")
        return 0 if slope <= args.bound else 1
    finally:
        if args.keep is None:
            shutil.rmtree(root)


if __name__ == "__main__":
    sys.exit(main())
