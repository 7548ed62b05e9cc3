# SPDX-License-Identifier: Apache-2.0
"""Loaded into test workers (`dask worker --preload`): checking a file whose name holds
"poison" ends the worker process at once, as a crash in the library would."""

from __future__ import annotations

import os
from typing import Any

import sonara.distributed

_real = sonara.distributed._check_items


def _dying(items: list[tuple[bytes, Any]], *args: Any) -> tuple[str, int]:
    if any(b"poison" in os.path.basename(path) for path, _ in items):
        os._exit(70)
    return _real(items, *args)


def dask_setup(worker: Any) -> None:
    sonara.distributed._check_items = _dying
