#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""How far each codec moves the judged values of clean speech prompts after decoding.

    /usr/bin/python3 bench/codec_drift.py BUILD [--keep DIR]

The prompts are made here: sentences spoken by espeak-ng in four voices, at 8000 and 16000 Hz,
over a faint white-noise floor at two levels, and the real 8000 Hz recordings of Debian's
codec2-examples. Each prompt is encoded with sox (A-law, µ-law, IMA ADPCM, GSM 6.10, Ogg
Vorbis, FLAC) and the build's cli_encode_fixture, which writes through libsndfile (Opus, MP3;
no MP3 or Opus encoder in sox here), then every file is judged by `sonara check --decode --all`
and compared with its original. Prints one Markdown row per codec: the largest difference of
each value over the prompts, how far signal-to-noise moves either way, and how many verdicts
(states) changed.
"""

from __future__ import annotations

import argparse
import json
import math
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
CONFIGURATION = SOURCE / "config" / "cv_configuration.json"
CODEC2 = Path("/usr/share/codec2/raw")
CODEC2_PROMPTS = ("hts1a.raw", "hts2a.raw", "kristoff.raw", "mmt1.raw", "big_dog.raw", "morig.raw", "forig.raw")
SENTENCES = ("Please hold the line, your call is important to us.",
             "The quick brown fox jumps over the lazy dog near the river bank.",
             "Your account balance is four hundred and twenty seven dollars.",
             "Thank you for calling. Press one for sales, two for support.")
VOICES = ("en-us", "en-gb", "en-us+f3", "en-gb+m4")
NOISE_LEVELS = (0.0001, 0.0003, 0.001)  # white-noise amplitude under the espeak-ng prompts (full scale 1)
RATES = (8000, 16000)

# Columns: the slots whose values are compared, their units, as the README's table shows them.
SLOTS = (("length", "KiB"), ("duration", "s"), ("voice_duration", "s"), ("overload", ""),
         ("telephony_border", "dB"), ("signal_noise", "dB"))


def run(*command: str) -> None:
    if command[0] == "sox":  # the same noise and dither on every run
        command = ("sox", "-R", *command[1:])
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_prompts(folder: Path) -> list[Path]:
    prompts = []
    for number, (sentence, voice) in enumerate(zip(SENTENCES, VOICES)):
        spoken = folder / f"spoken_{number}.wav"
        run("espeak-ng", "-v", voice, "-w", str(spoken), sentence)
        for rate in RATES:
            for level in NOISE_LEVELS:
                voiced = folder / f"voiced_{number}_{rate}.wav"
                run("sox", str(spoken), "-r", str(rate), "-b", "16", "-c", "1", str(voiced), "gain", "-n", "-3",
                    "pad", "0.3", "0.3")
                seconds = float(subprocess.run(["soxi", "-D", str(voiced)], check=True, capture_output=True,
                                               text=True).stdout)
                noise = folder / f"noise_{number}_{rate}.wav"
                run("sox", "-n", "-r", str(rate), "-b", "16", "-c", "1", str(noise), "synth", f"{seconds}",
                    "whitenoise", "vol", f"{level}")
                prompt = folder / f"espeak_{number}_{rate}_{level:g}.wav"
                run("sox", "-m", str(voiced), str(noise), "-b", "16", str(prompt))
                prompts.append(prompt)
    for name in CODEC2_PROMPTS:
        raw = CODEC2 / name
        if raw.exists():
            prompt = folder / f"codec2_{raw.stem}.wav"
            run("sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1", str(raw), str(prompt))
            prompts.append(prompt)
    return prompts


def encoders(build: Path) -> dict[str, tuple[str, object]]:
    """Codec name -> (file suffix, how to write it from a 16-bit WAV)."""
    fixture = build / "bin" / "cli_encode_fixture"

    def sox(*options: str) -> object:
        return lambda source, target: run("sox", str(source), *options, str(target))

    def libsndfile(kind: str) -> object:
        return lambda source, target: run(str(fixture), kind, str(source), str(target))

    return {"WAV A-law": ("alaw.wav", sox("-e", "a-law")),
            "WAV µ-law": ("ulaw.wav", sox("-e", "u-law")),
            "WAV IMA ADPCM": ("adpcm.wav", sox("-e", "ima-adpcm")),
            "WAV GSM 6.10 (8000 Hz)": ("gsm.wav", sox("-e", "gsm-full-rate")),
            "Ogg Vorbis (sox -C 3)": ("ogg", sox("-C", "3")),
            "Opus (libsndfile)": ("opus", libsndfile("opus")),
            "MP3 (libsndfile, LAME)": ("mp3", libsndfile("mp3")),
            "FLAC": ("flac", sox())}


def judged(program: Path, paths: list[Path]) -> dict[str, dict]:
    done = subprocess.run([str(program), "check", "-q", "--decode", "--all", "-f", "jsonl", "-c", str(CONFIGURATION),
                           *map(str, paths)], capture_output=True, text=True, check=False)
    records = {record["path"]: record for record in map(json.loads, done.stdout.splitlines())}
    missing = [str(path) for path in paths if str(path) not in records]
    if missing:
        raise SystemExit(f"no records for {missing}: {done.stderr}")
    return records


def values(record: dict) -> dict[str, float | None]:
    if "error" in record:
        raise SystemExit(f"{record['path']}: {record['error']}")
    return {slot["name"]: slot["value"] for slot in record["slots"]}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=Path)
    parser.add_argument("--keep", type=Path, help="write the prompts and their encodings here and keep them")
    options = parser.parse_args()
    program = options.build / "bin" / "sonara"
    for tool in ("espeak-ng", "sox", "soxi"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed (Debian: espeak-ng, sox)")
    with tempfile.TemporaryDirectory(prefix="codec-drift-") as scratch:
        folder = options.keep or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        prompts = make_prompts(folder)
        originals = judged(program, prompts)
        snr = [values(originals[str(p)])["signal_noise"] for p in prompts]
        finite = [v for v in snr if v is not None and math.isfinite(v)]
        print(f"{len(prompts)} prompts ({sum('espeak' in p.name for p in prompts)} espeak-ng, "
              f"{sum('codec2' in p.name for p in prompts)} codec2-examples), signal-to-noise "
              f"{min(finite):.1f}–{max(finite):.1f} dB, states "
              f"{sorted({originals[str(p)]['state_name'] for p in prompts})}")
        print("| encoding | files | states changed | " + " | ".join(
            f"{name.replace('_', ' ')}{' ' + unit if unit else ''}" for name, unit in SLOTS) +
              " | signal noise change dB: lowest, median, highest |")
        print("|---|---:|---:|" + "---:|" * (len(SLOTS) + 1))
        for codec, (suffix, encode) in encoders(options.build).items():
            chosen = [p for p in prompts if "GSM" not in codec or "_16000_" not in p.name]
            encoded = []
            for prompt in chosen:
                target = folder / f"{prompt.stem}.{suffix}"
                encode(prompt, target)  # type: ignore[operator]
                encoded.append(target)
            records = judged(program, encoded)
            worst = {name: 0.0 for name, _ in SLOTS}
            moves: list[float] = []
            changed = 0
            for prompt, target in zip(chosen, encoded):
                before, after = originals[str(prompt)], records[str(target)]
                changed += before["state"] != after["state"]
                old, new = values(before), values(after)
                for name, _ in SLOTS:
                    if old.get(name) is not None and new.get(name) is not None:
                        worst[name] = max(worst[name], abs(new[name] - old[name]))
                if old.get("signal_noise") is not None and new.get("signal_noise") is not None:
                    moves.append(new["signal_noise"] - old["signal_noise"])
            moves.sort()
            spread = (f"{moves[0]:+.1f}, {moves[len(moves) // 2]:+.1f}, {moves[-1]:+.1f}" if moves else "–")
            print(f"| {codec} | {len(chosen)} | {changed} | " +
                  " | ".join(f"{worst[name]:.3g}" for name, _ in SLOTS) + f" | {spread} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
