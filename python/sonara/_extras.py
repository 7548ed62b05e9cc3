# SPDX-License-Identifier: Apache-2.0
"""The optional packages parts of sonara need, and a one-line answer when one is missing.

The core package needs the standard library alone; pandas, Plotly, NumPy, Matplotlib and Dask
come with the extras ``[dataframe]``, ``[report]``, ``[distributed]`` (``[all]`` for every
one) or Debian's python3-* packages.
"""

from __future__ import annotations

import importlib
from types import ModuleType

# An optional package: the extra that brings it, and Debian's package of it.
_EXTRA_OF: dict[str, tuple[str, str]] = {
    "pandas": ("dataframe", "python3-pandas"),
    "plotly": ("report", "python3-plotly"),
    "numpy": ("report", "python3-numpy"),
    "matplotlib": ("report", "python3-matplotlib"),
    "dask": ("distributed", "python3-distributed"),
    "distributed": ("distributed", "python3-distributed"),
}


class MissingExtraError(ImportError):
    """An optional package a feature needs is not installed; the message says how to get it."""


def missing_message(feature: str, module: str) -> str:
    extra, debian = _EXTRA_OF.get(module, ("all", f"python3-{module}"))
    return f"{feature} needs {module}: install {debian}, or pip install 'sonara[{extra}]'"


def require(module: str, feature: str) -> ModuleType:
    """``module`` imported, or :class:`MissingExtraError` naming the extra that brings it (or
    the package it needs that is missing)."""
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as error:
        missing = (error.name or module).split(".")[0]
        raise MissingExtraError(missing_message(feature, missing)) from None
