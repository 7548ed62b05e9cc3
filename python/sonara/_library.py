# SPDX-License-Identifier: Apache-2.0
"""Finding and loading libsonara, with its C interface declared by the generated binding (``_ffi``).

The library is looked up once, on first use, in this order:

1. ``SONARA_LIBRARY``: an explicit path of the shared library; when it is set, nothing else is
   tried.
   A wheel's own library (``sonara/_libs``, see :mod:`sonara._bundled`) comes next.
2. The library that ``cmake --install`` put beside this package: the install writes
   ``sonara/_install.py`` with the library's path relative to the package.
3. A build tree: ``$SONARA_BUILD_DIR/bin`` when that is set, otherwise, when this package is the
   one in a source checkout (``<source>/python/sonara``), every ``<source>/build/*/bin``, newest
   library first (equally new ones by folder name). A candidate that fails to load is passed
   over, and so, without trying, is one whose build says (``sonara-sanitizer.txt`` beside it)
   that it needs AddressSanitizer's runtime when that is not preloaded, since loading it would
   end the interpreter.
4. The system's search path (``ldconfig`` cache, ``LD_LIBRARY_PATH``): ``libsonara.so.<version>``, the
   version being libsonara's own (``sonara._version.LIBRARY_VERSION``).

A library that can't be found raises :class:`LibraryNotFoundError`, whose message names every
place that was tried and why each failed.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import Callable, Generic, Optional, Sequence, TypeVar

from . import _ffi
from ._bundled import bundled_library
from ._version import SONAMES

SONAME = SONAMES["libsonara"]


class SonaraError(Exception):
    """Base class of every error this package raises on its own account."""


class LibraryNotFoundError(SonaraError, OSError):
    """libsonara could not be found or loaded; the message lists every place tried."""

    def __init__(self, tried: list[tuple[str, str]]) -> None:
        self.tried = tried
        lines = ["libsonara could not be loaded; looked in:"]
        lines += [f"  {place}: {reason}" for place, reason in tried]
        lines.append("set SONARA_LIBRARY to the path of libsonara.so to choose one")
        super().__init__("\n".join(lines))


# The caller-owned Session record and the result slot, as the generated binding declares them.
SessionRecord = _ffi.Session
SessionValue = _ffi.SessionValue


class Functions:
    """A loaded library's functions, declared from the generated binding (``_ffi``): an
    attribute per function the library has. Structures the library measures with a
    ``*_size()`` call, or whose size a header asserts, are checked once here, so a binding that
    does not match the library is refused at load instead of corrupting memory later."""

    def __init__(self, path: str, handle: ctypes.CDLL, library: str) -> None:
        self.path = path
        self.handle = handle
        self._functions: dict[str, "ctypes._CFuncPtr"] = {}
        for name, (restype, argtypes) in getattr(_ffi, f"{library.upper()}_FUNCTIONS").items():
            try:
                function = getattr(handle, name)
            except AttributeError:
                continue  # an older library without it: optional() answers None
            function.restype = restype
            function.argtypes = argtypes
            self._functions[name] = function
        for call, (owner, struct) in _ffi.SIZE_CALLS.items():
            if owner == library and call in self._functions:
                size = self._functions[call]()
                if size != ctypes.sizeof(struct):
                    raise SonaraError(f"{path}: its {struct.__name__} is {size} bytes, this package's "
                                      f"binding declares {ctypes.sizeof(struct)}")
        for struct, size in _ffi.FIXED_SIZES.items():
            if ctypes.sizeof(struct) != size:  # the header's own assertion, kept by the binding
                raise SonaraError(f"the binding declares {struct.__name__} as {ctypes.sizeof(struct)} "
                                  f"bytes; its header says {size}")

    def optional(self, name: str) -> Optional["ctypes._CFuncPtr"]:
        """The function of that name, declared, or None when this library lacks it."""
        return self._functions.get(name)

    def __getattr__(self, name: str) -> "ctypes._CFuncPtr":
        try:
            return self.__dict__["_functions"][name]
        except KeyError:
            raise AttributeError(f"{self.__dict__.get('path', 'the library')} has no {name}") from None


class Library(Functions):
    """The loaded libsonara with its functions declared."""

    def __init__(self, path: str, handle: ctypes.CDLL) -> None:
        super().__init__(path, handle, "sonara")


def _load(path: str) -> ctypes.CDLL:
    return ctypes.CDLL(path)


def _installed_candidate() -> Optional[tuple[str, str]]:
    try:
        from . import _install  # type: ignore[attr-defined]
    except ImportError:
        return None
    path = (Path(__file__).parent / _install.LIBRARY).resolve()
    return (f"beside the installed package ({path})", str(path))


# The file a build writes beside its libraries when they are built with a sanitizer.
SANITIZER_MARKER = "sonara-sanitizer.txt"


def _needs_absent_sanitizer(path: Path) -> bool:
    """Whether the library's build says it needs AddressSanitizer's runtime and this process
    lacks it: loading it would end the interpreter, not raise."""
    if not (path.parent / SANITIZER_MARKER).is_file():
        return False
    try:
        getattr(ctypes.CDLL(None), "__asan_init")
    except AttributeError:
        return True
    return False


def _build_candidates() -> list[tuple[str, str]]:
    build_dir = os.environ.get("SONARA_BUILD_DIR")
    if build_dir:
        path = Path(build_dir) / "bin" / SONAME
        return [(f"SONARA_BUILD_DIR ({path})", str(path))]
    source = Path(__file__).resolve().parent.parent.parent
    if not (source / "modules" / "sound").is_dir():
        return []
    found = list((source / "build").glob(f"*/bin/{SONAME}"))
    if not found:
        return [(f"the source tree's builds ({source / 'build'}/*/bin)", "")]
    # Newest first; builds as new as each other by folder name, so the choice never varies.
    found.sort(key=lambda path: (-path.stat().st_mtime, str(path)))
    return [(f"the source tree's build ({path})", str(path)) for path in found]


SANITIZER_REFUSAL = "built with a sanitizer whose runtime is not preloaded (LD_PRELOAD)"


def find_and_load() -> Library:
    """Looks the library up in the documented order and loads the first that loads."""
    tried: list[tuple[str, str]] = []
    explicit = os.environ.get("SONARA_LIBRARY")
    if explicit:
        if _needs_absent_sanitizer(Path(explicit)):
            raise LibraryNotFoundError([(f"SONARA_LIBRARY ({explicit})", SANITIZER_REFUSAL)])
        try:
            return Library(explicit, _load(explicit))
        except OSError as error:
            raise LibraryNotFoundError([(f"SONARA_LIBRARY ({explicit})", str(error))]) from None
    tried.append(("SONARA_LIBRARY", "not set"))

    candidates: list[tuple[str, str]] = []
    bundled = bundled_library(SONAME)
    if bundled is not None:
        candidates.append((f"bundled with the package ({bundled})", bundled))
    installed = _installed_candidate()
    if installed is None:
        tried.append(("beside the installed package", "no sonara/_install.py (not installed by cmake)"))
    else:
        candidates.append(installed)
    build = _build_candidates()
    if not build:
        tried.append(("a build tree", "SONARA_BUILD_DIR not set and this package is not in a source tree"))
    candidates += build
    system = ctypes.util.find_library("sonara")
    candidates.append((f"the system search path ({system or SONAME})", system or SONAME))

    for place, path in candidates:
        if not path:
            tried.append((place, "no library found"))
            continue
        if os.sep in path and not os.path.exists(path):
            tried.append((place, "no such file"))
            continue
        if os.sep in path and _needs_absent_sanitizer(Path(path)):
            # Loading it would end the interpreter rather than raise.
            tried.append((place, SANITIZER_REFUSAL))
            continue
        try:
            return Library(path, _load(path))
        except OSError as error:
            tried.append((place, str(error)))
    raise LibraryNotFoundError(tried)


_library: Optional[Library] = None
_library_lock = threading.Lock()


def library() -> Library:
    """The process's one loaded libsonara, loaded on first call."""
    global _library
    if _library is None:
        with _library_lock:
            if _library is None:
                _library = find_and_load()
    return _library


