# SPDX-License-Identifier: Apache-2.0
"""The versions the package knows, each set once in the top CMakeLists.txt:

- ``VERSION``, the release (``project(VERSION)``): this package's version, the engine's and the
  programs'. Its major number is the ABI version of libsonara_convert and libsonara_archive.
- ``LIBRARY_VERSION`` (``SONARA_LIBRARY_VERSION``): libsonara's own version, its soname and the
  version block of every session; libcommon goes with it.

A built or installed package carries them in ``_generated_version.py`` (written by setup.py, by
``cmake --install``, and by CMake's configure step into the checkout, where git ignores it); the
package in a checkout that was never configured reads that CMakeLists.txt.
"""

from __future__ import annotations

import re
from pathlib import Path

_PROJECT_LINE = re.compile(r"^project\(\s*sonara\s+VERSION\s+(\d+\.\d+\.\d+)\b", re.MULTILINE)
_LIBRARY_LINE = re.compile(r"^set\(\s*SONARA_LIBRARY_VERSION\s+(\d+\.\d+\.\d+)\s*\)", re.MULTILINE)


def source_versions(source: Path) -> tuple[str, str]:
    """The release and libsonara's version, as set in ``<source>/CMakeLists.txt``."""
    path = source / "CMakeLists.txt"
    text = path.read_text(encoding="utf-8")
    release, library = _PROJECT_LINE.search(text), _LIBRARY_LINE.search(text)
    if release is None or library is None:
        raise RuntimeError(f"{path} sets no project(sonara VERSION major.minor.patch) "
                           "or no set(SONARA_LIBRARY_VERSION major.minor.patch)")
    return release.group(1), library.group(1)


def source_version(source: Path) -> str:
    """The release set in ``<source>/CMakeLists.txt``."""
    return source_versions(source)[0]


def sonames(release: str, library: str) -> dict[str, str]:
    """The file name the dynamic loader knows each library by: libsonara and libcommon by
    libsonara's whole version, the added libraries by the ABI version (the release's major)."""
    abi = release.split(".")[0]
    return {"libsonara": f"libsonara.so.{library}", "libcommon": f"libcommon.so.{library}",
            "libsonara_convert": f"libsonara_convert.so.{abi}",
            "libsonara_archive": f"libsonara_archive.so.{abi}"}


try:
    from ._generated_version import LIBRARY_VERSION, VERSION  # type: ignore[import-not-found]
except ImportError:
    # setup.py loads this file on its own, only for source_versions and sonames; as
    # sonara._version in a source checkout, the checkout's CMakeLists.txt gives the versions.
    if __package__:
        VERSION, LIBRARY_VERSION = source_versions(Path(__file__).resolve().parent.parent.parent)

if __package__:
    SONAMES = sonames(VERSION, LIBRARY_VERSION)
