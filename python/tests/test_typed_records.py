# SPDX-License-Identifier: Apache-2.0
"""Results built from the engine's typed record (scan, the Dask workers) hold what its JSON
Lines line says: to_dict() is that line's object, from_dict() of the line gives an equal result,
under every option and for files that could not be checked."""

from __future__ import annotations

import json
import os
import pickle
from pathlib import Path

import pytest

import sonara
from conftest import CONFIG, SAMPLES
from test_parity import NON_UTF8, awkward_files


@pytest.fixture(scope="module")
def tree(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("typed")
    for name, data in awkward_files().items():
        (root / name).write_bytes(data)
    for sample in SAMPLES:
        (root / sample.name).write_bytes(sample.read_bytes())
    with open(os.fsencode(root) + b"/" + NON_UTF8, "wb") as file:
        file.write(SAMPLES[0].read_bytes())
    os.mkfifo(root / "pipe.wav")
    (root / "unreadable.wav").write_bytes(b"RIFF")
    (root / "noise.flac").write_bytes(b"fLaC not really")
    return root


@pytest.mark.parametrize("options", [
    {},
    {"all": True},
    {"strict": True, "segments": True},
    {"decode": True, "strict": True, "segments": True, "max_size": 200_000},
], ids=["plain", "all", "strict-segments", "decode-strict-segments-small"])
def test_typed_results_are_the_engines_records(tree: Path, options: dict) -> None:
    results = list(sonara.scan(tree, CONFIG, jobs=2, **options))
    assert len(results) >= len(SAMPLES) + 6
    kinds = set()
    for path, result in results:
        record = json.loads(result.record_text)
        assert result.to_dict() == record, path
        assert result.path == path == record["path"]
        read = sonara.Result.from_dict(record)
        assert read == result, path
        assert pickle.loads(pickle.dumps(result)) == result
        kinds.add("error" if result.error is not None else "details" if result.details else "checked")
        for name in result.fields:  # every table field is an attribute too
            assert getattr(result, name) == result.fields[name]
    assert "error" in kinds and "checked" in kinds
    if options.get("decode"):
        assert "details" in kinds
        assert any(result.fields.get("converted") is False for _, result in results)
    if options.get("strict"):
        assert all(("strict_failed" in result.fields) == (result.error is None) for _, result in results)
    else:
        assert not any("strict_failed" in result.fields for _, result in results)