T = TypeVar("T")


def load_beside_libsonara(variable: str, sonames: Sequence[str], load: Callable[[str], T], what: str) -> T:
    """A library of this project that lives beside libsonara: the path the environment variable
    names (nothing else is tried then), else each soname in the loaded libsonara's folder, then on
    the system's search path. Raises SonaraError naming every place tried."""
    explicit = os.environ.get(variable)
    if explicit:
        try:
            return load(explicit)
        except OSError as error:
            raise SonaraError(f"{what} could not be loaded from {variable} ({explicit}): {error}") from None
    tried = []
    candidates: list[str] = []
    if os.sep in library().path:
        folder = os.path.dirname(library().path)
        candidates += [os.path.join(folder, name) for name in sonames]
    candidates += list(sonames)
    for candidate in candidates:
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append(f"{candidate}: no such file")
            continue
        try:
            return load(candidate)
        except OSError as error:
            tried.append(f"{candidate}: {error}")
    raise SonaraError(f"{what} could not be loaded; tried " + "; ".join(tried) + f"; set {variable} to its path")


class Once(Generic[T]):
    """A value made on first use, once for the process, under a lock."""

    def __init__(self, make: Callable[[], T]) -> None:
        self._make = make
        self._value: Optional[T] = None
        self._lock = threading.Lock()

    def __call__(self) -> T:
        if self._value is None:
            with self._lock:
                if self._value is None:
                    self._value = self._make()
        return self._value


def library_path() -> str:
    """Path (or name) of the libsonara this process loaded."""
    return library().path
