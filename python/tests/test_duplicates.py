# SPDX-License-Identifier: Apache-2.0
"""Duplicates from the Python front ends: scan(duplicates=True) and the Dask command give the
records sonara check --duplicates gives, groups included, the Dask client grouping through the
engine over every batch (copies in different batches still meet)."""

from __future__ import annotations

import subprocess
import sys
import wave
from pathlib import Path
from typing import Iterator

import numpy as np
import pytest

import sonara
from conftest import CONFIG, SOURCE
from dask_cluster import LoopbackCluster, two_worker_cluster

CODEC2 = Path("/usr/share/codec2/raw")
pytestmark = pytest.mark.skipif(not (CODEC2 / "hts1.raw").exists(), reason="needs codec2-examples")


def write(path: Path, samples: np.ndarray, rate: int = 8000) -> None:
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.clip(np.round(samples), -32768, 32767).astype("<i2").tobytes())


@pytest.fixture(scope="module")
def archive(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """Two recordings, each with an exact copy and one turned down 6 dB, spread so that the
    copies of one sort far from their original (other batches on the cluster)."""
    root = tmp_path_factory.mktemp("duplicates")
    for name in ("hts1", "kristoff"):
        x = np.fromfile(CODEC2 / f"{name}.raw", dtype="<i2").astype(float)
        write(root / f"a_{name}.wav", x)
        write(root / f"m_{name}_copy.wav", x)
        write(root / f"z_{name}_quieter.wav", x * 10 ** (-6 / 20))
    for i in range(12):  # short fillers between them: never fingerprinted, never grouped
        write(root / f"f_{i:02}.wav", np.random.default_rng(i).normal(0, 1000, 8000))
    return root


def expected_groups(root: Path) -> dict[str, tuple[str, str]]:
    groups = {}
    for name in ("hts1", "kristoff"):
        group = str(root / f"a_{name}.wav")
        groups[f"a_{name}.wav"] = (group, "exact")
        groups[f"m_{name}_copy.wav"] = (group, "exact")
        groups[f"z_{name}_quieter.wav"] = (group, "acoustic")
    return groups


def test_scan_groups_the_copies_as_the_command_does(archive: Path) -> None:
    results = list(sonara.scan(archive, CONFIG, duplicates=True, jobs=2))
    found = {Path(path).name: (r.duplicate_group, r.duplicate_kind) for path, r in results
             if r.duplicate_group is not None}
    assert found == expected_groups(archive)
    assert all(r.audio_sha256 is not None for _, r in results)
    fillers = [r for path, r in results if Path(path).name.startswith("f_")]
    assert fillers and all(r.fingerprint is None for r in fillers)
    # Without the option none of it.
    plain = list(sonara.scan(archive, CONFIG, jobs=2))
    assert all(r.audio_sha256 is None and r.duplicate_group is None for _, r in plain)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory: pytest.TempPathFactory) -> Iterator[LoopbackCluster]:
    pytest.importorskip("distributed")
    yield from two_worker_cluster(tmp_path_factory.mktemp("cluster"), SOURCE)


def test_the_dask_command_groups_across_batches_as_scan_does(cluster: LoopbackCluster, archive: Path,
                                                             tmp_path: Path) -> None:
    out = tmp_path / "records.jsonl"
    run = subprocess.run([sys.executable, "-m", "sonara.distributed", "--scheduler", cluster.address,
                          "--config", str(CONFIG), "--batch", "2", "--duplicates", "--output", str(out),
                          str(archive)], capture_output=True, text=True, timeout=300, env=cluster.env)
    assert run.returncode in (0, 1), run.stderr
    assert "6 files in 2 groups of duplicates" in run.stderr, run.stderr
    scanned = "".join(r.record_text for _, r in sonara.scan(archive, CONFIG, duplicates=True, jobs=1))
    assert out.read_text() == scanned
