# SPDX-License-Identifier: Apache-2.0
"""A recording's waveform envelope, clipped runs and speech segments, asked of the engine when
the report is made.

The engine draws a file from the samples its check judges (``sonara_archive_draw``: libsonara's
own decoding, after the conversion for a converted file), so every file the library checks can
be drawn, and the clipped runs are the library's own (runs of at least two equal samples of
magnitude 32512 or more, the evidence's ``clipped_samples``). This module only scales what the
engine hands out for the page.
"""

from __future__ import annotations

import math
import os
import struct
from typing import Any, Optional

COLUMNS = 800  # envelope columns: about one per pixel of the drawn figure
SCALE = 1000  # envelope values are written as thousandths of full scale
MAX_DECODED_BYTES = 256 << 20  # a converted file is held whole as its check holds it: bounded here
MAX_CLIP_MARKS = 400  # per channel: one per envelope column at most anyway


class Unreadable(Exception):
    """The file could not be drawn; the message says why, for the page."""


def locate(path: str, bases: list[str]) -> str:
    """The path as given when it exists (or is absolute), else the first base it exists under."""
    if os.path.isabs(path) or os.path.lexists(os.fsencode(path)):
        return path
    for base in bases:
        candidate = os.path.join(base, path)
        if os.path.lexists(os.fsencode(candidate)):
            return candidate
    return path


def envelope(path: str, columns: int = COLUMNS, *, decode: bool = False,
             configuration: Optional[str] = None, max_audio_bytes: int = 0) -> dict[str, Any]:
    """Per channel the lowest and highest sample of each column (thousandths of full scale), the
    clipped samples and the times of the columns holding them, and the long-term spectrum
    (``power``, see :func:`long_term_power`); with a configuration also the speech segments of a
    check of the file (``segments``: per channel, [start, end] seconds); with
    ``max_audio_bytes``, the decoded samples as a WAV file (``audio``, bytes) when they fit, else
    the engine's reason (``audio_reason``). ``decode`` draws the file as a check with decoding
    reads it. Raises :class:`Unreadable`."""
    from ._archive import NotDrawn, draw
    from ._library import SonaraError

    try:
        drawn = draw(path, buckets=columns, decode=decode, configuration=configuration,
                     max_size=MAX_DECODED_BYTES, max_audio_bytes=max_audio_bytes)
    except (NotDrawn, MemoryError, ValueError) as error:
        raise Unreadable(str(error)) from None
    except (SonaraError, OSError) as error:  # no engine to ask
        raise Unreadable(f"the engine could not be loaded ({error})") from None
    if drawn.frames == 0 or not drawn.channels:
        raise Unreadable("the file holds no samples")
    if drawn.sample_rate == 0:
        raise Unreadable("its header gives a sample rate of 0 Hz")
    count = len(drawn.channels[0].low)
    seconds_per_column = drawn.frames / count / drawn.sample_rate
    channels = []
    for channel in drawn.channels:
        marked = [i for i, n in enumerate(channel.clipped) if n > 0][:MAX_CLIP_MARKS]
        channels.append({
            "lo": [v * SCALE // 32768 for v in channel.low],
            "hi": [-(-v * SCALE // 32768) for v in channel.high],
            "clipped": sum(channel.clipped),
            "clips": [round((i + 0.5) * seconds_per_column, 4) for i in marked],
        })
    result: dict[str, Any] = {"rate": drawn.sample_rate, "bits": drawn.bits_per_sample,
                              "converted": drawn.converted, "frames": drawn.frames,
                              "seconds": drawn.frames / drawn.sample_rate, "channels": channels}
    powers = [long_term_power(c.power) for c in drawn.channels]
    if any(p is not None for p in powers):
        result["power"] = powers
    if drawn.audio is not None and drawn.sample_rate * 2 * len(drawn.channels) >= 1 << 32:
        result["audio_reason"] = "its byte rate is past what a WAV header holds"
    elif drawn.audio is not None:
        result["audio"] = wav_file(drawn.audio, len(drawn.channels), drawn.sample_rate)
    elif max_audio_bytes:
        result["audio_reason"] = drawn.audio_reason
    if any(c.segments is not None for c in drawn.channels):
        result["segments"] = [[list(s) for s in c.segments or []] for c in drawn.channels]
    return result


def _decibels(power: Optional[float]) -> Optional[float]:
    return None if power is None or power <= 0 else round(10 * math.log10(power), 1)


def long_term_power(power: Any) -> Optional[dict[str, Any]]:
    """A channel's long-term spectrum for the page: the points' centres (Hz) and the speech and
    noise frames' power per 5 Hz bin in dB (a full-scale sine reads 0 dB in its bin; None: no
    such frame, or no power), with the levels, bandwidth and hum the engine read from it."""
    if power is None or not power.hz:
        return None
    return {"hz": [round(h, 1) for h in power.hz],
            "speech": [_decibels(p) for p in power.speech],
            "noise": [_decibels(p) for p in power.noise],
            "noise_floor_dbfs": power.noise_floor_dbfs, "speech_level_dbfs": power.speech_level_dbfs,
            "bandwidth_hz": power.bandwidth_hz, "hum_hz": power.hum_hz, "hum_db": power.hum_db}


def wav_file(samples: bytes, channels: int, rate: int) -> bytes:
    """The engine's decoded 16-bit samples (interleaved, little-endian) in a canonical WAV file."""
    block = 2 * channels
    return (b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * block, block, 16) +
            b"data" + struct.pack("<I", len(samples)) + samples)
