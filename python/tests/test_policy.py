# SPDX-License-Identifier: Apache-2.0
"""policy= in the Python front ends: the engine's verdict in each result, a refused policy as
UsageError naming the rule (never taken for a refused configuration), a mapping as the policy
itself, and the canonical text the Dask workers get in place of a file they may not see."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

import sonara
from conftest import CONFIG, SOURCE

SAMPLES = SOURCE / "samples"

REFUSED = [
    ({"rules": {"min_duration_ms": 0.5}}, "rule min_duration_ms: duration is limited in seconds: min_duration_seconds"),
    ({"rules": {"min_snr_estimate_db": [20]}}, "rule min_snr_estimate_db: the limit must be a number, not a list"),
    ({"rules": {"min_channels": 3, "max_channels": 2}}, "rule min_channels: 3 is above max_channels 2"),
    ({"rules": {"min_colour_hz": 1}}, "rule min_colour_hz: no value named colour_hz"),
]


@pytest.mark.parametrize("policy, message", REFUSED, ids=[m.split(":")[0] for _, m in REFUSED])
def test_a_refused_policy_raises_usage_error_naming_the_rule(tmp_path: Path, policy: dict, message: str) -> None:
    file = tmp_path / "gate.json"
    file.write_text(json.dumps(policy))
    data = (SAMPLES / "clean_8000_stereo.wav").read_bytes()
    with pytest.raises(sonara.UsageError, match=f"^policy {file}: {message}"):
        sonara.check_bytes(data, CONFIG, policy=file)
    with pytest.raises(sonara.UsageError, match=f"^policy text: {message}"):
        list(sonara.scan([SAMPLES], CONFIG, policy=policy))
    with pytest.raises(sonara.UsageError, match="no policy preset named podcasts"):
        sonara.check_bytes(data, CONFIG, policy="podcasts")


def test_scan_and_check_bytes_carry_the_policys_verdict() -> None:
    sample = SAMPLES / "clean_8000_stereo.wav"
    scanned = sonara.scan([SAMPLES / "clean_16000_mono.wav", sample], CONFIG, policy="callcentre")
    results = dict(scanned)
    assert scanned.exit_status == 1
    mono = results[str(SAMPLES / "clean_16000_mono.wav")]
    assert mono.result is True
    assert (mono.fields["policy_name"], mono.fields["policy_passed"]) == ("callcentre", False)
    assert mono.policy == sonara.PolicyVerdict("callcentre", False,
                                               ("sample_rate_hz 16000 > max 8000", "channels 1 < min 2"))
    stereo = sonara.check_bytes(sample.read_bytes(), CONFIG, policy={"name": "gate", "rules": {"min_channels": 2}})
    assert (stereo.fields["policy_name"], stereo.fields["policy_passed"]) == ("gate", True)
    assert sonara.check_bytes(sample.read_bytes(), CONFIG).policy is None


def test_the_dask_workers_get_the_policys_canonical_text(tmp_path: Path) -> None:
    from sonara.distributed import ArchiveRun

    file = tmp_path / "gate.json"
    file.write_text(json.dumps({"rules": {"min_speech_seconds": {"limit": 3, "channels": "any"}}}))
    run = ArchiveRun([SAMPLES], CONFIG, policy=file)
    text = run.settings["policy"]
    assert json.loads(text) == {"name": "gate", "strict": False, "allow_duplicates": True,
                                "rules": {"min_speech_seconds": {"limit": 3.0, "channels": "any"}}}
    # The text judges as the file does, wherever it is read.
    data = (SAMPLES / "clean_8000_stereo.wav").read_bytes()
    by_file = sonara.check_bytes(data, CONFIG, policy=file)
    by_text = sonara.check_bytes(data, CONFIG, policy=text)
    assert by_file.fields["policy_reasons"] == by_text.fields["policy_reasons"]
    assert by_file.fields["policy_passed"] is False
    with pytest.raises(sonara.UsageError, match="no policy preset named podcasts"):
        ArchiveRun([SAMPLES], CONFIG, policy="podcasts")


def test_the_dask_command_refuses_a_policy_as_a_usage_error(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("distributed")
    from sonara.distributed import main

    file = tmp_path / "gate.json"
    file.write_text(json.dumps({"rules": {"max_loudness_db": -20}}))
    assert main(["--config", str(CONFIG), "--policy", str(file), str(SAMPLES)]) == 2
    assert f"policy {file}: rule max_loudness_db: loudness is limited in LUFS: max_loudness_lufs" in capsys.readouterr().err
