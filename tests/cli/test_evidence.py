# SPDX-License-Identifier: Apache-2.0
"""The per-channel evidence beside the described values, held to independent computations in
numpy on signals with known answers: BS.1770 loudness and true peak written out here, speech
mixed with noise at known ratios, gaps and silences inserted at known places."""
from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import subprocess
import wave
from pathlib import Path
from typing import Any

import numpy as np
import pytest

SONARA = os.environ.get("SONARA", "sonara")
CONFIG = str(Path(SONARA).resolve().parent)
# Real speech from Debian's codec2-examples: 16 kHz, about 10.8 s, and an 8 kHz phrase.
SPEECH_16K = Path("/usr/share/codec2/raw/speech_orig_16k.wav")
SPEECH_8K = Path("/usr/share/codec2/wav/hts1a.wav")

needs_speech = pytest.mark.skipif(not SPEECH_16K.exists() or not SPEECH_8K.exists(),
                                  reason="codec2-examples is not installed")


def read_wav(path: Path) -> tuple[np.ndarray, int]:
    with wave.open(str(path)) as w:
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(float), w.getframerate()


def write_wav(path: Path, samples: np.ndarray, rate: int) -> Path:
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.clip(np.round(samples), -32768, 32767).astype("<i2").tobytes())
    return path


def record(path: Path, *options: str) -> dict[str, Any]:
    out = subprocess.run([SONARA, "check", "--all", "-q", "-f", "jsonl", "-c", CONFIG, *options, str(path)],
                         capture_output=True, text=True, check=False)
    assert out.returncode in (0, 1), out.stderr
    return json.loads(out.stdout.splitlines()[0])


def evidence(path: Path) -> dict[str, Any]:
    return record(path, "--evidence")["details"]["channels"][0]


