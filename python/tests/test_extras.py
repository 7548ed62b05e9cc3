# SPDX-License-Identifier: Apache-2.0
"""The optional parts without their extras: a one-line answer naming the extra, never a traceback.

Each case runs in a fresh interpreter in which the named packages can't be imported (an import
hook refuses them), as in a virtualenv that has the package and nothing else.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import CONFIG, SAMPLES, SOURCE

BLOCKER = """
import sys
blocked = set(sys.argv.pop(1).split(","))
class Blocker:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in blocked:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None
sys.meta_path.insert(0, Blocker())
"""


def run_without(blocked: str, code: str, *args: str) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(SOURCE / "python"), env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", BLOCKER + code, blocked, *args], capture_output=True,
                          text=True, timeout=120, env=env)


def as_module(name: str) -> str:
    return f"import runpy\nsys.argv[0] = {name!r}\nrunpy.run_module({name!r}, run_name='__main__')"


@pytest.fixture(scope="module")
def results(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("extras") / "results.jsonl"
    record = {"schema": 2, "path": str(SAMPLES[0]), "error": "No such file or directory"}
    path.write_text(json.dumps(record) + "\n")
    return path


@pytest.mark.parametrize("blocked, command, extra, package", [
    ("plotly", ["sonara.report", "{results}", "-o", "{out}"], "report", "python3-plotly"),
    ("numpy", ["sonara.report", "{results}", "-o", "{out}"], "report", "python3-numpy"),
    ("matplotlib", ["sonara.report", "{results}", "-o", "{out}", "--png", "{png}"], "report",
     "python3-matplotlib"),
    ("distributed,dask", ["sonara.distributed", "--config", str(CONFIG), str(SAMPLES[0])],
     "distributed", "python3-distributed"),
])
def test_a_command_without_its_extra_says_which_to_install(
        blocked: str, command: list[str], extra: str, package: str, results: Path, tmp_path: Path) -> None:
    names = {"results": str(results), "out": str(tmp_path / "report.html"), "png": str(tmp_path / "png")}
    module, *args = [part.format(**names) for part in command]
    done = run_without(blocked, as_module(module), *args)
    assert done.returncode == 2, done.stderr
    assert "Traceback" not in done.stderr and len(done.stderr.splitlines()) == 1, done.stderr
    assert f"install {package}, or pip install 'sonara[{extra}]'" in done.stderr, done.stderr
    assert not (tmp_path / "report.html").exists()


def test_the_core_package_works_without_extras_and_its_optional_calls_name_theirs() -> None:
    code = """
import sonara
assert "pandas" not in sys.modules
try:
    sonara.to_dataframe([])
except sonara.MissingExtraError as error:
    assert isinstance(error, ImportError)
    print(error)
"""
    code += """
import sonara.distributed
try:
    list(sonara.distributed.iter_records(sys.argv[1], sys.argv[2]))
except sonara.MissingExtraError as error:
    print(error)
"""
    done = run_without("pandas,plotly,numpy,matplotlib,dask,distributed", code, str(SAMPLES[0]), str(CONFIG))
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("sonara.to_dataframe needs pandas: install python3-pandas, "
                           "or pip install 'sonara[dataframe]'\n"
                           "sonara.distributed needs distributed: install python3-distributed, "
                           "or pip install 'sonara[distributed]'\n")
