# SPDX-License-Identifier: Apache-2.0
"""Recordings that are not integer PCM WAV, decoded by libsonara_convert into the 16-bit PCM WAV
that libsonara judges (``decode=True``). The archive engine decodes, within its size limit and
budget, on the road every record takes; this module holds what the package says about it."""

from __future__ import annotations

from ._library import SonaraError

# The largest content, and decoded WAV, a check with decode=True takes when the caller names no
# bound: as ``sonara check``'s default --max-size.
DEFAULT_MAX_DECODED_SIZE = 4 << 30


class DecodeError(SonaraError):
    """A recording could not be decoded; the message is libsndfile's text (or the limit it
    passed). ``source_format`` names what it was, when that was found out."""

    def __init__(self, message: str, source_format: str = "") -> None:
        self.source_format = source_format
        super().__init__(message)
