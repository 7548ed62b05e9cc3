# SPDX-License-Identifier: Apache-2.0
"""sonara check --policy end to end: refused policies are usage errors naming the rule, each
shipped preset passes and fails small recordings for the reasons docs/policies.md gives, the
strict preset says what --strict says, a policy failure counts as a failed file, the results
store never reuses a record judged under another policy, and a configuration range the library
truncates is said at the start of the run."""

from __future__ import annotations

import json
import os
import subprocess
import wave
from pathlib import Path
from typing import Any

import numpy as np
import pytest

SONARA = os.environ["SONARA"]
SOURCE = Path(os.environ["SONARA_SOURCE_DIR"])
CONFIG = SOURCE / "config" / "cv_configuration.json"
SPEECH = SOURCE / "tests" / "fixtures" / "speech_8k.wav"


def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([SONARA, *args], capture_output=True, text=True, timeout=300)


def records(*args: str) -> tuple[list[dict[str, Any]], subprocess.CompletedProcess]:
    done = run("check", "-q", "-c", str(CONFIG), "-f", "jsonl", *args)
    assert done.returncode in (0, 1), done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()], done


def policy_of(path: Path, policy: str, *extra: str) -> dict[str, Any]:
    # --all: every measure is taken even of a file that fails an early step of the library's.
    found, _ = records("--all", "--policy", policy, *extra, str(path))
    return found[0]["policy"]


def write(path: Path, channels: list[np.ndarray], rate: int = 8000) -> Path:
    with wave.open(str(path), "wb") as w:
        w.setnchannels(len(channels))
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = np.stack(channels, axis=1).reshape(-1)
        w.writeframes(np.clip(np.round(frames), -32768, 32767).astype("<i2").tobytes())
    return path


def speech() -> np.ndarray:
    with wave.open(str(SPEECH)) as w:
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(float)


def dithered(x: np.ndarray, seed: int = 7) -> np.ndarray:
    """A floor of about -80 dBFS, so that no run of exact zeros reads as a dropout."""
    return x + np.random.default_rng(seed).normal(0.0, 3.0, len(x))


def low_passed(x: np.ndarray, rate: int, edge: float) -> np.ndarray:
    spectrum = np.fft.rfft(x)
    spectrum[np.fft.rfftfreq(len(x), 1.0 / rate) > edge] = 0
    return np.fft.irfft(spectrum, len(x))


