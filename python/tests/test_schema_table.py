# SPDX-License-Identifier: Apache-2.0
"""The results schema's table is the one source of the Python side: a field added to a scratch
copy of the table, with the Python module regenerated from it and nothing else edited, reaches
Result (from_dict, to_dict, attributes), the DataFrame's columns and the report's rows and
columns. (The engine's side has its own proof in tests/archive/record_fields_test.cpp.)"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
TABLE = json.loads((SOURCE / "modules" / "archive" / "vocabulary.json").read_text(encoding="utf-8"))

PROBE = r'''
import dataclasses, json, sys
import sonara
assert sonara.__file__.startswith(sys.argv[2]), sonara.__file__
from sonara import _report_table
from sonara._frame import columns
from sonara._result import DETAIL_NAMES

record = json.loads(sys.argv[1])
result = sonara.Result.from_dict(record)
assert result.fields["loudness_integrated"] == -23.5 == result.loudness_integrated
assert result.details.channels[0].crest_db == 11.25
# Written back by the table alone, without the record it was read from.
assert dataclasses.replace(result, record=None, from_engine=True).to_dict() == record
# A record without the field leaves it out, and the attribute is None.
plain = dict(record)
del plain["loudness"]
assert sonara.Result.from_dict(plain).loudness_integrated is None
bad = dict(record, loudness={"integrated": "loud"})
try:
    sonara.Result.from_dict(bad)
    raise AssertionError("a text where the table says real was taken")
except sonara.RecordError as error:
    assert error.field == "loudness.integrated", error.field

frame = sonara.to_dataframe([record])
assert "loudness_lufs" in columns() and "loudness_lufs" in frame.columns
assert list(frame.columns).index("loudness_lufs") == list(frame.columns).index("config_hash") + 1 + 9 * 2 + 1 + len(DETAIL_NAMES) * 3
assert frame["loudness_lufs"].dtype == float and frame["loudness_lufs"][0] == -23.5
assert {"ch1_crest_db", "ch2_crest_db", "worst_crest_db"} <= set(frame.columns)
assert frame["ch1_crest_db"][0] == 11.25

row = _report_table.row_from_record(record)
assert "loudness_integrated" in _report_table.columns()
assert row.record_fields()["loudness_integrated"] == -23.5
assert row.details[0]["crest_db"] == 11.25
(again,) = _report_table.rows_from_frame(frame)
assert again.record_fields()["loudness_integrated"] == -23.5 and again.details[0]["crest_db"] == 11.25
print("SEEN")
'''


@pytest.fixture()
def scratch_package(tmp_path: Path) -> Path:
    table = json.loads((SOURCE / "modules" / "archive" / "vocabulary.json").read_text(encoding="utf-8"))
    fields = table["record_fields"]
    at = next(index for index, field in enumerate(fields) if field["name"] == "details") + 1
    fields.insert(at, {"name": "loudness_integrated", "type": "real", "unit": "LUFS", "json": "loudness.integrated",
                       "csv": "loudness_lufs", "csv_when": None, "on_error": False,
                       "meaning": "a throwaway field of this test"})
    table["detail_fields"].append({"name": "crest_db", "type": "real", "unit": "dB", "worst": "max",
                                   "meaning": "a throwaway evidence field of this test"})
    scratch = tmp_path / "vocabulary.json"
    scratch.write_text(json.dumps(table), encoding="utf-8")
    package = tmp_path / "python" / "sonara"
    shutil.copytree(SOURCE / "python" / "sonara", package,
                    ignore=shutil.ignore_patterns("__pycache__", "_install.py"))
    subprocess.run([sys.executable, str(SOURCE / "modules" / "archive" / "generate_vocabulary.py"), str(scratch),
                    "--python", str(package / "_vocabulary.py")], check=True)
    assert "loudness_integrated" in (package / "_vocabulary.py").read_text()
    return package.parent


def test_a_field_added_to_the_table_reaches_every_python_reader(scratch_package: Path) -> None:
    record = {"schema": 2, "path": "/a/take.wav", "result": True, "state": 0, "state_name": "STATE_OK",
              "config_version": "1", "config_hash": "ab" * 32,
              "slots": [{"name": "duration", "enabled": True, "state": "passed", "value": 3.5, "unit": "s"}],
              # Every evidence field, as the engine writes them: the measures null, as without --evidence.
              "details": {"channels": [{**{field["name"]: None for field in TABLE["detail_fields"]},
                                        "peak_dbfs": -3.0, "rms_dbfs": -20.0, "dc_offset": 0.0,
                                        "clipped_samples": 0, "speech_seconds": 2.0, "crest_db": 11.25}]},
              "loudness": {"integrated": -23.5}}
    env = {**os.environ, "PYTHONPATH": str(scratch_package), "PYTHONDONTWRITEBYTECODE": "1"}
    run = subprocess.run([sys.executable, "-c", PROBE, json.dumps(record), str(scratch_package)], capture_output=True, text=True,
                         env=env, timeout=120, cwd=scratch_package)
    assert run.returncode == 0 and run.stdout.strip() == "SEEN", run.stdout + run.stderr
