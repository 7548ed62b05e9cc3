#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""`sonara results --store FILE --failing` on a store of a million records. The store is made by
the engine itself (`sonara check --store` over a passing prompt and an empty file, so every
table, column and index is the engine's), and its two records are then copied in SQL to ROWS
paths, one in a hundred failing, each record's text naming its own path; only the query is
timed. Prints the build time, each query's wall time (best of REPEATS) and how many records
it wrote; exits 1 when the records are not the failing paths'.

    bench/store_query.py BUILD_DIR [ROWS [REPEATS]]     (default 1000000 3; about 2 KB of disk a row)
"""

from __future__ import annotations

import json
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FAILING_EVERY = 100


def build_store(sonara: str, config: str, root: Path, rows: int) -> Path:
    tree = root / "templates"
    tree.mkdir()
    speech = Path(__file__).resolve().parents[1] / "tests" / "fixtures" / "speech_8k.wav"
    shutil.copy(speech, tree / "pass.wav")
    (tree / "fail.wav").write_bytes(b"")
    store = root / "store.db"
    subprocess.run([sonara, "check", "-q", "-c", config, "-f", "jsonl", "--store", str(store), str(tree)],
                   stdout=subprocess.DEVNULL, check=False)
    with sqlite3.connect(store) as db:
        columns = [row[1] for row in db.execute("PRAGMA table_info(records)") if row[1] not in ("id", "path", "record")]
        templates = {bytes(path).decode(): (number, passed) for number, path, passed in
                     db.execute("SELECT id, path, passed FROM records")}
        passing, _ = templates[str(tree / "pass.wav")]
        failing, failed_passed = templates[str(tree / "fail.wav")]
        assert failed_passed == 0
        db.execute("DELETE FROM latest")
        db.execute("CREATE TEMP TABLE template(kind INTEGER PRIMARY KEY, id INTEGER, old TEXT)")
        db.executemany("INSERT INTO template VALUES(?, ?, ?)",
                       [(0, passing, json.dumps(str(tree / "pass.wav"))),
                        (1, failing, json.dumps(str(tree / "fail.wav")))])
        listed = ", ".join(columns)
        db.execute(
            f"""INSERT INTO records(path, record, {listed})
                WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < ?1)
                SELECT CAST(printf('/srv/prompts/%03d/%07d.wav', k / 1000, k) AS BLOB),
                       replace(r.record, t.old, json_quote(printf('/srv/prompts/%03d/%07d.wav', k / 1000, k))),
                       {", ".join("r." + c for c in columns)}
                FROM n JOIN template t ON t.kind = (k % ?2 = 0) JOIN records r ON r.id = t.id""",
            (rows, FAILING_EVERY))
        db.execute("DELETE FROM records WHERE id IN (?, ?)", (passing, failing))
        db.execute("INSERT INTO latest(path, record, passed) SELECT path, id, passed FROM records")
    with sqlite3.connect(store) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return store


def main() -> int:
    build = Path(sys.argv[1])
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    sonara = str(build / "bin" / "sonara")
    config = str(build / "bin" / "cv_configuration.json")
    with tempfile.TemporaryDirectory(prefix="sonara-store-query-") as scratch:
        root = Path(scratch)
        start = time.monotonic()
        store = build_store(sonara, config, root, rows)
        made = time.monotonic() - start
        print(f"{rows} records ({rows // FAILING_EVERY} failing), store of "
              f"{store.stat().st_size / 2**20:.0f} MiB made in {made:.1f} s")
        ok = True
        for label, extra, expected in (("--failing", ["--failing"], rows // FAILING_EVERY),
                                       ("every latest record", [], rows)):
            best, written = float("inf"), 0
            for _ in range(repeats):
                began = time.monotonic()
                done = subprocess.run([sonara, "results", "--store", str(store), "-f", "jsonl", *extra],
                                      stdout=subprocess.PIPE, check=True)
                best = min(best, time.monotonic() - began)
                written = done.stdout.count(b"\n")
            ok = ok and written == expected
            if extra:  # each failing record names its own path, in path order
                named = [json.loads(line)["path"] for line in done.stdout.splitlines()]
                ok = ok and named == sorted(f"/srv/prompts/{k // 1000:03d}/{k:07d}.wav"
                                            for k in range(FAILING_EVERY, rows + 1, FAILING_EVERY))
            print(f"sonara results --store FILE {' '.join(extra) or ''}: best of {repeats} {best:.3f} s, "
                  f"{written} records ({label})")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
