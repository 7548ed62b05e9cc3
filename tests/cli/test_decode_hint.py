# SPDX-License-Identifier: Apache-2.0
"""Without --decode, a file the library refuses that decoding would take gets a hint in its
record; a WAV the library reads, or bytes that are nothing decodable, get none."""
from __future__ import annotations

import json
import os
import struct
import subprocess
from pathlib import Path
from typing import Optional

import pytest

SONARA = os.environ.get("SONARA", "sonara")
CONFIG = str(Path(SONARA).resolve().parent)


def wav(format_code: int, bits: int, payload: bytes, rate: int = 16000) -> bytes:
    block = bits // 8
    fmt = struct.pack("<HHIIHH", format_code, 1, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(payload)) + payload
    return b"RIFF" + struct.pack("<I", len(body)) + body


def hint_of(path: Path, *options: str) -> Optional[str]:
    out = subprocess.run([SONARA, "check", "--all", "-q", "-f", "jsonl", "-c", CONFIG, *options, str(path)],
                         capture_output=True, text=True, check=False)
    return json.loads(out.stdout.splitlines()[0]).get("hint")


CASES = [
    ("flac", b"fLaC\x00\x00\x00\x22" + bytes(64), "FLAC: use --decode"),
    ("ogg", b"OggS\x00\x02" + bytes(64), "Ogg: use --decode"),
    ("mp3 with a tag", b"ID3\x04\x00\x00" + bytes(64), "MP3: use --decode"),
    ("mp3 frame", b"\xff\xfb\x90\x64" + bytes(64), "MP3: use --decode"),
    ("float wav", wav(3, 32, bytes(32000 * 4)), "a WAV that is not integer PCM: use --decode"),
    ("a-law wav", wav(6, 8, bytes(32000)), "a WAV that is not integer PCM: use --decode"),
    ("text", b"just some text, not audio" * 4, None),
    ("pcm wav", wav(1, 16, bytes(32000 * 2)), None),
]


@pytest.mark.parametrize("name, content, hint", [pytest.param(*case, id=case[0]) for case in CASES])
def test_hint_names_what_decoding_would_take(tmp_path: Path, name: str, content: bytes, hint: Optional[str]) -> None:
    path = tmp_path / "file.wav"
    path.write_bytes(content)
    assert hint_of(path) == hint, name
    text = subprocess.run([SONARA, "check", "--all", "-q", "-c", CONFIG, str(path)],
                          capture_output=True, text=True, check=False).stdout
    assert (f"; hint: {hint}" in text) == (hint is not None), text
    # Decoding takes them: no hint then.
    assert hint_of(path, "--decode") is None, name
