# SPDX-License-Identifier: Apache-2.0
"""What the build's generators share: each output written only when its text changes (so a
build that regenerates it does not rebuild what depends on it), or, with --check, compared with
what is there."""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Callable, Optional, Sequence


def write_if_changed(path: Path, text: str) -> None:
    if path.exists() and path.read_text(encoding="utf-8") == text:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


def write_outputs(makers: Sequence[tuple[Optional[Path], Callable[[], str]]], check: bool, generator: str) -> int:
    """Writes (or with check compares) every output whose path was given; 1 when one is stale."""
    stale = []
    for path, make in makers:
        if path is None:
            continue
        text = make()
        if check:
            if not path.exists() or path.read_text(encoding="utf-8") != text:
                stale.append(str(path))
        else:
            write_if_changed(path, text)
    if stale:
        print(f"out of date (regenerate with {generator}): " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0