def upsampled(x: np.ndarray, rate: int, to: int) -> np.ndarray:
    n = int(round(len(x) * to / rate))
    spectrum = np.fft.rfft(x)
    out = np.zeros(n // 2 + 1, complex)
    out[:len(spectrum)] = spectrum[:len(out)]
    return np.fft.irfft(out, n) * (n / len(x))


# --- refusals ------------------------------------------------------------------------------------

REFUSED = [
    # (policy text, what the message must say)
    ({"rules": {"min_duration_ms": 0.5}}, "rule min_duration_ms: duration is limited in seconds: min_duration_seconds"),
    ({"rules": {"min_loudness": -30}}, "rule min_loudness: loudness is limited in LUFS: min_loudness_lufs"),
    ({"rules": {"max_bandwidth_khz": 4}}, "rule max_bandwidth_khz: bandwidth is limited in Hz: max_bandwidth_hz"),
    ({"rules": {"min_speech_level_db": -30}},
     "rule min_speech_level_db: speech_level is limited in dBFS: min_speech_level_dbfs"),
    ('{"rules": {"max_dropouts": 0, "max_dropouts": 1}}', "rule max_dropouts is given twice"),
    ({"rules": {"max_nonsense_hz": 3}}, "rule max_nonsense_hz: no value named nonsense_hz"),
    ({"rules": {"duration_seconds": 3}}, "rule duration_seconds: a rule's name begins with min_ or max_"),
    ({"rules": {"min_duration_seconds": "0.5"}}, "rule min_duration_seconds: the limit must be a number, not a text"),
    ({"rules": {"max_dropouts": True}}, "rule max_dropouts: the limit must be a number, not a boolean"),
    ({"rules": {"min_duration_seconds": 2, "max_duration_seconds": 1}},
     "rule min_duration_seconds: 2 is above max_duration_seconds 1"),
    ({"rules": {"min_sample_rate_hz": {"limit": 8000, "channels": "any"}}},
     "rule min_sample_rate_hz: a header value has no channels to count"),
    ({"rules": {"min_speech_seconds": {"limit": 3, "channels": "best"}}},
     'rule min_speech_seconds: channels must be "every" or "any"'),
    ({"rules": {"min_speech_seconds": {"channels": "any"}}}, 'rule min_speech_seconds: no "limit"'),
    ({"strict": {"max_clipped": 2}}, "strict: max_clipped must be a share from 0 to 1"),
    ({"allow_duplicates": "no"}, "allow_duplicates must be a boolean, not a text"),
    ({"limits": {}}, 'unknown key "limits"'),
]


@pytest.mark.parametrize("policy, message", REFUSED, ids=[m.split(":")[0] for _, m in REFUSED])
def test_a_refused_policy_is_a_usage_error_naming_the_rule(tmp_path: Path, policy: dict | str,
                                                           message: str) -> None:
    file = tmp_path / "gate.json"
    file.write_text(policy if isinstance(policy, str) else json.dumps(policy))
    done = run("check", "-c", str(CONFIG), "--policy", str(file), str(SPEECH))
    assert done.returncode == 2, done.stderr
    assert f"sonara: policy {file}: {message}" in done.stderr
    assert done.stdout == ""


def test_an_unknown_preset_and_an_unreadable_file_are_usage_errors(tmp_path: Path) -> None:
    done = run("check", "-c", str(CONFIG), "--policy", "podcasts", str(SPEECH))
    assert done.returncode == 2
    assert "no policy preset named podcasts (presets: prompts, enrolment, callcentre, strict" in done.stderr
    done = run("check", "-c", str(CONFIG), "--policy", str(tmp_path / "missing.json"), str(SPEECH))
    assert done.returncode == 2
    assert "cannot be read" in done.stderr


# --- the presets on recordings made for them -----------------------------------------------------

@pytest.fixture(scope="module")
def made(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    folder = tmp_path_factory.mktemp("policy")
    x = speech()
    twice = np.concatenate([x, x])
    gap = dithered(x)
    middle = len(gap) // 2
    gap[middle:middle + 800] = 0  # 100 ms of digital zero inside the speech
    noise = np.random.default_rng(3).normal(0.0, np.sqrt(np.mean(twice[twice != 0] ** 2)) / 10 ** 0.5, len(twice))
    return {
        "speech": write(folder / "speech.wav", [dithered(x)]),
        "short": write(folder / "short.wav", [dithered(x[4000:5200])]),  # 0.15 s
        "gap": write(folder / "gap.wav", [gap]),
        "hot": write(folder / "hot.wav", [dithered(x * 1.3)]),  # peak about -0.6 dBFS, none clipped
        "clipped": write(folder / "clipped.wav", [dithered(x * 4)]),
        "twice": write(folder / "twice.wav", [dithered(twice)]),  # about 4 s of speech
        "noisy": write(folder / "noisy.wav", [twice + noise]),  # 10 dB under the speech
        "narrow": write(folder / "narrow.wav", [dithered(upsampled(low_passed(twice, 8000, 2500), 8000, 16000))],
                        16000),
        "stereo": write(folder / "stereo.wav", [dithered(x, 1), dithered(np.roll(x, 1000), 2)]),
        "stereo_16k": write(folder / "stereo_16k.wav",
                            [dithered(upsampled(x, 8000, 16000), 1), dithered(upsampled(x, 8000, 16000), 2)], 16000),
        "one_sided": write(folder / "one_sided.wav", [dithered(twice, 1), dithered(np.zeros_like(twice), 2)]),
        "dead": write(folder / "dead.wav", [dithered(twice, 1), np.zeros_like(twice)]),
    }


PRESET_CASES = [
    # (preset, recording, the reasons expected: each must appear, and no other)
    ("prompts", "speech", []),
    ("prompts", "short", ["duration_seconds 0.15 < min 0.2"]),
    ("prompts", "gap", ["channel 1: dropouts 1 > max 0"]),
    ("prompts", "hot", ["channel 1: true_peak_dbtp -0.5"]),
    ("prompts", "clipped", ["channel 1: clipped_samples", "channel 1: true_peak_dbtp"]),
    ("enrolment", "twice", []),
    ("enrolment", "speech", ["speech_seconds 2.01 < min 3 in every channel"]),
    ("enrolment", "noisy", ["channel 1: snr_estimate_db 9."]),
    ("enrolment", "narrow", ["channel 1: bandwidth_hz"]),
    # The speech in one channel is enough; the silent one has no noise floor above its speech.
    ("enrolment", "one_sided", ["channel 2: snr_estimate_db"]),
    ("callcentre", "stereo", []),
    ("callcentre", "speech", ["channels 1 < min 2"]),
    ("callcentre", "stereo_16k", ["sample_rate_hz 16000 > max 8000"]),
    # A dead leg: strict's quiet channel, whose signal-to-noise the library can't give.
    ("callcentre", "one_sided", ["not finite: signal_noise", "channel 2: peak -6"]),
]


@pytest.mark.parametrize("preset, name, expected", PRESET_CASES, ids=[f"{p}-{n}" for p, n, _ in PRESET_CASES])
def test_each_preset_passes_and_fails_for_its_documented_reasons(made: dict[str, Path], preset: str, name: str,
                                                                  expected: list[str]) -> None:
    verdict = policy_of(made[name], preset)
    assert verdict["name"] == preset
    assert verdict["passed"] is (not expected), verdict
    assert len(verdict["reasons"]) == len(expected), verdict
    for reason, start in zip(verdict["reasons"], expected):
        assert reason.startswith(start), verdict


def test_a_rule_may_ask_for_every_channel_or_the_best_one(made: dict[str, Path], tmp_path: Path) -> None:
    every = tmp_path / "every.json"
    every.write_text(json.dumps({"rules": {"min_speech_seconds": 3}}))
    best = tmp_path / "best.json"
    best.write_text(json.dumps({"rules": {"min_speech_seconds": {"limit": 3, "channels": "any"}}}))
    assert policy_of(made["one_sided"], str(every)) == {
        "name": "every", "passed": False, "reasons": ["channel 2: speech_seconds 0 < min 3"]}
    assert policy_of(made["one_sided"], str(best)) == {"name": "best", "passed": True, "reasons": []}


def test_a_value_not_measured_fails_its_rule(made: dict[str, Path], tmp_path: Path) -> None:
    # A channel of digital zero has no peak: however low the limit, it must not pass unseen.
    gate = tmp_path / "gate.json"
    gate.write_text(json.dumps({"rules": {"min_peak_dbfs": -200}}))
    found, _ = records("--policy", str(gate), str(made["dead"]))
    assert found[0]["details"]["channels"][1]["peak_dbfs"] is None
    assert found[0]["policy"] == {"name": "gate", "passed": False,
                                  "reasons": ["channel 2: peak_dbfs not measured (min -200)"]}


def test_a_policy_failure_fails_the_file_and_the_summary_counts_it(made: dict[str, Path], tmp_path: Path) -> None:
    summary = tmp_path / "summary.json"
    # hot.wav passes the library's check but not the prompts' true peak; speech.wav passes both.
    found, done = records("--policy", "prompts", "--summary-json", str(summary), str(made["hot"]), str(made["speech"]))
    assert [r["result"] for r in found] == [True, True]
    assert [r["policy"]["passed"] for r in found] == [False, True]
    assert done.returncode == 1
    figures = json.loads(summary.read_text())
    assert (figures["failed"], figures["passed"], figures["policy_failed"]) == (1, 1, 1)
    text = run("check", "-c", str(CONFIG), "--policy", "prompts", str(made["hot"]))
    assert "; policy prompts FAILED: channel 1: true_peak_dbtp" in text.stdout
    assert "1 failed the policy" in text.stderr
    csv = run("check", "-q", "-c", str(CONFIG), "-f", "csv", "--policy", "prompts", str(made["hot"]))
    header, row = csv.stdout.splitlines()
    columns = dict(zip(header.split(","), row.split(",")))
    assert columns["policy_name"] == "prompts" and columns["policy_passed"] == "false"


def test_a_file_that_could_not_be_checked_gets_no_policy(tmp_path: Path) -> None:
    done = run("check", "-q", "-c", str(CONFIG), "-f", "jsonl", "--policy", "prompts", str(tmp_path / "absent.wav"))
    assert done.returncode == 3
    record = json.loads(done.stdout)
    assert "error" in record and "policy" not in record


def test_the_strict_preset_says_what_strict_says_and_strict_runs_are_unchanged() -> None:
    samples = str(SOURCE / "samples")
    strict, strict_run = records("--strict", samples)
    both, _ = records("--strict", "--policy", "strict", samples)
    assert any(s["strict"]["failed"] for s in strict) and any(not s["strict"]["failed"] for s in strict)
    for s, b in zip(strict, both):
        assert "policy" not in s
        assert b["policy"]["reasons"] == s["strict"]["reasons"]
        assert b["policy"]["passed"] is (not s["strict"]["failed"])
        # A policy beside --strict leaves the strict record as it was.
        assert {k: v for k, v in b.items() if k != "policy"} == s
    assert strict_run.returncode == 1


# --- the results store ---------------------------------------------------------------------------

def test_the_store_reuses_a_record_only_under_the_same_policy(made: dict[str, Path], tmp_path: Path) -> None:
    store, summary = tmp_path / "s.db", tmp_path / "summary.json"

    def stored_run(*extra: str) -> tuple[dict[str, Any], int, int]:
        found, done = records("--store", str(store), "--summary-json", str(summary), *extra, str(made["hot"]))
        return found[0], json.loads(summary.read_text())["reused"], done.returncode

    first, reused, status = stored_run("--policy", "prompts")
    assert (first["policy"]["passed"], reused, status) == (False, 0, 1)
    again, reused, status = stored_run("--policy", "prompts")
    # Reused, and still counted as the policy judged it.
    assert (again, reused, status) == (first, 1, 1)
    loose = tmp_path / "loose.json"
    loose.write_text(json.dumps({"name": "prompts", "rules": {"max_true_peak_dbtp": 0}}))
    other, reused, status = stored_run("--policy", str(loose))
    assert (other["policy"]["passed"], reused, status) == (True, 0, 0)
    none, reused, _ = stored_run()
    assert reused == 0 and "policy" not in none


# --- the configuration's truncated ranges --------------------------------------------------------

def test_a_range_the_library_truncates_is_said_at_the_start(tmp_path: Path) -> None:
    text = json.loads(CONFIG.read_text())
    text["duration"] = {"min": 0.5, "max": 600}
    config = tmp_path / "cv.json"
    config.write_text(json.dumps(text))
    done = run("check", "-q", "-c", str(config), str(SPEECH))
    assert done.stderr.splitlines() == [
        "sonara: configuration: duration.min is written 0.5 but the library reads 0 (its ranges take whole "
        "numbers); for a limit in real units use the policy rule min_duration_seconds"]
    assert run("check", "-q", "-c", str(CONFIG), str(SPEECH)).stderr == ""


def test_the_truncated_range_stays_as_the_library_reads_it_and_the_rule_takes_real_values(
        made: dict[str, Path], tmp_path: Path) -> None:
    text = json.loads(CONFIG.read_text())
    text["duration"] = {"min": 0.5, "max": 600}
    config = tmp_path / "cv.json"
    config.write_text(json.dumps(text))
    done = run("check", "-q", "-c", str(config), "-f", "jsonl", "--all", "--policy",
               '{"rules": {"min_duration_seconds": 0.5}}', str(made["short"]))
    record = json.loads(done.stdout)
    duration = next(slot for slot in record["slots"] if slot["name"] == "duration")
    assert duration["state"] == "passed"  # 0.15 s against the minimum the library reads, 0
    assert record["policy"]["reasons"] == ["duration_seconds 0.15 < min 0.5"]


def test_without_all_a_file_stopped_early_reads_the_detector_measures_null(made: dict[str, Path]) -> None:
    # The library stops at its duration minimum (2 s) before the detector: the dropouts are not
    # measured, and the prompts' rule on them fails rather than passes.
    found, _ = records("--policy", "prompts", str(made["short"]))
    assert found[0]["state_name"] == "STATE_DURATION_FAILED"
    assert found[0]["policy"]["reasons"] == ["duration_seconds 0.15 < min 0.2", "channel 1: dropouts not measured (max 0)"]
