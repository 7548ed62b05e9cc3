# SPDX-License-Identifier: Apache-2.0
"""sonara check --duplicates over an archive the test builds from distinct real speech
recordings (Debian's codec2-examples): each original beside copies that are byte-identical,
re-wrapped with extra chunks, FLAC round-tripped, turned down 6 dB, resampled to 16 kHz, MP3 and
Ogg Vorbis, trimmed by 200 ms at the start, and with noise 30 dB under the speech. Every copy
must land in its original's group (the ones with the same samples as "exact"), no two originals
together; a file too short for a fingerprint has it null and is matched only exactly; a second
run with --store finds copies of files only the first run checked."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import struct
import subprocess
import wave
from pathlib import Path

import numpy as np
import pytest

SONARA = os.environ["SONARA"]
ENCODE = os.environ.get("SONARA_ENCODE")
SOURCE = Path(os.environ["SONARA_SOURCE_DIR"])
CONFIG = SOURCE / "config" / "cv_configuration.json"
CODEC2 = Path("/usr/share/codec2/raw")
# Distinct speakers and texts, 5 to 14 s each (hts1a/hts2a, ve9qrp are cuts of these: left out).
ORIGINALS = ["cq_ref", "g3plx", "hts1", "hts2", "kristoff", "ve9qrp_10s", "vk5qi", "speech_orig_16k"]
SHORT = "big_dog"  # 2.5 s: under the fingerprint's minimum

needs = pytest.mark.skipif(
    not (CODEC2 / "hts1.raw").exists() or shutil.which("sox") is None or ENCODE is None,
    reason="needs codec2-examples, sox and the encoder fixture")


def sox(*args: object) -> None:
    subprocess.run(["sox", *map(str, args)], check=True, capture_output=True, timeout=60)


def original(name: str, target: Path) -> Path:
    if name == "speech_orig_16k":
        # At 8 kHz like the others, so that the copy resampled to 16 kHz has other samples.
        sox(CODEC2 / "speech_orig_16k.wav", "-r", 8000, target)
    else:
        sox("-t", "raw", "-r", 8000, "-e", "signed", "-b", 16, "-c", 1, CODEC2 / f"{name}.raw", target)
    return target


def rewrapped(source: Path, target: Path) -> None:
    """The same samples behind a LIST chunk and an odd-sized private chunk (with its pad byte)."""
    data = source.read_bytes()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    chunks, at = [], 12
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        chunks.append((tag, data[at + 8:at + 8 + size]))
        at += 8 + size + (size & 1)
    extra = [(b"LIST", b"INFOICMT\x06\x00\x00\x00copy!\x00"), (b"priv", b"abc")]
    body = b"WAVE"
    for tag, payload in chunks[:1] + extra + chunks[1:]:
        body += tag + struct.pack("<I", len(payload)) + payload + (b"\x00" if len(payload) & 1 else b"")
    target.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def noisy(source: Path, target: Path, snr_db: float = 30.0) -> None:
    with wave.open(str(source)) as w:
        params = w.getparams()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)
    power = np.mean(x ** 2)
    noise = np.random.default_rng(30).normal(0.0, np.sqrt(power / 10 ** (snr_db / 10)), x.size)
    y = np.clip(np.round(x + noise), -32768, 32767).astype("<i2")
    with wave.open(str(target), "wb") as w:
        w.setparams(params)
        w.writeframes(y.tobytes())


# Each copy: its file name and whether its decoded samples equal the original's.
COPIES = {
    "copy.wav": True, "rewrapped.wav": True, "round_trip.flac": True,
    "gain_minus_6.wav": False, "resampled_16k.wav": False, "encoded.mp3": False, "encoded.ogg": False,
    "trimmed_200ms.wav": False, "noise_30db.wav": False,
}


def make_copies(first: Path, folder: Path) -> None:
    shutil.copyfile(first, folder / "copy.wav")
    rewrapped(first, folder / "rewrapped.wav")
    subprocess.run([ENCODE, "flac16", first, folder / "round_trip.flac"], check=True, timeout=60)
    sox(first, folder / "gain_minus_6.wav", "gain", "-6")
    sox(first, "-r", 16000, folder / "resampled_16k.wav")
    subprocess.run([ENCODE, "mp3", first, folder / "encoded.mp3"], check=True, timeout=60)
    subprocess.run([ENCODE, "vorbis", first, folder / "encoded.ogg"], check=True, timeout=60)
    sox(first, folder / "trimmed_200ms.wav", "trim", 0.2)
    noisy(first, folder / "noise_30db.wav")


@pytest.fixture(scope="module")
def archive(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("duplicates")
    for name in ORIGINALS + [SHORT]:
        folder = root / name
        folder.mkdir()
        # "a_" sorts the original first in its folder: its path names the group.
        make_copies(original(name, folder / "a_original.wav"), folder)
    return root


def check(*args: object) -> tuple[int, list[dict], str]:
    done = subprocess.run([SONARA, "check", "-q", "-c", CONFIG, "-f", "jsonl", "--decode", *map(str, args)],
                          capture_output=True, text=True, timeout=600)
    return done.returncode, [json.loads(line) for line in done.stdout.splitlines()], done.stderr


@needs
def test_every_copy_is_grouped_with_its_original_and_no_two_originals_together(archive: Path, tmp_path: Path) -> None:
    summary = tmp_path / "summary.json"
    status, records, stderr = check("--duplicates", "--summary-json", summary, archive)
    assert status in (0, 1), stderr
    by_path = {Path(r["path"]).relative_to(archive).as_posix(): r for r in records}
    assert len(by_path) == (len(ORIGINALS) + 1) * (len(COPIES) + 1)
    missed = []
    for name in ORIGINALS:
        group = f"{archive}/{name}/a_original.wav"
        first = by_path[f"{name}/a_original.wav"]
        assert first["duplicate"] == {"group": group, "kind": "exact", "score": 1.0}
        assert first["fingerprint"] is not None
        # The hash of the 16-bit little-endian samples as Python's wave module reads them.
        with wave.open(str(archive / name / "a_original.wav")) as w:
            assert first["audio_sha256"] == hashlib.sha256(w.readframes(w.getnframes())).hexdigest()
        for copy, same_samples in COPIES.items():
            record = by_path[f"{name}/{copy}"]
            duplicate = record.get("duplicate")
            if duplicate is None or duplicate["group"] != group:
                missed.append(f"{name}/{copy}: {duplicate}")
                continue
            assert (record["audio_sha256"] == first["audio_sha256"]) == same_samples, copy
            assert duplicate["kind"] == ("exact" if same_samples else "acoustic"), (name, copy, duplicate)
            if same_samples:
                assert duplicate["score"] == 1.0, (name, copy, duplicate)
            else:
                assert 0.85 <= duplicate["score"] <= 1.0, (name, copy, duplicate)
    assert not missed, missed
    # Groups never mix recordings: each group's members come from one folder.
    folders: dict[str, set[str]] = {}
    for path, record in by_path.items():
        if "duplicate" in record:
            folders.setdefault(record["duplicate"]["group"], set()).add(path.split("/")[0])
    assert all(len(names) == 1 for names in folders.values()), folders
    # The short recording: no fingerprint, so only its same-sample copies are found.
    short = {copy: by_path[f"{SHORT}/{copy}"] for copy in ["a_original.wav", *COPIES]}
    assert all(record["fingerprint"] is None for record in short.values())
    grouped = {copy for copy, record in short.items() if "duplicate" in record}
    assert grouped == {"a_original.wav", *(copy for copy, same in COPIES.items() if same)}
    # The summary counts the groups and the files in them.
    figures = json.loads(summary.read_text())
    assert figures["duplicate_groups"] == len(ORIGINALS) + 1
    assert figures["duplicate_files"] == len(ORIGINALS) * (len(COPIES) + 1) + len(grouped)


@needs
def test_identities_and_groups_only_when_asked(archive: Path) -> None:
    status, records, stderr = check(archive / "hts1")
    assert status in (0, 1), stderr
    assert all("audio_sha256" not in r and "fingerprint" not in r and "duplicate" not in r for r in records)
    # The text summary names the groups.
    done = subprocess.run([SONARA, "check", "-c", CONFIG, "--decode", "--duplicates", archive / "hts1"],
                          capture_output=True, text=True, timeout=300)
    assert f"{len(COPIES) + 1} files in 1 group of duplicates" in done.stderr, done.stderr
    # And each text line its group.
    lines = {line.split(": ", 1)[0]: line for line in done.stdout.splitlines()}
    group = archive / "hts1" / "a_original.wav"
    assert lines[str(archive / "hts1" / "copy.wav")].endswith(f"; duplicate exact, group {group}")
    assert "; duplicate acoustic 0.9" in lines[str(archive / "hts1" / "encoded.mp3")]


@needs
def test_a_second_run_with_the_store_matches_files_only_the_first_run_checked(archive: Path, tmp_path: Path) -> None:
    store = tmp_path / "results.sqlite"
    first = tmp_path / "a_first"
    later = tmp_path / "b_later"
    for folder in (first, later):
        folder.mkdir()
    for name in ORIGINALS[:3]:
        shutil.copyfile(archive / name / "a_original.wav", first / f"{name}.wav")
        shutil.copyfile(archive / name / "encoded.mp3", later / f"{name}.mp3")
        shutil.copyfile(archive / name / "copy.wav", later / f"{name}_copy.wav")
    status, records, stderr = check("--duplicates", "--store", store, first)
    assert status in (0, 1), stderr
    assert all("duplicate" not in r for r in records)
    status, records, stderr = check("--duplicates", "--store", store, later)
    assert status in (0, 1), stderr
    by_name = {Path(r["path"]).name: r for r in records}
    for name in ORIGINALS[:3]:
        group = str(first / f"{name}.wav")
        assert by_name[f"{name}.mp3"]["duplicate"]["group"] == group
        assert by_name[f"{name}.mp3"]["duplicate"]["kind"] == "acoustic"
        assert by_name[f"{name}_copy.wav"]["duplicate"] == {"group": group, "kind": "exact", "score": 1.0}
    # Without the store the later folder's copies only find each other.
    status, records, _ = check("--duplicates", later)
    assert status in (0, 1)
    assert {r["duplicate"]["group"] for r in records} == {str(later / f"{n}.mp3") for n in ORIGINALS[:3]}


@needs
def test_a_policy_that_refuses_duplicates_fails_every_copy_but_the_groups_first_file(archive: Path) -> None:
    policy = '{"name": "no copies", "allow_duplicates": false}'
    status, records, stderr = check("--duplicates", "--policy", policy, archive / "hts1")
    assert status == 1, stderr
    group = str(archive / "hts1" / "a_original.wav")
    for record in records:
        assert record["duplicate"]["group"] == group
        reason = f"duplicate of group {group} ({record['duplicate']['kind']})"
        if record["path"] == group:
            assert record["policy"]["passed"] is True and reason not in record["policy"]["reasons"]
        else:
            assert record["policy"]["passed"] is False and reason in record["policy"]["reasons"], record
    # Without --duplicates no group is known, so the rule fails nothing.
    status, records, stderr = check("--policy", policy, archive / "hts1")
    assert all(record["policy"]["passed"] for record in records if "policy" in record), records