def resample(x: np.ndarray, rate: int, to: int) -> np.ndarray:
    """Band-limited resampling through the FFT (the test's own, not the library's)."""
    n = int(round(len(x) * to / rate))
    spectrum = np.fft.rfft(x)
    out = np.zeros(n // 2 + 1, complex)
    keep = min(len(spectrum), len(out))
    out[:keep] = spectrum[:keep]
    return np.fft.irfft(out, n) * (n / len(x))


# --- BS.1770 written out in numpy -------------------------------------------------------------

def biquad(x: np.ndarray, b: tuple[float, ...], a: tuple[float, ...]) -> np.ndarray:
    y = np.zeros_like(x)
    x1 = x2 = y1 = y2 = 0.0
    b0, b1, b2 = b
    _, a1, a2 = a
    for i, v in enumerate(x.tolist()):
        out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
        x2, x1, y2, y1 = x1, v, y1, out
        y[i] = out
    return y


def k_weighting(rate: int) -> list[tuple[tuple[float, ...], tuple[float, ...]]]:
    """The two stages of the K filter at any rate, by the bilinear transform of their analogue
    prototypes (the coefficients BS.1770 tabulates at 48 kHz come out of these)."""
    f0, gain_db, q = 1681.974450955533, 3.999843853973347, 0.7071752369554196
    k = np.tan(np.pi * f0 / rate)
    vh = 10 ** (gain_db / 20)
    vb = vh ** 0.4996667741545416
    a0 = 1 + k / q + k * k
    shelf = ((vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0)
    shelf_a = (1.0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0)
    f0, q = 38.13547087602444, 0.5003270373238773
    k = np.tan(np.pi * f0 / rate)
    a0 = 1 + k / q + k * k
    high = ((1.0, -2.0, 1.0), (1.0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0))
    return [(shelf, shelf_a), high]


def bs1770_loudness(x: np.ndarray, rate: int) -> float:
    y = x / 32768.0
    for b, a in k_weighting(rate):
        y = biquad(y, b, a)
    block, step = int(round(0.4 * rate)), int(round(0.1 * rate))
    powers = np.array([np.mean(y[s:s + block] ** 2) for s in range(0, len(y) - block + 1, step)])
    loud = -0.691 + 10 * np.log10(np.maximum(powers, 1e-30))
    kept = powers[loud > -70]
    relative = -0.691 + 10 * np.log10(kept.mean()) - 10
    kept = powers[(loud > -70) & (loud > relative)]
    return float(-0.691 + 10 * np.log10(kept.mean()))


BS1770_PHASES = np.array([
    [0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875,
     0.1373291015625, 0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250,
     0.0148925781250, -0.0083007812500],
    [-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500,
     0.4650878906250, 0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625,
     0.0330810546875, -0.0189208984375]])


def bs1770_true_peak(x: np.ndarray) -> float:
    """Zero-stuffing by four and the 48-tap interpolation filter (phases 2 and 3 mirror 1 and 0)."""
    phases = np.vstack([BS1770_PHASES, BS1770_PHASES[::-1, ::-1]])
    taps = phases.T.reshape(-1)  # tap k*4 + p belongs to phase p
    stuffed = np.zeros(len(x) * 4)
    stuffed[::4] = x
    # Up to the last sample: nothing is interpolated past the end of the recording.
    y = np.convolve(stuffed, taps)[: len(stuffed)]
    return float(20 * np.log10(np.abs(y).max() / 32768.0))


# --- loudness and true peak ---------------------------------------------------------------

def test_sine_of_peak_minus_20_dbfs_reads_minus_23_lufs(tmp_path: Path) -> None:
    rate = 48000
    t = np.arange(rate * 5) / rate
    got = evidence(write_wav(tmp_path / "sine.wav", 0.1 * 32768 * np.sin(2 * np.pi * 997 * t), rate))
    assert got["loudness_lufs"] == pytest.approx(-23.0, abs=0.06)
    assert got["true_peak_dbtp"] == pytest.approx(-20.0, abs=0.05)
    assert got["loudness_range_lu"] == pytest.approx(0.0, abs=0.1)


@needs_speech
@pytest.mark.parametrize("rate", [8000, 16000, 44100, 48000])
def test_loudness_and_true_peak_equal_bs1770_in_numpy(tmp_path: Path, rate: int) -> None:
    speech, speech_rate = read_wav(SPEECH_16K)
    speech = resample(speech[: speech_rate * 4], speech_rate, rate)
    t = np.arange(rate * 3) / rate
    # A sine near a quarter of the rate peaks between its samples; speech as it is.
    cases = {
        "sine": 0.5 * 32768 * np.sin(2 * np.pi * (rate / 4.3) * t + 0.3),
        "speech": speech * (0.7 * 32768 / np.abs(speech).max()),
    }
    for name, x in cases.items():
        x = np.clip(np.round(x), -32768, 32767)
        got = evidence(write_wav(tmp_path / f"{name}.wav", x, rate))
        assert got["loudness_lufs"] == pytest.approx(bs1770_loudness(x, rate), abs=0.1), name
        assert got["true_peak_dbtp"] == pytest.approx(bs1770_true_peak(x), abs=0.2), name
        assert got["true_peak_dbtp"] >= got["peak_dbfs"] - 1e-9, name


def libebur128_loudness(x: np.ndarray, rate: int) -> tuple[float, float]:
    """Integrated loudness and loudness range by libebur128 (exact block mode), the reference."""
    lib = ctypes.CDLL(ctypes.util.find_library("ebur128") or "libebur128.so.1")
    lib.ebur128_init.restype = ctypes.c_void_p
    lib.ebur128_init.argtypes = [ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    lib.ebur128_add_frames_double.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.c_size_t]
    lib.ebur128_loudness_global.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
    lib.ebur128_loudness_range.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
    lib.ebur128_destroy.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    mode_i, mode_lra = 1 | 4, 1 | 2 | 8
    state = ctypes.c_void_p(lib.ebur128_init(1, rate, mode_i | mode_lra))
    assert state.value
    try:
        frames = np.ascontiguousarray(x / 32768.0, dtype=np.float64)
        assert lib.ebur128_add_frames_double(state, frames.ctypes.data_as(ctypes.POINTER(ctypes.c_double)),
                                             len(frames)) == 0
        loudness, loudness_range = ctypes.c_double(), ctypes.c_double()
        assert lib.ebur128_loudness_global(state, ctypes.byref(loudness)) == 0
        assert lib.ebur128_loudness_range(state, ctypes.byref(loudness_range)) == 0
        return loudness.value, loudness_range.value
    finally:
        lib.ebur128_destroy(ctypes.byref(state))


needs_libebur128 = pytest.mark.skipif(ctypes.util.find_library("ebur128") is None,
                                      reason="libebur128 is not installed")


@needs_speech
@needs_libebur128
@pytest.mark.parametrize("rate", [8000, 16000, 44100, 48000])
def test_loudness_and_range_equal_libebur128(tmp_path: Path, rate: int) -> None:
    speech, speech_rate = read_wav(SPEECH_16K)
    speech = resample(speech, speech_rate, rate)
    t = np.arange(rate * 8) / rate
    # A loud stretch and a quiet one, so the range is not 0; the relative gate drops the quiet
    # one from the integrated loudness. A 60 Hz sine, where the high-pass stage of the K filter
    # weighs most; speech as it is, 10.8 s of it.
    cases = {
        "sines": np.where(t < 4, 0.5, 0.05) * 32768 * np.sin(2 * np.pi * 997 * t),
        "near a quarter of the rate": 0.3 * 32768 * np.sin(2 * np.pi * (rate / 4.3) * t + 0.3),
        "low sine": 0.3 * 32768 * np.sin(2 * np.pi * 60 * t),
        "speech": speech * (0.7 * 32768 / np.abs(speech).max()),
        "quiet speech": speech * (0.01 * 32768 / np.abs(speech).max()),
    }
    for name, x in cases.items():
        x = np.clip(np.round(x), -32768, 32767)
        got = evidence(write_wav(tmp_path / "loudness.wav", x, rate))
        loudness, loudness_range = libebur128_loudness(x, rate)
        assert got["loudness_lufs"] == pytest.approx(loudness, abs=0.1), name
        assert got["loudness_range_lu"] == pytest.approx(loudness_range, abs=0.1), name


@pytest.mark.parametrize("rate", [2000, 8000])
def test_what_cannot_be_measured_is_null(tmp_path: Path, rate: int) -> None:
    """Under 3 s there is no short-term block, so no loudness range; at 2000 Hz the K filter's
    shelf lies above the Nyquist frequency, so no loudness at all (the peak still reads)."""
    t = np.arange(int(rate * 2.5)) / rate
    x = np.round(0.1 * 32768 * np.sin(2 * np.pi * 440 * t))
    got = evidence(write_wav(tmp_path / "short.wav", x, rate))
    assert got["loudness_range_lu"] is None
    assert (got["loudness_lufs"] is None) == (rate == 2000)
    assert got["true_peak_dbtp"] == pytest.approx(bs1770_true_peak(x), abs=0.2)


def test_silence_leaves_every_level_null(tmp_path: Path) -> None:
    got = evidence(write_wav(tmp_path / "zero.wav", np.zeros(16000), 16000))
    for field in ("noise_floor_dbfs", "speech_level_dbfs", "snr_estimate_db", "loudness_lufs",
                  "true_peak_dbtp", "leading_silence_seconds", "trailing_silence_seconds"):
        assert got[field] is None, field
    assert got["digital_silence_seconds"] == pytest.approx(1.0)


# The measures beyond the first five fields, from the noise floor on.
MEASURES = ["noise_floor_dbfs", "speech_level_dbfs", "snr_estimate_db", "digital_silence_seconds",
            "loudness_lufs", "loudness_range_lu", "true_peak_dbtp", "dropouts", "dropout_seconds",
            "leading_silence_seconds", "trailing_silence_seconds", "bandwidth_hz", "hum_hz", "hum_db"]


def test_without_evidence_the_measures_are_null_and_nothing_else_changes(tmp_path: Path) -> None:
    rng = np.random.default_rng(7)
    t = np.arange(3 * 16000) / 16000
    tone = 3000 * np.sin(2 * np.pi * 440 * t) * (np.sin(2 * np.pi * 1.5 * t) > 0) + rng.normal(0, 30, t.size)
    path = write_wav(tmp_path / "tone.wav", tone, 16000)
    plain, measured = record(path), record(path, "--evidence")
    for channel in plain["details"]["channels"]:
        assert [channel[name] for name in MEASURES] == [None] * len(MEASURES)
    for channel in measured["details"]["channels"]:
        assert all(channel[name] is not None for name in ("noise_floor_dbfs", "loudness_lufs", "true_peak_dbtp",
                                                           "bandwidth_hz", "dropouts"))
    for channel in measured["details"]["channels"]:
        for name in MEASURES:
            channel[name] = None
    assert plain == measured


# --- signal-to-noise from the frame levels ---------------------------------------------------

def coloured_noise(kind: str, n: int, rate: int, rng: np.random.Generator) -> np.ndarray:
    white = rng.standard_normal(n)
    if kind == "white":
        return white
    spectrum = np.fft.rfft(white)
    f = np.fft.rfftfreq(n, 1 / rate)
    f[0] = f[1]
    spectrum /= np.sqrt(f) if kind == "pink" else f
    spectrum[f < 20] = 0  # no drift below the audio band
    return np.fft.irfft(spectrum, n)


def active_speech_power(x: np.ndarray, rate: int) -> float:
    """Mean power of the 10 ms frames within 40 dB of the loudest: the speech the ratio is of."""
    length = rate // 100
    frames = (x[: len(x) // length * length].reshape(-1, length) ** 2).mean(axis=1)
    level = 10 * np.log10(frames + 1e-12)
    return float(frames[level > level.max() - 40].mean())


@needs_speech
@pytest.mark.parametrize("source", [SPEECH_16K, SPEECH_8K], ids=["16k", "8k"])
@pytest.mark.parametrize("kind", ["white", "pink", "brown"])
def test_snr_estimate_within_3_db_of_the_mixing_ratio(tmp_path: Path, kind: str, source: Path) -> None:
    speech, rate = read_wav(source)
    # A prompt's silence at both ends.
    speech = np.concatenate([np.zeros(rate), speech, np.zeros(rate)])
    power = active_speech_power(speech, rate)
    rng = np.random.default_rng(7)
    errors = {}
    for ratio in (0, 5, 10, 20, 30, 40):
        noise = coloured_noise(kind, len(speech), rate, rng)
        noise *= np.sqrt(power / 10 ** (ratio / 10) / np.mean(noise ** 2))
        got = evidence(write_wav(tmp_path / f"{kind}{ratio}.wav", speech + noise, rate))
        assert got["snr_estimate_db"] is not None and got["snr_estimate_db"] != 0, ratio
        errors[ratio] = round(got["snr_estimate_db"] - ratio, 1)
    assert all(abs(e) <= 3 for e in errors.values()), errors


# --- dropouts and the silence at the ends ----------------------------------------------------

@needs_speech
def test_inserted_zero_gaps_are_dropouts_and_padding_is_silence(tmp_path: Path) -> None:
    speech, rate = read_wav(SPEECH_16K)
    clean = evidence(write_wav(tmp_path / "clean.wav", speech, rate))
    assert clean["dropouts"] == 0 and clean["dropout_seconds"] == 0

    gapped = speech.copy()
    for at in (3.0, 5.0, 7.0):
        gapped[int(at * rate): int((at + 0.1) * rate)] = 0
    got = evidence(write_wav(tmp_path / "gapped.wav", gapped, rate))
    assert got["dropouts"] == 3
    assert got["dropout_seconds"] == pytest.approx(0.3, abs=0.01)

    padded = np.concatenate([np.zeros(rate), speech, np.zeros(rate // 2)])
    got = evidence(write_wav(tmp_path / "padded.wav", padded, rate))
    # The padding is exact zero before and after the first and last speech: not dropouts.
    assert got["dropouts"] == 0
    assert got["leading_silence_seconds"] == pytest.approx(clean["leading_silence_seconds"] + 1.0, abs=0.03)
    assert got["trailing_silence_seconds"] == pytest.approx(clean["trailing_silence_seconds"] + 0.5, abs=0.03)
    assert got["digital_silence_seconds"] == pytest.approx(1.5, abs=0.04)


@needs_speech
@pytest.mark.parametrize("rate", [8000, 16000, 48000])
def test_held_values_of_10_ms_or_more_are_dropouts_wherever_they_fall(tmp_path: Path, rate: int) -> None:
    """Runs of one repeated value (not only zero) at odd places, so they start and end inside the
    groups and blocks the walk reads in: those of 10 ms and more count, shorter ones do not."""
    speech, speech_rate = read_wav(SPEECH_16K)
    x = np.round(resample(speech, speech_rate, rate))
    held = {2.0003: 0.0123, 4.1007: 0.0087, 6.3011: 0.0301, 8.0129: 0.0102}
    for at, seconds in held.items():
        start = int(at * rate)
        x[start: start + int(round(seconds * rate))] = x[start]
    x[int(8.9 * rate): int(8.9 * rate) + int(0.0099 * rate)] = 1234  # 9.9 ms: short of a dropout
    got = evidence(write_wav(tmp_path / "held.wav", x, rate))
    counted = [s for s in held.values() if s >= 0.010]
    assert got["dropouts"] == len(counted)
    assert got["dropout_seconds"] == pytest.approx(sum(counted), abs=2 / rate * len(counted))


# --- bandwidth and hum from the long-term spectrum -------------------------------------------

def band_limited(x: np.ndarray, rate: int, edge: float) -> np.ndarray:
    spectrum = np.fft.rfft(x)
    spectrum[np.fft.rfftfreq(len(x), 1 / rate) > edge] = 0
    return np.fft.irfft(spectrum, len(x))


@needs_speech
def test_bandwidth_tells_real_band_from_upsampled(tmp_path: Path) -> None:
    speech, rate = read_wav(SPEECH_16K)
    narrow, narrow_rate = read_wav(SPEECH_8K)
    cases = [("full band at 16 kHz", speech, rate, lambda hz: hz >= 6500),
             ("3.4 kHz band at 16 kHz", band_limited(speech, rate, 3400), rate, lambda hz: hz <= 3700)]
    for to in (16000, 44100, 48000):
        cases.append((f"8 kHz upsampled to {to}", resample(narrow, narrow_rate, to), to,
                      lambda hz: hz <= 4200))
    for name, x, at, holds in cases:
        got = evidence(write_wav(tmp_path / "band.wav", x, at))["bandwidth_hz"]
        assert got is not None and holds(got), (name, got)


@needs_speech
@pytest.mark.parametrize("mains", [50, 60])
def test_hum_at_minus_40_db_is_found_with_its_frequency(tmp_path: Path, mains: int) -> None:
    speech, rate = read_wav(SPEECH_16K)
    # A prompt: silence at both ends, where the hum is left alone.
    prompt = np.concatenate([np.zeros(rate), speech, np.zeros(rate)])
    clean = evidence(write_wav(tmp_path / "clean.wav", prompt, rate))
    assert clean["hum_hz"] is None
    rng = np.random.default_rng(3)
    t = np.arange(len(prompt)) / rate
    rms = np.sqrt(np.mean(speech ** 2))
    hum = rms * 10 ** (-40 / 20) * np.sqrt(2) * (np.sin(2 * np.pi * mains * t)
                                                   + 0.3 * np.sin(2 * np.pi * 3 * mains * t))
    hiss = rms * 10 ** (-60 / 20) * rng.standard_normal(len(prompt))
    got = evidence(write_wav(tmp_path / "hum.wav", prompt + hum + hiss, rate))
    assert got["hum_hz"] == mains
    assert got["hum_db"] >= 10
    noisy = evidence(write_wav(tmp_path / "hiss.wav", prompt + hiss, rate))
    assert noisy["hum_hz"] is None and noisy["hum_db"] < 10


@needs_speech
def test_long_recordings_read_bandwidth_and_hum_from_a_subset_of_frames(tmp_path: Path) -> None:
    """From 10 s on the long-term spectrum averages an even subset of frames: a minute of speech
    with pauses still shows its hum and its band, and 8 kHz speech upsampled its narrow band."""
    speech, rate = read_wav(SPEECH_16K)
    pause = np.zeros(rate)
    prompt = np.concatenate([pause, speech] * 6 + [pause])
    rng = np.random.default_rng(5)
    t = np.arange(len(prompt)) / rate
    rms = np.sqrt(np.mean(speech ** 2))
    hum = rms * 10 ** (-40 / 20) * np.sqrt(2) * np.sin(2 * np.pi * 50 * t)
    hiss = rms * 10 ** (-60 / 20) * rng.standard_normal(len(prompt))
    got = evidence(write_wav(tmp_path / "long_hum.wav", prompt + hum + hiss, rate))
    assert got["hum_hz"] == 50 and got["hum_db"] >= 10
    assert got["bandwidth_hz"] >= 6500
    clean = evidence(write_wav(tmp_path / "long_clean.wav", prompt + hiss, rate))
    assert clean["hum_hz"] is None

    narrow, narrow_rate = read_wav(SPEECH_8K)
    upsampled = resample(np.concatenate([narrow, np.zeros(narrow_rate // 2)] * 20), narrow_rate, 48000)
    assert len(upsampled) > 48000 * 40
    got = evidence(write_wav(tmp_path / "long_narrow.wav", upsampled, 48000))
    assert got["bandwidth_hz"] is not None and got["bandwidth_hz"] <= 4200

