# SPDX-License-Identifier: Apache-2.0
"""scan(store=...) and sonara.results on a real SQLite file: the second scan of an unchanged tree
gives the first's records without reading the files, and the store answers alone."""

from __future__ import annotations

import json
import shutil
import sqlite3
from pathlib import Path

import pytest

import sonara
from conftest import CONFIG, SAMPLES


def records(tree: Path, store: Path, **options: object) -> list[dict]:
    return [result.to_dict() for _, result in sonara.scan(tree, CONFIG, store=store, **options)]


def test_a_second_scan_reuses_the_store_and_results_answer_from_it(tmp_path: Path) -> None:
    tree = tmp_path / "tree"
    tree.mkdir()
    for sample in SAMPLES:
        shutil.copy(sample, tree / sample.name)
    (tree / "empty.wav").write_bytes(b"")
    store = tmp_path / "s.db"
    first = records(tree, store)
    second = records(tree, store)
    assert second == first
    assert [result.to_dict() for result in sonara.results(store)] == first
    failing = [r for r in first if "error" in r or not r["result"]]
    assert [result.to_dict() for result in sonara.results(store, failing=True)] == failing
    assert records(tree, store, reuse=False) == first
    with sqlite3.connect(store) as db:
        assert db.execute("SELECT checked, reused FROM runs ORDER BY id").fetchall() == \
            [(len(first), 0), (0, len(first)), (len(first), 0)]
    with pytest.raises(sonara.UsageError, match="changed-since"):
        sonara.results(store, changed_since="last week")
    with pytest.raises(sonara.UsageError, match="no results store"):
        sonara.results(tmp_path / "missing.db")


def test_the_dataframe_and_the_report_are_built_from_the_store(tmp_path: Path) -> None:
    pytest.importorskip("pandas", reason="by design: the DataFrame is an extra")
    from sonara import report
    from sonara._report_table import load_rows, rows_from_jsonl

    tree = tmp_path / "tree"
    tree.mkdir()
    for sample in SAMPLES:
        shutil.copy(sample, tree / sample.name)
    store = tmp_path / "s.db"
    first = records(tree, store)
    frame = sonara.to_dataframe(sonara.results(store))
    assert list(frame["path"]) == [r["path"] for r in first]
    jsonl = tmp_path / "r.jsonl"
    jsonl.write_text("".join(json.dumps(r) + "\n" for r in first))
    assert load_rows(store) == rows_from_jsonl(jsonl)
    page = tmp_path / "report.html"
    assert report.main([str(store), "-o", str(page)]) == 0 and page.stat().st_size > 0
